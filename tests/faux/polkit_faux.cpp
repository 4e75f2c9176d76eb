#include "faux/polkit_faux.hpp"

#include <gio/gio.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quorlin::faux {
namespace {

pid_t lancer(std::vector<std::string> arguments, const std::vector<std::string>& environnement, int sortie = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (sortie >= 0) posix_spawn_file_actions_adddup2(&actions, sortie, 1);
    posix_spawnattr_t attributs;
    posix_spawnattr_init(&attributs);
    // A group of its own, stopped whole.
    posix_spawnattr_setflags(&attributs, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributs, 0);
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_textes = environnement;
    for (char** e = environ; *e != nullptr; ++e) env_textes.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_textes) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attributs, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributs);
    if (rc != 0) throw std::runtime_error("polkit factice : lancement de " + arguments[0]);
    return pid;
}

void arreter(pid_t pid) {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    int statut = 0;
    waitpid(pid, &statut, 0);
}

GDBusConnection* connecter(const std::string& adresse) {
    return g_dbus_connection_new_for_address_sync(
        adresse.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

bool nom_present(GDBusConnection* bus) {
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner",
                                              g_variant_new("(s)", "org.freedesktop.PolicyKit1"),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (r == nullptr) return false;
    gboolean present = FALSE;
    g_variant_get(r, "(b)", &present);
    g_variant_unref(r);
    return present;
}

}  // namespace

PolkitFaux::PolkitFaux(bool avec_autorite) {
    int tube[2];
    if (pipe2(tube, O_CLOEXEC) != 0) throw std::runtime_error("polkit factice : tube");
    bus_ = lancer({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, tube[1]);
    close(tube[1]);
    std::string ligne;
    char c = 0;
    while (read(tube[0], &c, 1) == 1 && c != '\n') ligne += c;
    close(tube[0]);
    if (ligne.empty()) throw std::runtime_error("polkit factice : pas d'adresse de bus");
    adresse_ = ligne;
    if (!avec_autorite) return;
    autorite_ = lancer({"/usr/bin/python3", "-m", "dbusmock", "--template", "polkitd"},
                       {"DBUS_SYSTEM_BUS_ADDRESS=" + adresse_});
    GDBusConnection* bus = connecter(adresse_);
    bool pret = false;
    for (int i = 0; i < 200 && bus != nullptr && !(pret = nom_present(bus)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (bus != nullptr) g_object_unref(bus);
    if (!pret) throw std::runtime_error("polkit factice : l'autorité ne répond pas");
}

PolkitFaux::~PolkitFaux() {
    arreter(autorite_);
    arreter(bus_);
}

void PolkitFaux::autoriser(const std::vector<std::string>& actions) {
    GDBusConnection* bus = connecter(adresse_);
    if (bus == nullptr) throw std::runtime_error("polkit factice : bus");
    GVariantBuilder liste;
    g_variant_builder_init(&liste, G_VARIANT_TYPE("as"));
    for (const auto& a : actions) g_variant_builder_add(&liste, "s", a.c_str());
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                                              "org.freedesktop.DBus.Mock", "SetAllowed", g_variant_new("(as)", &liste),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    if (r == nullptr) throw std::runtime_error("polkit factice : SetAllowed");
    g_variant_unref(r);
}

}  // namespace quorlin::faux
