#pragma once
// Saving the core's stored files, each through its one writer: a save takes the file's turn,
// copies what it stores under the lock that guards it, then writes the copy with
// that lock released, so that no lock of the core waits on the disk.
//
// A failed save is answered with the write's error text. The change stays in memory and the next
// save of the same file writes it; the failure is logged once until a save succeeds again, and a
// folder standing in the file's place is also shown to the page once.

#include "coeur/coeur.hpp"
#include "commun/resultat.hpp"

#include <vector>

namespace quorlin::coeur::sauvegardes {

// file.qrp's form: {"elements": [...]}, encrypted with the local key and replaced atomically; the
// failing step's text.
commun::Resultat<void> enregistrer_file_evenements(const coeur::FichierChiffre& fichier,
                                                   const std::vector<coeur::ElementFile>& elements);
// televersements.qrp's form: the queue as a compact JSON array, encrypted with the local key and
// replaced atomically; the failing step's text.
commun::Resultat<void> enregistrer_file_televersements(const coeur::FichierChiffre& fichier,
                                                       const std::vector<coeur::Televersement>& file);

// reglages.json, from the settings in the main state.
commun::Resultat<void> sauvegarder_reglages(coeur::Coeur& coeur);
// historique.qrp, from the history in the main state.
commun::Resultat<void> sauvegarder_historique(coeur::Coeur& coeur);
// file.qrp, from the office-service event queue in the main state.
commun::Resultat<void> sauvegarder_file(coeur::Coeur& coeur);
// televersements.qrp, from the recording-upload queue in the main state.
commun::Resultat<void> sauvegarder_televersements(coeur::Coeur& coeur);
// noms.qrp, from the names cache.
commun::Resultat<void> sauvegarder_cache_noms(coeur::Coeur& coeur);
// chiffrement-standard.json, from the adopted call-encryption blocks in the main state.
commun::Resultat<void> sauvegarder_blocs_chiffrement(coeur::Coeur& coeur);

}  // namespace quorlin::coeur::sauvegardes
