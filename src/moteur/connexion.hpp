#pragma once
// The one place where bytes are exchanged with the engine: a task that owns the TCP connection to
// its control port, writes the core's requests one command at a time, answers each request when
// the engine replies, and forwards the engine's decoded events. When the connection ends, for any
// reason, every waiting request is answered and one `MoteurArrete` goes out.

#include "commun/resultat.hpp"
#include "commun/taches.hpp"
#include "moteur/protocole.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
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
    // A request dropped unanswered (refused by a closed channel, or left in one when the
    // connection ended) answers MOTEUR_ARRETE, so no caller waits on a reply that cannot come.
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
    // A command left unanswered this long means the engine is stuck: the connection ends, so
    // that later commands (hang-ups included) are not held behind it for ever.
    std::chrono::milliseconds delai_reponse{10'000};
};

// Connects to 127.0.0.1:`port` (no-delay, quick acknowledgements), trying `tentatives` times
// `pause` apart. A listener that is not held by the engine's process group counts as a failed
// attempt. After the last failure: MOTEUR_MUET.
commun::Resultat<Flux> connecter_port_controle(std::uint16_t port, pid_t groupe_moteur,
                                               unsigned tentatives = 50,
                                               std::chrono::milliseconds pause = std::chrono::milliseconds(100));

// Runs until the connection ends: the engine closes it or sends malformed framing, a read or
// write fails, a reply is overdue, or every sender of `requetes` is gone. Blocks its thread; the
// caller starts it as a detached task. Requests sent after it has ended are answered
// MOTEUR_ARRETE at once, for as long as one sender remains.
void servir_connexion_moteur(Flux flux, commun::taches::Recepteur<RequeteMoteur> requetes,
                             commun::taches::Emetteur<protocole::EvenementMoteur> evenements,
                             OptionsConnexion options);

// Starts servir_connexion_moteur as a detached task.
void lancer_connexion_moteur(Flux flux, commun::taches::Recepteur<RequeteMoteur> requetes,
                             commun::taches::Emetteur<protocole::EvenementMoteur> evenements,
                             OptionsConnexion options);

}  // namespace quorlin::moteur::connexion
