#pragma once
// The recording-upload queue kept in televersements.qrp.

#include "coeur/coeur.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quorlin::velmorand::televersement {

// Writes the whole queue as a compact JSON array, encrypted with the local key, atomically; the
// error text of the first failing step.
std::optional<std::string> enregistrer_file_televersements(const coeur::coeur::FichierChiffre& fichier,
                                                           const std::vector<coeur::coeur::Televersement>& file);

}  // namespace quorlin::velmorand::televersement
