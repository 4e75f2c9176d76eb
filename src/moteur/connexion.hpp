#pragma once
// The one place where bytes are exchanged with the engine: the TCP connection to its control
// port. A caller writes its command itself when the engine has none other to answer, else queues
// it behind the one in flight. The engine's bytes are read by one party at a time: a caller
// waiting for its reply reads them itself, so that the reply wakes that caller alone; otherwise
// the connection's reader task does. Whoever reads answers each request when the engine replies
// (writing the next queued command) and forwards the engine's decoded events in order. When the
// connection ends, for any reason, every waiting request is answered and one `MoteurArrete` goes
// out.

#include "commun/resultat.hpp"
#include "commun/taches.hpp"
#include "moteur/protocole.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlin::moteur::connexion {

// The connection's own failures, as the core shows them.
inline constexpr std::string_view MOTEUR_ARRETE = "moteur SIP arrêté";
inline constexpr std::string_view MOTEUR_DECONNECTE = "moteur SIP déconnecté";
inline constexpr std::string_view MOTEUR_MUET = "le moteur SIP ne répond pas sur son port de contrôle";

// A request's outcome: the "data" of the last reply, or the refusal's "data", or one of the
// texts above.
using ResultatMoteur = commun::Resultat<std::string>;

struct RequeteMoteur {
    std::vector<protocole::CommandeControle> commandes;   // 1 or 2, run in order
    commun::taches::EnvoiUneFois<ResultatMoteur> reponse;

    RequeteMoteur(std::vector<protocole::CommandeControle> c,
                  commun::taches::EnvoiUneFois<ResultatMoteur> r)
        : commandes(std::move(c)), reponse(std::move(r)) {}
    RequeteMoteur(RequeteMoteur&&) noexcept = default;
    RequeteMoteur& operator=(RequeteMoteur&& autre) noexcept;
    // A request dropped unanswered (refused by an ended connection, or left queued when it
    // ended) answers MOTEUR_ARRETE, so no caller waits on a reply that cannot come.
    ~RequeteMoteur();
};

// An open socket, closed when released.
class Flux {
public:
    Flux() = default;
    explicit Flux(int descripteur) : descripteur_(descripteur) {}
    Flux(Flux&& autre) noexcept : descripteur_(std::exchange(autre.descripteur_, -1)) {}
    Flux& operator=(Flux&& autre) noexcept;
    Flux(const Flux&) = delete;
    Flux& operator=(const Flux&) = delete;
    ~Flux();

    int descripteur() const { return descripteur_; }
    explicit operator bool() const { return descripteur_ >= 0; }

private:
    int descripteur_ = -1;
};

struct OptionsConnexion {
    // The engine's process group: a command carrying a password is written only while the far
    // end of the connection belongs to it.
    pid_t groupe_moteur = 0;
    // A command frame the engine does not take from the socket within this delay counts as a
    // failed write. A reply, once the command is written, is waited for without limit.
    std::chrono::milliseconds delai_ecriture{10'000};
};

// Connects to 127.0.0.1:`port` (no-delay, quick acknowledgements), trying `tentatives` times
// `pause` apart. A listener that is not held by the engine's process group counts as a failed
// attempt. After the last failure: MOTEUR_MUET.
commun::Resultat<Flux> connecter_port_controle(std::uint16_t port, pid_t groupe_moteur,
                                               unsigned tentatives = 50,
                                               std::chrono::milliseconds pause = std::chrono::milliseconds(100));

class Connexion;

// Where a request's outcome arrives; the caller may wait on it or drop it (dropping does not
// cancel the commands).
class ReponseMoteur {
public:
    ReponseMoteur() = default;
    // An outcome delivered by other means than a connection (a stand-in engine).
    ReponseMoteur(commun::taches::AttenteUneFois<ResultatMoteur> attente) : attente_(std::move(attente)) {}

    // The outcome; nullopt when `duree` runs out. While it waits, the caller reads the engine's
    // bytes itself when no one else is reading them.
    std::optional<ResultatMoteur> attendre_pour(std::chrono::milliseconds duree);

private:
    friend class EmetteurRequetes;
    ReponseMoteur(commun::taches::AttenteUneFois<ResultatMoteur> attente, std::shared_ptr<Connexion> connexion)
        : attente_(std::move(attente)), connexion_(std::move(connexion)) {}

    commun::taches::AttenteUneFois<ResultatMoteur> attente_;
    std::shared_ptr<Connexion> connexion_;
};

// The requests' way to one connection. Copies share it; when the last one goes, the connection
// ends. One made empty stands for a connection already ended.
class EmetteurRequetes {
public:
    EmetteurRequetes() = default;

    // Writes the request's first command (of 1 or 2, run in order) at once when no other command
    // awaits its reply, else queues the request. Never waits for the engine: once the connection
    // has ended, the request is answered MOTEUR_ARRETE at once.
    ReponseMoteur demander(std::vector<protocole::CommandeControle> commandes) const;

    struct Poignee;   // shared by the copies; its release ends the connection

private:
    friend EmetteurRequetes lancer_connexion_moteur(Flux, commun::taches::Emetteur<protocole::EvenementMoteur>,
                                                    OptionsConnexion);
    explicit EmetteurRequetes(std::shared_ptr<Poignee> poignee) : poignee_(std::move(poignee)) {}
    std::shared_ptr<Poignee> poignee_;
};

// Starts the connection's reader task and gives the requests' way to it. The connection runs
// until the engine closes it or sends malformed framing, a read or write fails, a reply is
// overdue, or every copy of the returned sender is gone.
EmetteurRequetes lancer_connexion_moteur(Flux flux, commun::taches::Emetteur<protocole::EvenementMoteur> evenements,
                                         OptionsConnexion options);

}  // namespace quorlin::moteur::connexion
