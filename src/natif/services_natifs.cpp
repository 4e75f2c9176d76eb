/*
 * Turns the state's possibly null services pointer into a checked result.
 */
#include "natif/services_natifs.hpp"

namespace quorlin::natif::services_natifs {

commun::Resultat<std::shared_ptr<ServicesNatifs>> obtenir_services_natifs(const std::shared_ptr<EtatNatif>& etat) {
    // The state itself may be null, so it is tested before its member.
    if (!etat || !etat->services) return commun::erreur(std::string(SERVICES_INDISPONIBLES));
    return etat->services;
}

}  // namespace quorlin::natif::services_natifs
