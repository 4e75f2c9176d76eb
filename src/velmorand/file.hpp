#pragma once
// The stored office-service event queue (file.qrp): {"elements": [...]}, encrypted with the local
// key and replaced atomically.

#include "coeur/coeur.hpp"
#include "commun/resultat.hpp"

#include <vector>

namespace quorlin::velmorand::file {

// Writes the whole queue; the failing step's text.
commun::Resultat<void> enregistrer_file_evenements(const coeur::coeur::FichierChiffre& fichier,
                                                   const std::vector<coeur::coeur::ElementFile>& elements);

}  // namespace quorlin::velmorand::file
