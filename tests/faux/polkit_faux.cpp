/*
 * Runs a mock polkit authority as a child process on the object's private bus and sets its grants
 * over D-Bus. The constructor waits for the authority's bus name, so autoriser can call it
 * straight afterwards, over a connection opened for that one call.
 */
#include "faux/polkit_faux.hpp"

#include <gio/gio.h>

#include <stdexcept>

namespace quorlin::faux {

PolkitFaux::PolkitFaux(bool avec_autorite) {
    if (!avec_autorite) return;
    autorite_ = lancer_en_fond({"/usr/bin/python3", "-m", "dbusmock", "--template", "polkitd"},
                               {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_.adresse()});
    if (!bus_.attendre_nom("org.freedesktop.PolicyKit1")) {
        // The destructor does not run when a constructor throws, so the child is stopped here.
        arreter_en_fond(autorite_);
        throw std::runtime_error("polkit factice : l'autorité ne répond pas");
    }
}

PolkitFaux::~PolkitFaux() { arreter_en_fond(autorite_); }

void PolkitFaux::autoriser(const std::vector<std::string>& actions) {
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        adresse().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus == nullptr) throw std::runtime_error("polkit factice : bus");
    GVariantBuilder liste;
    // The explicit type lets an empty `actions` still give a valid empty array.
    g_variant_builder_init(&liste, G_VARIANT_TYPE("as"));
    for (const auto& a : actions) g_variant_builder_add(&liste, "s", a.c_str());
    // Blocks up to 5000 ms for the reply; the call consumes the floating tuple, so only the reply
    // needs releasing.
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                                              "org.freedesktop.DBus.Mock", "SetAllowed", g_variant_new("(as)", &liste),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    if (r == nullptr) throw std::runtime_error("polkit factice : SetAllowed");
    g_variant_unref(r);
}

}  // namespace quorlin::faux
