#pragma once
// Standby and network fall-back. This platform has no push wake-up and one network: its engine
// and bridge give fixed answers, nothing sets the standby or no-network flags, so of these rules
// only the probe mark of a call closed before it rang and the deferred hang-ups ever act here.

#include "coeur/coeur.hpp"
#include "commun/temps.hpp"

#include <memory>
#include <vector>

namespace quorlin::coeur::veille {

// Standby waits this long after the station went quiet.
inline constexpr std::uint64_t REPOS_MS = 45'000;

// Whether a call view other than "termine" is shown.
bool existe_appel_actif(const std::vector<appel::Appel>& appels, commun::temps::Instant maintenant);

// Whether the station may go to standby now (`maintenant` on the monotonic clock, in ms).
bool conditions_veille(const coeur::EtatVeille& veille, bool standard_configure, bool appel_en_cours,
                       coeur::InstantMonotone maintenant);

// After a call closed with a reason before any call carried its engine id: the switchboard's SIP
// flow is marked for probing, once, while the switchboard account is configured and awake. True
// when the mark was set. Main lock held.
bool marquer_sonde_flux(coeur::EtatCoeur& etat, coeur::InstantMonotone maintenant);

// Same, taking the lock and logging the mark.
void appel_ferme_avant_sonnerie(coeur::Coeur& coeur);

// The switchboard registered again: the hang-ups asked for without network are sent.
void inscription_retrouvee(const std::shared_ptr<coeur::Coeur>& coeur);

}  // namespace quorlin::coeur::veille
