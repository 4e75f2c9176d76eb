/*
 * Holds one process-wide set of functions, replaced and read as a whole, through which the core
 * reaches the switchboard link.
 */
#include "coeur/acces_standard.hpp"

#include "commun/base64.hpp"
#include "commun/crypto.hpp"
#include "commun/taches.hpp"

namespace quorlin::coeur::acces_standard {
namespace {

commun::taches::Installe<AccesStandard>& acces_installe() {
    // Never destroyed, so tasks still running while the process exits can read it.
    static auto* const instance = new commun::taches::Installe<AccesStandard>();
    return *instance;
}

}  // namespace

void definir_acces_standard(AccesStandard acces) { acces_installe().installer(std::move(acces)); }

AccesStandard acces_standard() { return acces_installe().lire(); }

std::optional<LienPoste> obtenir_lien_poste(coeur::Coeur& coeur) {
    const auto lien = acces_standard().lien;
    return lien ? lien(coeur) : std::nullopt;
}

std::string composer_autorisation(const coffre::comptes::CompteStandard& compte) {
    std::string paire = compte.utilisateur + ":" + compte.motDePasse;
    std::string valeur = "Basic " + commun::base64::encoder_base64(paire);
    // Wipes the clear-text pair; the returned header still carries the password, merely encoded.
    commun::crypto::effacer(paire);
    return valeur;
}

}  // namespace quorlin::coeur::acces_standard
