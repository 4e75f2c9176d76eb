#pragma once
// The engine supervisor, which is also the core's main event loop: each run starts one SIP
// engine, connects to it, installs its handle in the core, registers the accounts, then hands the
// engine's events one by one to the event handler. When the engine stops it waits 3 s and starts
// over. Any number of runs may be started; the core's start generation decides which one owns the
// engine, and every older run ends by itself without touching the newer run's engine.

#include "coeur/coeur.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::coeur::superviseur {

inline constexpr std::chrono::seconds DELAI_REDEMARRAGE{3};
inline constexpr std::string_view FICHIER_APPAREIL = "appareil.json";

// Runs the supervisor on the calling thread until it ends (no account, a start failure, or a
// newer run took over). Never fails to its caller: failures end as status texts and a publication.
void demarrer_moteur(std::shared_ptr<coeur::Coeur> coeur);

// Starts demarrer_moteur as a detached task.
void lancer_superviseur(std::shared_ptr<coeur::Coeur> coeur);

// Called under the main lock: a new start generation ends the running supervisor without a
// successor, and the engine handle leaves the core. Done in one hold of the lock, no supervisor
// restarts the engine it then sees stopping. The caller stops the engine it gets, lock released.
std::shared_ptr<moteur::pilote::PiloteMoteur> retirer_moteur(coeur::EtatCoeur& etat);

// The engine's instance identifier from a device identifier: 32 hexadecimal digits, the
// hyphenated form, the same in braces or after "urn:uuid:" (any case), given back hyphenated in
// lower case; none for anything else.
std::optional<std::string> identifiant_instance(std::string_view identifiant);

// The station's device identifier: the one the state keeps, else the JSON string of appareil.json
// when it is 32 lower-case hexadecimal digits, else a new one (16 random bytes) written there.
std::string obtenir_identifiant_appareil(coeur::Coeur& coeur);

}  // namespace quorlin::coeur::superviseur
