#pragma once
// The ring of the video calls offered to the station: the core starts, changes or stops it with
// the calls and the settings, whatever brought the offers in.

#include "coeur/coeur.hpp"

#include <cstdint>

namespace quorlin::coeur::sonnerie_visio {

// How long a new offered call rings.
inline constexpr std::uint64_t SONNERIE_MAX_MS = 35'000;

// Starts, changes or stops the ring of offered video calls.
void mettre_a_jour_sonnerie_visio(coeur::Coeur& coeur);

}  // namespace quorlin::coeur::sonnerie_visio
