#pragma once
// The station account the switchboard tests pair with the fake switchboard, and that pairing.

#include "coffre/comptes.hpp"
#include "faux/standard.hpp"
#include "standard/client_standard.hpp"

#include <optional>

namespace quorlin::essais {

inline const coffre::comptes::CompteStandard COMPTE_POSTE{"127.0.0.1:5070", "p-201", "pw-poste"};

// Gives the fake switchboard the station account and points the switchboard client at it, with no
// occupant session or refusal left by an earlier test: the occupant tables are the process's.
inline void joindre_standard(faux::Standard& faux_standard,
                             const coffre::comptes::CompteStandard& compte = COMPTE_POSTE) {
    namespace cs = ::quorlin::standard::client_standard;
    faux_standard.ajouter_compte(compte.utilisateur, compte.motDePasse);
    cs::definir_configuration_standard({faux_standard.adresse_appairage(), faux_standard.fichier_ac()});
    cs::definir_jeton_occupant(compte.utilisateur, std::nullopt);
    (void)cs::prendre_refus_occupant(compte.utilisateur);
}

}  // namespace quorlin::essais
