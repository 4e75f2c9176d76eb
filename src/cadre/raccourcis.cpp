/*
 * Settings are turned into desktop registrations, and each key press is turned back into an
 * operation on a call. Registration builds a table from desktop identifier to action name and
 * swaps it in under its lock; a press copies the name out under that lock, takes a snapshot of the
 * interface state, picks the call concerned and runs the operation. Hang-up and mute go through
 * two function pointers that have to be handed over beforehand, while answering calls the core
 * directly. The dial pad and transfer actions only show the main window and emit an event.
 */
#include "cadre/raccourcis.hpp"

#include "cadre/application.hpp"
#include "cadre/entrees_bureau.hpp"
#include "cadre/pont.hpp"
#include "coeur/appel.hpp"
#include "coeur/commandes_appel.hpp"
#include "coeur/coeur.hpp"
#include "coeur/etat_interface.hpp"
#include "commun/texte.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <utility>

namespace quorlin::cadre::raccourcis {
namespace {

using coeur::appel::PhaseAppel;
using coffre::reglages::Raccourcis;
using coffre::reglages::Reglages;

struct Action {
    std::string_view nom;
    // Pointer to the settings field holding this action's accelerator, so one loop serves all the
    // actions.
    std::string Raccourcis::*accelerateur;
};
// In this order: a later action takes an accelerator an earlier one also has.
constexpr std::array<Action, 5> ACTIONS = {{
    {"decrocher", &Raccourcis::decrocher},
    {"raccrocher", &Raccourcis::raccrocher},
    {"muet", &Raccourcis::muet},
    {"composer", &Raccourcis::composer},
    {"transferer", &Raccourcis::transferer},
}};

// Handed over once at start, read on the main thread at each press.
std::atomic<decltype(ActionsAppel::raccrocher)> action_raccrocher{nullptr};
std::atomic<decltype(ActionsAppel::muet)> action_muet{nullptr};

void aligner_lancement_session(bool voulu) {
    // An unreadable state counts as neither on nor off: turning on is still attempted, turning off
    // is not.
    const auto actif = entrees_bureau::lancement_session_actif();
    if (actif && *actif == voulu) return;
    if (voulu) {
        if (auto programme = entrees_bureau::programme_courant())
            (void)entrees_bureau::activer_lancement_session(*programme);
    } else if (actif) {
        (void)entrees_bureau::desactiver_lancement_session();
    }
}

// What GTK draws (a select's list) takes the page's theme; "Système" leaves it to the desktop.
std::optional<bool> preference_sombre(coffre::reglages::Theme theme) {
    switch (theme) {
        case coffre::reglages::Theme::Sombre: return true;
        case coffre::reglages::Theme::Clair: return false;
        case coffre::reglages::Theme::Systeme: break;
    }
    return std::nullopt;
}

}  // namespace

void definir_actions_appel(ActionsAppel actions) {
    action_raccrocher.store(actions.raccrocher);
    action_muet.store(actions.muet);
}

void enregistrer_raccourcis(application::Application& application, const Reglages* avant, const Reglages& apres) {
    if (avant == nullptr || avant->demarrerAvecWindows != apres.demarrerAvecWindows)
        aligner_lancement_session(apres.demarrerAvecWindows);

    if (avant == nullptr || avant->raccourcis != apres.raccourcis) {
        // One changed accelerator registers the whole set again, after the old set is released, so
        // a shortcut removed from the settings stops working.
        auto& bureau = application.bureau();
        bureau.desenregistrer_raccourcis();
        std::map<std::uint32_t, std::string> actions;
        for (const auto& action : ACTIONS) {
            const std::string& accelerateur = apres.raccourcis.*(action.accelerateur);
            if (commun::texte::rogner(accelerateur).empty()) continue;
            auto identifiant = bureau.enregistrer_raccourci(accelerateur);
            if (!identifiant) continue;
            // Should the desktop return the same identifier for two actions, this assignment keeps
            // the later one.
            actions[*identifiant] = std::string(action.nom);
        }
        std::lock_guard garde(application.raccourcis_actifs.verrou);
        application.raccourcis_actifs.actions = std::move(actions);
    }

    // Applied at each call without comparing with `avant`, provided the mini window exists.
    if (application.bureau().existe("mini")) (void)application.bureau().garder_dessus("mini", apres.miniToujoursDessus);

    if (avant == nullptr || avant->theme != apres.theme)
        application.bureau().preferer_sombre(preference_sombre(apres.theme));
}

void sur_raccourci(application::Application& application, std::uint32_t identifiant, bool presse) {
    if (!presse) return;
    std::string action;
    {
        std::lock_guard garde(application.raccourcis_actifs.verrou);
        auto it = application.raccourcis_actifs.actions.find(identifiant);
        if (it == application.raccourcis_actifs.actions.end()) return;
        // The name is copied so that the lock is free again before the core or the windows are
        // called.
        action = it->second;
    }
    const auto coeur = application.coeur;
    if (!coeur) return;
    const auto appels = coeur::etat_interface::construire_etat_interface(*coeur).appels;
    // The order of the calls decides, not that of `phases`: with a ringing call ahead of a current
    // one, the hang-up takes the ringing one. The pointer returned points into `appels`.
    auto premier = [&](std::initializer_list<PhaseAppel> phases) -> const coeur::appel::VueAppel* {
        auto it = std::find_if(appels.begin(), appels.end(), [&](const auto& a) {
            return std::find(phases.begin(), phases.end(), a.phase) != phases.end();
        });
        return it == appels.end() ? nullptr : &*it;
    };

    if (action == "decrocher") {
        const auto* appel = premier({PhaseAppel::Sonne});
        if (appel == nullptr) return;
        if (auto fait = coeur::commandes_appel::decrocher_appel(coeur, appel->id); !fait) {
            pont::afficher_fenetre_principale(application);
            pont::emettre_message_fenetres(application, fait.erreur());
        }
    } else if (action == "raccrocher") {
        // A call on hold is not in this list, so the shortcut leaves it alone.
        const auto* appel =
            premier({PhaseAppel::EnCours, PhaseAppel::Numerotation, PhaseAppel::Sonne, PhaseAppel::Transfert});
        const auto raccrocher = action_raccrocher.load();
        if (appel != nullptr && raccrocher != nullptr) (void)raccrocher(coeur, appel->id);
    } else if (action == "muet") {
        const auto* appel = premier({PhaseAppel::EnCours});
        const auto muet = action_muet.load();
        // Toggles: the value sent is the opposite of the one in the snapshot.
        if (appel != nullptr && muet != nullptr) (void)muet(coeur, appel->id, !appel->muet);
    } else if (action == "composer") {
        pont::afficher_fenetre_principale(application);
        application.bureau().emettre("composer", "null");
    } else if (action == "transferer") {
        // Without a current or held call there is nothing to transfer, and the window stays as it
        // is.
        if (premier({PhaseAppel::EnCours, PhaseAppel::Attente}) == nullptr) return;
        pont::afficher_fenetre_principale(application);
        application.bureau().emettre("transferer", "null");
    }
}

}  // namespace quorlin::cadre::raccourcis
