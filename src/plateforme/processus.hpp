#pragma once
// Child processes and what /proc says about processes: starting a program in a process group of
// its own with its standard streams on /dev/null, stopping that whole group, reading a process's
// name, executable and owner, and finding which processes hold the far end of a local TCP
// connection.

#include "commun/resultat.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorlin::plateforme::processus {

// A child started by `lancer`, leader of its own process group. Releasing it (destruction, or
// assigning another over it) kills the whole group if the child still runs, and reaps it, so no
// zombie and no stray grandchild outlives its owner.
class Enfant {
public:
    enum class Etat { EnCours, Termine, Illisible };

    Enfant() = default;
    explicit Enfant(pid_t pid) : pid_(pid) {}
    Enfant(Enfant&& autre) noexcept;
    Enfant& operator=(Enfant&& autre) noexcept;
    Enfant(const Enfant&) = delete;
    Enfant& operator=(const Enfant&) = delete;
    ~Enfant();

    pid_t pid() const { return pid_; }
    explicit operator bool() const { return pid_ > 0; }

    // Without waiting: still running, ended (and reaped: the group's other members, if any, are
    // killed first), or unreadable (not our child, or already reaped elsewhere).
    Etat etat();
    // SIGKILL to the whole group; errors are ignored.
    void tuer();
    // Polls every `pas` until the child has ended or is unreadable; false when `duree` ran out.
    bool attendre_fin(std::chrono::milliseconds duree,
                      std::chrono::milliseconds pas = std::chrono::milliseconds(20));

private:
    void liberer();

    pid_t pid_ = 0;
    bool recolte_ = false;
};

// Starts `programme` (an absolute path, not looked up) with `arguments` (without the program
// itself) in a new process group, standard input, output and error on /dev/null, no other file
// descriptor inherited, default signal handling and an empty signal mask. The error is the
// system's text.
commun::Resultat<Enfant> lancer(const std::filesystem::path& programme,
                                const std::vector<std::string>& arguments);

// SIGKILL to the process group led by `pid` and to `pid` itself; errors are ignored.
void tuer_groupe(pid_t pid);

struct InfoProcessus {
    std::string nom;          // /proc/<pid>/comm
    std::string executable;   // /proc/<pid>/exe, empty when it cannot be read
    uid_t proprietaire = 0;
    pid_t groupe = 0;
    pid_t parent = 0;
    bool zombie = false;      // ended, not yet reaped by its parent
};

// What /proc says of `pid`; nothing when no such process exists.
std::optional<InfoProcessus> lire_processus(pid_t pid);

// True when the far end of the connected loopback TCP socket `descripteur` is held by processes
// of the group led by `groupe` and by no other process we can see: the accepted socket itself,
// or, while the connection still waits to be accepted, every listener on the far end's port.
// May take up to half a second when the answer stays unclear (a socket being handed over, or
// also held by a child of the group between its fork and its exec).
bool pair_dans_groupe(int descripteur, pid_t groupe);
// The same with the single process `pid` in place of the group.
bool pair_du_processus(int descripteur, pid_t pid);
// True when the far end of the connected loopback TCP socket `descripteur`, a peer that connected
// to us, is a socket that the process `pid` holds open (a connecting socket is in its holder's
// descriptors from before its connect). One look at the kernel's table and at that one process's
// descriptors, never a wait: a refused peer costs no more than an admitted one.
bool pair_ouvert_par(int descripteur, pid_t pid);

}  // namespace quorlin::plateforme::processus
