/*
 * Answers the page's system-permission questions on a desktop, where most of them need no work.
 * Three handlers return a fixed null, grant or refusal whatever the arguments, and the fourth
 * checks the requested setting's name before it starts a program. No state is shared between them.
 */
#include "commandes/autorisations_systeme.hpp"

#include <glib.h>

#include <algorithm>
#include <string>

namespace quorlin::commandes::autorisations_systeme {
namespace {

// The desktop's sound settings, where the microphone is chosen and unmuted.
constexpr std::string_view REGLAGES_SON = "/usr/bin/gnome-control-center";

}  // namespace

ResultatCommande nul(ContexteCommande&, const Arguments&) { return commun::json::Valeur(nullptr); }

ResultatCommande accordee(ContexteCommande&, const Arguments&) { return commun::json::Valeur("accordee"); }

ResultatCommande sans_objet(ContexteCommande&, const Arguments&) { return commun::erreur(std::string(SANS_OBJET)); }

ResultatCommande ouvrir_autorisation(ContexteCommande&, const Arguments& arguments) {
    const auto quoi = arguments.lire<std::string>("quoi");
    // A listed name with no desktop counterpart still succeeds: "photos" passes this check, skips
    // the launch and answers null, while "ecran" is refused.
    if (std::find(REGLAGES.begin(), REGLAGES.end(), quoi) == REGLAGES.end())
        return commun::erreur(std::string(REGLAGE_INCONNU));
    if (quoi == "micro") {
        // Started and left to run (GLib reaps it): the settings window lives on its own.
        const std::string programme(REGLAGES_SON);
        // GLib needs a null-terminated vector, and the program's full path since no PATH search is
        // requested.
        gchar* argv[] = {const_cast<gchar*>(programme.c_str()), const_cast<gchar*>("sound"), nullptr};
        GError* e = nullptr;
        if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr, &e)) {
            // The message is copied before g_error_free releases it.
            std::string texte = e != nullptr && e->message != nullptr ? e->message : "échec du lancement";
            if (e != nullptr) g_error_free(e);
            return commun::erreur(std::move(texte));
        }
    }
    return commun::json::Valeur(nullptr);
}

}  // namespace quorlin::commandes::autorisations_systeme
