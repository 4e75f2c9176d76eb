#pragma once
// The session's notification service for a test: a session bus of the test's own and dbusmock's
// notification daemon on it, which records each call; both stopped at the end.

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace quorlin::essais {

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

}  // namespace quorlin::essais
