#pragma once
// A real-page test whose station is paired with the fake switchboard: the fake started, the
// station's switchboard account (p-201) known to it and stored in the vault, no occupant session
// left over from another test. The test gives the fake its office data, then mounts the page.

#include "coeur/page_reelle.hpp"
#include "coffre/comptes.hpp"
#include "faux/standard.hpp"
#include "standard/client_standard.hpp"

#include <memory>
#include <optional>

namespace quorlin::coeur::essai {

struct PageStandard : PageReelle {
    using Json = faux::Standard::Json;
    std::optional<faux::Standard> standard;
    std::shared_ptr<faux::CoffreMemoire> coffre = std::make_shared<faux::CoffreMemoire>();
    const coffre::comptes::CompteStandard compte{"127.0.0.1:5070", "p-201", "pw-poste"};

    void relier() {
        standard.emplace();
        standard::client_standard::definir_configuration_standard({standard->adresse_appairage(), standard->fichier_ac()});
        standard::client_standard::definir_jeton_occupant(compte.utilisateur, std::nullopt);
        (void)standard::client_standard::prendre_refus_occupant(compte.utilisateur);
        standard->ajouter_compte(compte.utilisateur, compte.motDePasse);
        ASSERT_TRUE(coffre::comptes::ecrire_compte_standard(*coffre, compte));
    }
};

}  // namespace quorlin::coeur::essai
