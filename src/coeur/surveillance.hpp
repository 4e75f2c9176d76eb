#pragma once
// The registration watchdog: it keeps the station's registration with the switchboard honest
// over long periods. It covers what the SIP engine cannot see: the engine believes the
// switchboard account registered while the switchboard's presence service shows the station
// offline. Every 15 s it compares the two views; when they disagree it has the engine remove and
// add the account again, waiting longer after each attempt of one episode.

#include "coeur/coeur.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quorlin::coeur::surveillance {

inline constexpr std::chrono::milliseconds RYTHME_SURVEILLANCE{15'000};
// A re-registration younger than this is left to complete.
inline constexpr std::uint64_t REINSCRIPTION_RECENTE_MS = 20'000;

// The wait after attempt `essais` (from 1) of an episode: 1, 2, 4, 8, 16, then 30 s.
std::chrono::milliseconds attente_apres_essai(std::uint32_t essais);

// What the watchdog reads of the core at a check, and the presence it then learns.
struct Constat {
    bool configure = false;
    coeur::EtatInscription etat = coeur::EtatInscription::NonConfigure;
    bool appel_ouvert = false;
    bool en_veille = false;
    bool relie = false;  // the station has a switchboard link
    std::optional<coeur::InstantMonotone> derniere;
};

enum class Decision {
    Repos,       // views agree or nothing to watch: a new episode, the 15 s rhythm
    Attendre,    // leave things as they are until the next check
    Reinscrire,  // one more attempt, then the back-off
    Verifier,    // the engine says registered: fetch the presence, then decide_presence
};

// Before the presence is fetched. `essais`: the attempts of the current episode.
Decision decider(const Constat& constat, std::uint32_t essais);
// Once the presence is fetched: `hors_ligne` when the feed's own station is "hors_ligne".
Decision decider_presence(bool hors_ligne, std::optional<coeur::InstantMonotone> derniere,
                          coeur::InstantMonotone maintenant);

// The presence refresh the watchdog awaits: true when the feed was fetched and applied. The
// presence feed installs it; until then the watchdog never finds the station offline.
using ActualisationPresence = std::function<bool(const std::shared_ptr<coeur::Coeur>&)>;
void definir_actualisation_presence(ActualisationPresence actualisation);

// The watchdog's own state.
struct Surveillance {
    std::uint32_t essais = 0;
};

// One check: reads the core, fetches the presence when needed, re-registers when the views
// disagree. Answers the wait before the next check.
std::chrono::milliseconds passe_surveillance(const std::shared_ptr<coeur::Coeur>& coeur, Surveillance& surveillance);

// One re-registration attempt: none while a call is open; otherwise the switchboard shows
// "inscription", the instant is noted, and the engine's removal and new registration run as a
// task.
void reinscrire_standard(const std::shared_ptr<coeur::Coeur>& coeur);

// The watchdog's loop; it ends with the core's orderly stop.
void surveiller_inscription(std::shared_ptr<coeur::Coeur> coeur);

}  // namespace quorlin::coeur::surveillance
