#pragma once
// The station's lines (establishments): read them, switch one on or off. Both go to the pairing
// service beside its pairing address, never to a relay named at pairing, with the switchboard
// account's Basic credentials alone.

#include "coeur/coeur.hpp"
#include "coffre/comptes.hpp"
#include "commun/http.hpp"
#include "commun/resultat.hpp"
#include "standard/appairage.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlin::standard::lignes_poste {

using appairage::LignePoste;

inline constexpr std::string_view INDISPONIBLE = "« Mes lignes » n'est pas disponible dans cette version.";
inline constexpr std::string_view NON_RELIE = "Ce poste n'est pas relié au standard du cabinet.";
inline constexpr std::string_view ILLISIBLE = "Réponse du standard illisible.";

struct RequeteLignes {
    std::string adresse;
    coffre::comptes::CompteStandard compte;
};

// The lines address ("…/postes/lignes" in place of "…/postes/appairage") and the account.
commun::Resultat<RequeteLignes> preparer_requete_lignes(coeur::coeur::Coeur& coeur);

// One exchange: the lines, or after switching `bascule` (establishment, active) the new lines.
commun::Resultat<std::vector<LignePoste>> interroger_lignes_poste(const RequeteLignes& requete,
                                                                  const commun::http::Client& client,
                                                                  std::optional<std::pair<std::string, bool>> bascule);

std::string message_statut_lignes(std::uint16_t statut);

// The page commands.
commun::Resultat<std::vector<LignePoste>> lignes_poste(const std::shared_ptr<coeur::coeur::Coeur>& coeur);
// A switch that succeeds re-reads the directory (the lines change what the station answers for).
commun::Resultat<std::vector<LignePoste>> basculer_ligne_poste(const std::shared_ptr<coeur::coeur::Coeur>& coeur,
                                                               std::string etablissement, bool active);

}  // namespace quorlin::standard::lignes_poste
