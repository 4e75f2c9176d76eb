#include "velmorand/televersement.hpp"

#include "coffre/fichier_local.hpp"
#include "commun/json.hpp"

namespace quorlin::velmorand::televersement {

std::optional<std::string> enregistrer_file_televersements(const coeur::coeur::FichierChiffre& fichier,
                                                           const std::vector<coeur::coeur::Televersement>& file) {
    const auto texte = commun::json::ecrire(file);
    const auto blob = coffre::fichier_local::chiffrer_local(fichier.cle.vue(), commun::crypto::octets_de(texte));
    auto ecrit = coffre::fichier_local::ecrire_fichier_atomique(fichier.chemin, blob);
    if (!ecrit) return std::move(ecrit).erreur();
    return std::nullopt;
}

}  // namespace quorlin::velmorand::televersement
