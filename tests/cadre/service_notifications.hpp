#pragma once
// The session's notification service as a test sees it: the stand-in daemon the test environment
// runs on the session bus (dbusmock's, scripts/environnement-test.sh), which records every call.
// It is read through the process's own session connection, the one the program's notifications
// take; of what it recorded, a test sees only what its own process sent after it began.

#include <gio/gio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlin::essais {

class ServiceNotifications {
public:
    ServiceNotifications() : connexion_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) { pret(); }
    ~ServiceNotifications() {
        if (connexion_ != nullptr) g_object_unref(connexion_);
    }
    ServiceNotifications(const ServiceNotifications&) = delete;
    ServiceNotifications& operator=(const ServiceNotifications&) = delete;

    // Whether the service answers; the calls it holds when it first does came before this test.
    bool pret() {
        if (debut_) return true;
        GVariant* r = lire_appels();
        if (r == nullptr) return false;
        GVariant* appels = g_variant_get_child_value(r, 0);
        debut_ = g_variant_n_children(appels);
        g_variant_unref(appels);
        g_variant_unref(r);
        return true;
    }

    // Summary and body of each Notify call this process made since the test began.
    std::vector<std::pair<std::string, std::string>> notifications() {
        std::vector<std::pair<std::string, std::string>> liste;
        GVariant* r = debut_ ? lire_appels() : nullptr;
        if (r == nullptr) return liste;
        GVariant* appels = g_variant_get_child_value(r, 0);
        for (gsize i = *debut_; i < g_variant_n_children(appels); ++i) {
            GVariant* appel = g_variant_get_child_value(appels, i);
            const gchar* methode = nullptr;
            GVariant* arguments = nullptr;
            guint64 quand = 0;
            g_variant_get(appel, "(t&s@av)", &quand, &methode, &arguments);
            auto argument = [&](gsize n) {
                GVariant* boite = g_variant_get_child_value(arguments, n);
                GVariant* v = g_variant_get_variant(boite);
                g_variant_unref(boite);
                return v;
            };
            if (std::string_view(methode) == "Notify" && g_variant_n_children(arguments) >= 7) {
                GVariant* indices = argument(6);
                std::int64_t expediteur = -1;
                if (g_variant_is_of_type(indices, G_VARIANT_TYPE_VARDICT))
                    (void)g_variant_lookup(indices, "sender-pid", "x", &expediteur);
                g_variant_unref(indices);
                if (expediteur == getpid()) {
                    auto texte = [&](gsize n) {
                        GVariant* v = argument(n);
                        std::string s = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
                        g_variant_unref(v);
                        return s;
                    };
                    liste.emplace_back(texte(3), texte(4));
                }
            }
            g_variant_unref(arguments);
            g_variant_unref(appel);
        }
        g_variant_unref(appels);
        g_variant_unref(r);
        return liste;
    }

private:
    GVariant* lire_appels() {
        if (connexion_ == nullptr) return nullptr;
        return g_dbus_connection_call_sync(connexion_, "org.freedesktop.Notifications",
                                           "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock", "GetCalls",
                                           nullptr, G_VARIANT_TYPE("(a(tsav))"), G_DBUS_CALL_FLAGS_NONE, 2000,
                                           nullptr, nullptr);
    }

    GDBusConnection* connexion_;
    std::optional<std::size_t> debut_;
};

}  // namespace quorlin::essais
