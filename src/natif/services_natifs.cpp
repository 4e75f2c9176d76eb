#include "natif/services_natifs.hpp"

#include "cadre/application.hpp"

namespace quorlin::natif::services_natifs {

commun::Resultat<std::shared_ptr<ServicesNatifs>> obtenir_services_natifs(cadre::application::Application& application) {
    if (!application.natif || !application.natif->services)
        return commun::erreur(std::string(SERVICES_INDISPONIBLES));
    return application.natif->services;
}

}  // namespace quorlin::natif::services_natifs
