/*
 * Starts and stops background programs, and uses that to run a private dbus-daemon whose address
 * is read from its output through a pipe. The constructor returns only once the address is known,
 * and the destructor stops the daemon's process group. Waiting for a service name opens a separate
 * connection to the bus and asks it repeatedly whether the name has an owner.
 */
#include "faux/bus_prive.hpp"

#include "faux/attente.hpp"

#include <gio/gio.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quorlin::faux {

pid_t lancer_en_fond(std::vector<std::string> arguments, const std::vector<std::string>& environnement, int sortie) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate made in the child does not inherit close-on-exec, so a descriptor opened with
    // O_CLOEXEC still serves as its standard output.
    if (sortie >= 0) posix_spawn_file_actions_adddup2(&actions, sortie, 1);
    posix_spawnattr_t attributs;
    posix_spawnattr_init(&attributs);
    // A group of its own, stopped whole.
    posix_spawnattr_setflags(&attributs, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered after the child's own pid, which is what lets
    // arreter_en_fond signal -pid.
    posix_spawnattr_setpgroup(&attributs, 0);
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    // All the strings are in place before any pointer is taken, because growing the vector could
    // move them and leave envp dangling.
    std::vector<std::string> env_textes = environnement;
    for (char** e = environ; *e != nullptr; ++e) env_textes.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_textes) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attributs, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributs);
    if (rc != 0) throw std::runtime_error("lancement de " + arguments[0] + " impossible");
    return pid;
}

void arreter_en_fond(pid_t pid) {
    // A pid of 0 would make kill signal the caller's own group.
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    int statut = 0;
    // Reaps the started program, so no zombie is left; this blocks until it has ended.
    waitpid(pid, &statut, 0);
}

BusPrive::BusPrive() {
    int tube[2];
    if (pipe2(tube, O_CLOEXEC) != 0) throw std::runtime_error("bus privé : tube");
    // --nofork keeps the daemon under the pid returned here, the one the destructor stops.
    demon_ = lancer_en_fond({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, tube[1]);
    // While this write end stayed open, the read below would never see end of file if the daemon
    // exited without printing an address.
    close(tube[1]);
    char c = 0;
    while (read(tube[0], &c, 1) == 1 && c != '\n') adresse_ += c;
    close(tube[0]);
    if (adresse_.empty()) throw std::runtime_error("bus privé : pas d'adresse");
}

BusPrive::~BusPrive() { arreter_en_fond(demon_); }

bool attendre_nom_sur_bus(const std::string& adresse, const std::string& nom) {
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        adresse.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus == nullptr) return false;
    const bool present = essais::attendre_que([&] {
        GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", nom.c_str()),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        // A failed call counts as "not yet", so polling goes on until the time limit.
        if (r == nullptr) return false;
        gboolean possede = FALSE;
        g_variant_get(r, "(b)", &possede);
        g_variant_unref(r);
        return possede != FALSE;
    }, essais::ATTENTE_MAX, std::chrono::milliseconds(50));
    g_object_unref(bus);
    return present;
}

}  // namespace quorlin::faux
