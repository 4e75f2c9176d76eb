#pragma once
// One run of the program per user. The first start holds a lock in the user's private runtime
// folder for as long as it runs, and listens on a Unix socket beside it. A later start finds the
// lock held, hands its arguments (its links) over through the socket and ends with status 0
// before it touches the data folder or the engine; the first run then shows its window and reads
// the links. Only the lock's holder binds the socket, so a socket file left by a run that died is
// replaced safely; the first run accepts arguments only from a peer running as the same user
// (the socket's peer credentials), and only up to TAILLE_ARGUMENTS_MAX bytes.

#include "commun/resultat.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorlin::cadre::instance_unique {

inline constexpr std::string_view FICHIER_VERROU = "re.quorlin.ruziz.verrou";
inline constexpr std::string_view FICHIER_PRISE = "re.quorlin.ruziz.prise";
inline constexpr std::string_view DEJA_LANCE = "Quorlin Ruziz est déjà lancé pour cet utilisateur.";
// The most a second start hands over: far above a few links.
inline constexpr std::size_t TAILLE_ARGUMENTS_MAX = 64 * 1024;

// The lock of one run: held from `prendre` until the object (or the process) goes.
class VerrouInstance {
public:
    VerrouInstance() = default;
    VerrouInstance(VerrouInstance&& autre) noexcept;
    VerrouInstance& operator=(VerrouInstance&& autre) noexcept;
    VerrouInstance(const VerrouInstance&) = delete;
    VerrouInstance& operator=(const VerrouInstance&) = delete;
    ~VerrouInstance();

    // Opens FICHIER_VERROU in `dossier` (created 0600, never through a link, not inherited by
    // children) and locks it without waiting; when this run gets the lock, binds the socket
    // FICHIER_PRISE beside it (whatever was in its place goes first). The error is the system's
    // text; a socket that cannot be bound leaves the lock held and no socket.
    static commun::Resultat<VerrouInstance> prendre(const std::filesystem::path& dossier);

    // This run holds the lock: no other run of the program is there.
    bool premiere() const { return descripteur_ >= 0; }
    // The listening socket, when this run holds the lock and could bind it; the object keeps it.
    std::optional<int> prise() const { return prise_ >= 0 ? std::optional<int>(prise_) : std::nullopt; }

private:
    int descripteur_ = -1;
    int prise_ = -1;
};

// The socket's address for `dossier`; an error when the path is longer than a Unix socket
// address holds.
commun::Resultat<std::string> chemin_prise(const std::filesystem::path& dossier);

// The message a second start sends: each argument followed by a NUL byte.
std::string message_arguments(const std::vector<std::string>& arguments);
// Reads it back; none when it is empty or its last argument is not ended.
std::optional<std::vector<std::string>> lire_message_arguments(std::string_view message);

// A second start: hands the arguments to the run listening in `dossier` and waits for its
// acknowledgement. The error says why not.
commun::Resultat<void> transmettre_arguments(const std::filesystem::path& dossier,
                                             const std::vector<std::string>& arguments);

// Accepts second starts on the socket until it goes: each sender of the same user whose message
// reads is acknowledged, then its arguments go to `recevoir` (on the listening thread). Senders
// of another user, and messages over TAILLE_ARGUMENTS_MAX or unreadable, are dropped unread.
// Senders are read side by side, each given a few seconds in all: a slow one holds up no other.
class EcouteInstance {
public:
    EcouteInstance(int prise, std::function<void(std::vector<std::string>)> recevoir);
    EcouteInstance(const EcouteInstance&) = delete;
    EcouteInstance& operator=(const EcouteInstance&) = delete;
    // Stops listening and waits for the thread.
    ~EcouteInstance();

private:
    void ecouter();

    int prise_;
    int arret_[2] = {-1, -1};
    std::function<void(std::vector<std::string>)> recevoir_;
    std::thread fil_;
};

// At start-up: the lock in the user's private runtime folder. When another run holds it, the
// arguments are handed over to it and the process ends (status 0); when that fails, the line
// DEJA_LANCE goes to standard error first. When the lock cannot be used at all, a warning is
// logged and the program runs unguarded.
VerrouInstance garder_instance_unique(const std::vector<std::string>& arguments);

}  // namespace quorlin::cadre::instance_unique
