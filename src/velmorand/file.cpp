#include "velmorand/file.hpp"

#include "coffre/fichier_local.hpp"
#include "commun/crypto.hpp"
#include "commun/json.hpp"

namespace quorlin::velmorand::file {

commun::Resultat<void> enregistrer_file_evenements(const coeur::coeur::FichierChiffre& fichier,
                                                   const std::vector<coeur::coeur::ElementFile>& elements) {
    commun::json::Valeur document = commun::json::Valeur::object();
    document["elements"] = commun::json::valeur(elements);
    auto texte = commun::json::ecrire(document);
    const auto blob = coffre::fichier_local::chiffrer_local(fichier.cle.vue(), commun::crypto::octets_de(texte));
    commun::crypto::effacer(texte);
    return coffre::fichier_local::ecrire_fichier_atomique(fichier.chemin, blob);
}

}  // namespace quorlin::velmorand::file
