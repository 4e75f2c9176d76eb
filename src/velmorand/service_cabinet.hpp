#pragma once
// The office service as the core and the switchboard link reach it (coeur/cabinet.hpp): its HTTP
// clients, the contact lookup, caller identification with the office's key and the station's
// pairing. Set-up hands one to the core it builds.

#include "coeur/cabinet.hpp"

namespace quorlin::velmorand::service_cabinet {

class ServiceVelmorand final : public coeur::cabinet::ServiceCabinet {
public:
    std::shared_ptr<commun::http::Client> client_appairage() override;
    commun::Resultat<std::shared_ptr<commun::http::Client>> client_general() override;
    commun::Resultat<coeur::cabinet::ContactBrut> demander_contact(const coeur::coeur::ClientVelmorand& acces,
                                                                   std::string_view numero,
                                                                   std::optional<std::chrono::milliseconds> delai) override;
    commun::Resultat<std::optional<coeur::appel::ClientAppelant>> identifier_appelant(
        coeur::coeur::Coeur& coeur, const commun::http::Client& client, std::string_view adresse,
        std::string_view numero, std::string_view cle) override;
    commun::Resultat<void> appairer(const std::shared_ptr<coeur::coeur::Coeur>& coeur, std::string_view domaine,
                                    std::string_view code) override;
    std::string adresse_publique() override;
};

}  // namespace quorlin::velmorand::service_cabinet
