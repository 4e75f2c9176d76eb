#pragma once
// The station's persistent device identifier: the engine's instance id and the switchboard's
// pairing both name this device with it, so it outlives the program's restarts.

#include "coeur/coeur.hpp"

#include <string>
#include <string_view>

namespace quorlin::coeur::appareil {

inline constexpr std::string_view FICHIER_APPAREIL = "appareil.json";

// 8 to 64 bytes of A-Z, a-z, 0-9, "-" and "_".
bool est_identifiant_valide(std::string_view texte);

// A new version-4 UUID as 32 lower-case hexadecimal digits.
std::string generer_identifiant_hex();

// The station's device identifier: cached in the core, else appareil.json when it holds a valid
// one, else a new one written there (a failed write is not reported). Never fails.
std::string obtenir_identifiant_appareil(coeur::Coeur& coeur);

}  // namespace quorlin::coeur::appareil
