#include "coeur/coeur.hpp"

#include "coffre/fichier_local.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace quorlin::coeur::coeur {

std::optional<std::string> ouvrir_fichier_chiffre(const FichierChiffre& fichier) {
    std::ifstream flux(fichier.chemin, std::ios::binary);
    if (!flux) return std::nullopt;
    std::vector<std::uint8_t> blob{std::istreambuf_iterator<char>(flux), std::istreambuf_iterator<char>()};
    if (flux.bad()) return std::nullopt;
    auto clair = coffre::fichier_local::dechiffrer_local(
        fichier.cle.vue(), blob);
    if (!clair) {
        mettre_de_cote(fichier);
        return std::nullopt;
    }
    return std::string(clair->begin(), clair->end());
}

void mettre_de_cote(const FichierChiffre& fichier) {
    auto cible = fichier.chemin;
    cible.replace_extension("illisible");
    std::error_code ignore;
    std::filesystem::rename(fichier.chemin, cible, ignore);
}

void ajouter_effacement(Coeur& coeur, Effacement effacement) {
    auto partage = std::make_shared<const Effacement>(std::move(effacement));
    std::lock_guard verrou(coeur.effacements.verrou);
    coeur.effacements.valeur.push_back(std::move(partage));
}

commun::Resultat<void> executer_effacements(Coeur& coeur) {
    // A copy, so that the hooks run without the lock and one may register another meanwhile.
    std::vector<std::shared_ptr<const Effacement>> copie;
    {
        std::lock_guard verrou(coeur.effacements.verrou);
        copie = coeur.effacements.valeur;
    }
    for (const auto& effacement : copie) {
        auto resultat = (*effacement)();
        if (!resultat) return resultat;
    }
    return {};
}

}  // namespace quorlin::coeur::coeur
