// A new switchboard message reaches the desktop as one notification: the station link's notice
// goes through the page bridge and the desktop layer to the session's notification service, here
// a stand-in (dbusmock's notification daemon on a bus of the test's own) that records each call.

#include "cadre/application.hpp"
#include "cadre/configuration.hpp"
#include "cadre/pont.hpp"
#include "coeur/lien_standard.hpp"
#include "faux/coeur_essai.hpp"
#include "outils_bureau.hpp"
#include "plateforme/bureau.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace quorlin {
namespace {

using coeur::lien_standard::MessagePoste;

// A session bus of the test's own and the stand-in daemon on it, both stopped at the end.
class ServiceNotifications {
public:
    ServiceNotifications() {
        int tube[2];
        if (pipe(tube) != 0) throw std::runtime_error("tube");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, tube[1], 1);
        posix_spawn_file_actions_addclose(&actions, tube[0]);
        char* bus[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"),
                       const_cast<char*>("--nofork"), const_cast<char*>("--print-address=1"), nullptr};
        if (posix_spawnp(&bus_, "dbus-daemon", &actions, nullptr, bus, environ) != 0) throw std::runtime_error("bus");
        posix_spawn_file_actions_destroy(&actions);
        close(tube[1]);
        FILE* sortie = fdopen(tube[0], "r");
        char ligne[512] = {};
        if (std::fgets(ligne, sizeof ligne, sortie) == nullptr) throw std::runtime_error("adresse du bus");
        std::fclose(sortie);
        adresse_ = ligne;
        adresse_.erase(adresse_.find_last_not_of("\n") + 1);
        // Every D-Bus user of this process (libnotify included) takes this bus from now on.
        setenv("DBUS_SESSION_BUS_ADDRESS", adresse_.c_str(), 1);
        char* mock[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>("-m"), const_cast<char*>("dbusmock"),
                        const_cast<char*>("--session"), const_cast<char*>("--template"),
                        const_cast<char*>("notification_daemon"), nullptr};
        if (posix_spawn(&mock_, "/usr/bin/python3", nullptr, nullptr, mock, environ) != 0)
            throw std::runtime_error("dbusmock");
        connexion_ = g_dbus_connection_new_for_address_sync(
            adresse_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (connexion_ == nullptr) throw std::runtime_error("connexion au bus");
        // The process's shared connection would end the process when this bus stops at the end.
        if (GDBusConnection* partagee = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(partagee, FALSE);
            g_object_unref(partagee);
        }
    }
    ~ServiceNotifications() {
        // Connections the desktop libraries opened on this bus on their own (accessibility, the
        // web view) end their process with SIGTERM when the bus goes away; the test is over by
        // then, so the signal is ignored while the bus is taken down.
        signal(SIGTERM, SIG_IGN);
        if (connexion_ != nullptr) g_object_unref(connexion_);
        for (pid_t p : {mock_, bus_})
            if (p > 0) {
                kill(p, SIGTERM);
                waitpid(p, nullptr, 0);
            }
    }

    bool pret() {
        GVariant* r = g_dbus_connection_call_sync(connexion_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.freedesktop.Notifications"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (r == nullptr) return false;
        gboolean a = FALSE;
        g_variant_get(r, "(b)", &a);
        g_variant_unref(r);
        return a;
    }

    // Summary and body of each Notify call the daemon received.
    std::vector<std::pair<std::string, std::string>> notifications() {
        std::vector<std::pair<std::string, std::string>> liste;
        GVariant* r = g_dbus_connection_call_sync(connexion_, "org.freedesktop.Notifications",
                                                  "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
                                                  "GetCalls", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                                  nullptr);
        if (r == nullptr) return liste;
        GVariant* appels = g_variant_get_child_value(r, 0);
        for (gsize i = 0; i < g_variant_n_children(appels); ++i) {
            GVariant* appel = g_variant_get_child_value(appels, i);
            const gchar* methode = nullptr;
            GVariant* arguments = nullptr;
            guint64 quand = 0;
            g_variant_get(appel, "(t&s@av)", &quand, &methode, &arguments);
            if (std::string_view(methode) == "Notify" && g_variant_n_children(arguments) >= 5) {
                auto texte = [&](gsize n) {
                    GVariant* boite = g_variant_get_child_value(arguments, n);
                    GVariant* v = g_variant_get_variant(boite);
                    std::string s = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
                    g_variant_unref(v);
                    g_variant_unref(boite);
                    return s;
                };
                liste.emplace_back(texte(3), texte(4));
            }
            g_variant_unref(arguments);
            g_variant_unref(appel);
        }
        g_variant_unref(appels);
        g_variant_unref(r);
        return liste;
    }

private:
    pid_t bus_ = -1, mock_ = -1;
    std::string adresse_;
    GDBusConnection* connexion_ = nullptr;
};

MessagePoste message(std::string id, std::string auteur) {
    MessagePoste m;
    m.id = std::move(id);
    m.fil = "fil-1";
    m.lu = false;
    m.texte = std::string("t");
    m.auteur.libelle = std::move(auteur);
    return m;
}

TEST(NotificationMessage, UneNotificationPourLesNouveaux) {
    ServiceNotifications service;
    ASSERT_TRUE(essais::iterer_jusqua([&] { return service.pret(); }, std::chrono::seconds(30)));
    essais::TableEssai table;
    table.ajouter("/index.html", "<!doctype html><html><body></body></html>");
    auto bureau = plateforme::bureau::creer_bureau(
        {[&table](std::string_view chemin) { return cadre::fichiers_page::servir(table.table(), chemin); },
         [](plateforme::bureau::AppelPage, std::shared_ptr<plateforme::bureau::Reponse>) {}, false});
    ASSERT_TRUE(bureau.ok()) << bureau.erreur();
    const auto contexte = cadre::configuration::construire_contexte(cadre::fichiers_page::table_page());
    cadre::application::Application application{**bureau, contexte};
    auto pont = std::make_shared<cadre::pont::PontApplication>(application);

    faux::CoeurEssai banc;
    banc.coeur->pont = pont;
    using coeur::lien_standard::appliquer_releve_messages;
    using coeur::lien_standard::notifier_nouveaux_messages;
    // What the first poll finds was there before start: no notification.
    notifier_nouveaux_messages(*banc.coeur, appliquer_releve_messages(*banc.coeur, std::nullopt, "c1",
                                                                      {message("a", "Ana")}, ""));
    notifier_nouveaux_messages(*banc.coeur, appliquer_releve_messages(*banc.coeur, std::nullopt, "c2",
                                                                      {message("b", "Bob"), message("c", "Cy")}, ""));
    ASSERT_TRUE(essais::iterer_jusqua([&] { return !service.notifications().empty(); }, std::chrono::seconds(30)));
    essais::iterer_jusqua([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(service.notifications(),
              (std::vector<std::pair<std::string, std::string>>{{"Nouveau message", "2 messages de Bob, Cy"}}));
    pont->fermer();
}

}  // namespace
}  // namespace quorlin
