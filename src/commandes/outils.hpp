#pragma once
// What every command body of this folder begins and ends with: the core, and the page's answer
// to an operation that answers nothing or a refusal.

#include "cadre/aiguillage.hpp"
#include "cadre/application.hpp"
#include "commun/json.hpp"
#include "commun/resultat.hpp"

#include <memory>
#include <string>
#include <type_traits>

namespace quorlin::commandes::outils {

// The core, or the refusal of a command that arrives before set-up has built it.
inline commun::Resultat<std::shared_ptr<coeur::coeur::Coeur>> le_coeur(cadre::aiguillage::ContexteCommande& contexte) {
    if (!contexte.application.coeur) return commun::erreur(std::string(cadre::aiguillage::INDISPONIBLE));
    return contexte.application.coeur;
}

// Runs `corps` on the personal space's state, or refuses a command that arrives before set-up
// made it. The command holds its own share: a long poll may still be running while the program
// exits.
template <class F>
cadre::aiguillage::ResultatCommande avec_espace_perso(cadre::aiguillage::ContexteCommande& contexte, F&& corps) {
    const std::shared_ptr<e2e::etat::EtatE2e> etat = contexte.application.e2e;
    if (!etat) return commun::erreur(std::string(cadre::aiguillage::INDISPONIBLE));
    return corps(*etat);
}

// The result as the page reads it, or the refusal as it is.
template <class T>
cadre::aiguillage::ResultatCommande valeur_ou_refus(commun::Resultat<T> resultat) {
    if (!resultat) return commun::erreur(std::move(resultat).erreur());
    if constexpr (std::is_same_v<T, commun::json::Valeur>)
        return std::move(resultat).valeur();
    else
        return commun::json::valeur(*resultat);
}

// Null, or the refusal as it is.
inline cadre::aiguillage::ResultatCommande nul_ou_refus(commun::Resultat<void> fait) {
    if (!fait) return commun::erreur(std::move(fait).erreur());
    return commun::json::Valeur(nullptr);
}

}  // namespace quorlin::commandes::outils
