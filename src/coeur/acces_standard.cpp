#include "coeur/acces_standard.hpp"

#include "commun/base64.hpp"
#include "commun/crypto.hpp"

#include <mutex>

namespace quorlin::coeur::acces_standard {
namespace {

// Never destroyed: detached tasks may still call through it while the process exits.
struct AccesInstalle {
    std::mutex verrou;
    AccesStandard acces;
};

AccesInstalle& acces_installe() {
    static AccesInstalle* const instance = new AccesInstalle();
    return *instance;
}

}  // namespace

void definir_acces_standard(AccesStandard acces) {
    std::lock_guard verrou(acces_installe().verrou);
    acces_installe().acces = std::move(acces);
}

AccesStandard acces_standard() {
    std::lock_guard verrou(acces_installe().verrou);
    return acces_installe().acces;
}

std::optional<LienPoste> obtenir_lien_poste(coeur::Coeur& coeur) {
    const auto lien = acces_standard().lien;
    return lien ? lien(coeur) : std::nullopt;
}

std::string composer_autorisation(const coffre::comptes::CompteStandard& compte) {
    std::string paire = compte.utilisateur + ":" + compte.motDePasse;
    std::string valeur = "Basic " + commun::base64::encoder_base64(paire);
    commun::crypto::effacer(paire);
    return valeur;
}

}  // namespace quorlin::coeur::acces_standard
