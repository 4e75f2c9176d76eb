#pragma once
// The core's clock: once a second, the duties no event would trigger. Audio statistics of the
// established calls and the end of calls that no longer carry voice, the engine's ring file once
// a minute (quiet hours soften it), held-back call ends, recording hand-overs, the fall-back from
// an engine transfer that did not start, forgetting ended calls, the engine restart once it is
// free, and a fresh snapshot every second while a call is open.

#include "coeur/actions.hpp"
#include "coeur/coeur.hpp"
#include "commun/temps.hpp"

#include <cstdint>
#include <memory>

namespace quorlin::coeur::entretien {

using commun::temps::Instant;

// How long a call may receive nothing while the engine still reports on it before it is ended.
inline constexpr auto SILENCE_MAX = std::chrono::seconds(30);

// Lost voice: the calls answered and established that have received nothing for SILENCE_MAX while
// the statistics still come in get a page message and a hang-up, once. Main lock held.
actions::Actions verifier_voix_perdue(std::vector<appel::Appel>& appels, Instant maintenant);

// Held-back ends, recording hand-overs, the hand-dialled consultation call when the engine's
// attended transfer did not start, and the removal of calls ended 6 s ago whose recording is
// settled. Main lock held.
actions::Actions entretenir_appels(coeur::EtatCoeur& etat, Instant maintenant);

// One tick; `n` counts the ticks from 1.
void passe_entretien(const std::shared_ptr<coeur::Coeur>& coeur, std::uint64_t n);

// Runs the ticks once a second until the core's tasks are told to stop.
void tache_entretien(std::shared_ptr<coeur::Coeur> coeur);

}  // namespace quorlin::coeur::entretien
