#pragma once
// Where the engine supervisor, the registration and the event handler publish the state: one
// seam, so the page's snapshot is reached from a single place.

#include "coeur/coeur.hpp"

namespace quorlin::coeur::publication_moteur {

inline void publier(coeur::Coeur&) {}

}  // namespace quorlin::coeur::publication_moteur
