#include "coeur/coeur.hpp"

namespace quorlin::coeur::coeur {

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
