#pragma once
// The engine supervisor, which is also the core's main event loop: each run starts one SIP
// engine, connects to it, installs its handle in the core, registers the accounts, then hands the
// engine's events one by one to the event handler. When the engine stops it waits 3 s and starts
// over. An engine that answers none of its accounts within a bounded wait is stopped, and so
// started over too; while the engine keeps answering nothing, each new start waits twice as
// long, up to a minute. Any number of runs may be started; the core's start generation decides
// which one owns the engine, and every older run ends by itself without touching the newer run's
// engine.

#include "coeur/actions.hpp"
#include "coeur/coeur.hpp"
#include "coeur/inscription.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::coeur::superviseur {

inline constexpr std::chrono::seconds DELAI_REDEMARRAGE{3};

// Runs the supervisor on the calling thread until it ends (no account, a start failure, or a
// newer run took over). Never fails to its caller: failures end as status texts and a publication.
// `attente_reponse`: how long each engine is given to answer its accounts.
void demarrer_moteur(std::shared_ptr<coeur::Coeur> coeur,
                     std::chrono::milliseconds attente_reponse = inscription::ATTENTE_REPONSE_MOTEUR);

// What comes after one run whose engine stopped: the wait before the next run, and the run's
// generation and engine handle, which leaves the core after the wait unless a newer run owns it.
struct Relance {
    std::chrono::seconds attente;
    std::uint64_t generation = 0;
    std::shared_ptr<moteur::pilote::PiloteMoteur> pilote;
};

// One run of demarrer_moteur: none when the supervisor ends there. `sans_reponse` counts the runs
// in a row whose engine answered none of the account registrations; this run adds one or resets it.
std::optional<Relance> passe_superviseur(const std::shared_ptr<coeur::Coeur>& coeur, unsigned& sans_reponse,
                                         std::chrono::milliseconds attente_reponse = inscription::ATTENTE_REPONSE_MOTEUR);

// The wait before the next start after `sans_reponse` runs in a row without an answer: 3 s, then
// doubled for each such run after the first, never above DELAI_REDEMARRAGE_MAX.
std::chrono::seconds delai_redemarrage(unsigned sans_reponse);
inline constexpr std::chrono::seconds DELAI_REDEMARRAGE_MAX{60};

// Starts demarrer_moteur as a detached task.
void lancer_superviseur(std::shared_ptr<coeur::Coeur> coeur,
                        std::chrono::milliseconds attente_reponse = inscription::ATTENTE_REPONSE_MOTEUR);

// Starts the engine again now when no call is open (true), else marks the restart pending for
// the housekeeping task, which carries it out once the last call has ended (false).
bool redemarrer_moteur(const std::shared_ptr<coeur::Coeur>& coeur);

// What taking the engine out of the core leaves to do once the main lock is released.
struct MoteurRetire {
    std::shared_ptr<moteur::pilote::PiloteMoteur> pilote;  // none when no engine ran
    actions::Actions actions;                               // the end of the calls it carried
};

// Called under the main lock: a new start generation ends the running supervisor without a
// successor, the engine handle leaves the core, and the calls that engine carried end as an
// engine stop ends them (a call left open would outlive its engine: counted among the calls,
// impossible to hang up, without its history line). Done in one hold of the lock, no supervisor
// restarts the engine it then sees stopping. The caller then runs arreter_moteur_retire.
MoteurRetire retirer_moteur(coeur::EtatCoeur& etat);

// After retirer_moteur, lock released: carries out the end of the calls and publishes, then
// stops the engine, waiting at most `attente` for it to exit (then killing it) when given, not
// waiting otherwise. Once the engine has exited, the recordings of the ended calls are complete
// and are handed over at once.
void arreter_moteur_retire(const std::shared_ptr<coeur::Coeur>& coeur, MoteurRetire retire,
                           std::optional<std::chrono::milliseconds> attente);

// Rewrites the engine's ring files when the ring in force differs from the one last written,
// one writer at a time: two writers interleaving could leave one ring's files on disk under the
// other's record, and every later change to that ring would then be skipped.
void ecrire_sonnerie(coeur::Coeur& coeur);

// The engine's instance identifier from a device identifier: 32 hexadecimal digits, the
// hyphenated form, the same in braces or after "urn:uuid:" (any case), given back hyphenated in
// lower case; none for anything else.
std::optional<std::string> identifiant_instance(std::string_view identifiant);

}  // namespace quorlin::coeur::superviseur
