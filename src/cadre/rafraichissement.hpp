#pragma once
// The refresh loop: every 15 minutes it re-reads what the switchboard and the office service
// only send on request, and pushes the station's presence and comfort settings again. It joins
// several features, so the frame that sets them all up runs it.

#include "coeur/coeur.hpp"

#include <chrono>
#include <memory>

namespace quorlin::cadre::rafraichissement {

inline constexpr std::chrono::milliseconds RYTHME_RAFRAICHISSEMENT{900'000};

// One pass: the occupants, the station's state at the office service, the directory, the
// identification members, then the presence and the comfort settings pushed even if unchanged.
void passe_rafraichissement(const std::shared_ptr<coeur::coeur::Coeur>& coeur);

// The loop: a pass at once, then one every RYTHME_RAFRAICHISSEMENT; it ends with the core's
// orderly stop.
void boucle_rafraichissement(std::shared_ptr<coeur::coeur::Coeur> coeur);

}  // namespace quorlin::cadre::rafraichissement
