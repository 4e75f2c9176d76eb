#pragma once
// The records earlier runs left behind, read back when the core is built: the adopted
// call-encryption blocks (chiffrement-standard.json), the office-service pairing (vault entry
// velmorand-poste), the station record (poste-standard.json) and the cached directory
// (annuaire-standard.json).
//
// Every reader is total: a text it refuses gives the record's absent form, and the core starts
// without it. A text is refused as a whole for any fault: not exactly one JSON document with only
// white space around it (a byte-order mark, a second value), a key given twice, a value of the
// wrong kind, a number that is not a whole number from 0 to 4294967295, a required member missing,
// an unknown recording policy. Keys a record does not know are skipped with their value; each
// record may also be stored as an array of its values in declaration order.

#include "commun/json.hpp"
#include "standard/modeles/annuaire.hpp"
#include "standard/modeles/chiffre.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace quorlin::coffre::enregistrements {

using commun::json::champ;

// The station's own record from the switchboard, kept in poste-standard.json.
struct FichePoste {
    std::string cabinet;
    std::string libelle;
    std::string nomTransfert;
    std::vector<std::string> agences;
    std::vector<std::string> cabinets;
    std::optional<bool> transfertsSeulement;
    bool mobile = false;
    bool operator==(const FichePoste&) const = default;
};
inline constexpr auto champs(const FichePoste*) {
    using R = FichePoste;
    return std::tuple{champ("cabinet", &R::cabinet),         champ("libelle", &R::libelle),
                      champ("nomTransfert", &R::nomTransfert), champ("agences", &R::agences),
                      champ("cabinets", &R::cabinets),       champ("transfertsSeulement", &R::transfertsSeulement),
                      champ("mobile", &R::mobile)};
}
inline constexpr commun::json::OptionsRecord options_record(const FichePoste*) {
    return standard::modeles::annuaire::options_annuaire("FichePoste");
}

// The station's pairing with the office-management service, the value of the vault entry
// velmorand-poste (compact JSON, absent display texts written as null).
struct Appairage {
    std::string origine;      // scheme and host of the office service, optional port, no "/"
    std::string identifiant;  // the station's id there
    std::string cle;          // the station's signing key
    std::optional<std::string> cabinet;
    std::optional<std::string> poste;
    std::optional<std::string> collaborateur;
    bool operator==(const Appairage&) const = default;
};
inline constexpr auto champs(const Appairage*) {
    using R = Appairage;
    return std::tuple{champ("origine", &R::origine).requis(),
                      champ("identifiant", &R::identifiant).requis(),
                      champ("cle", &R::cle).requis(),
                      champ("cabinet", &R::cabinet),
                      champ("poste", &R::poste),
                      champ("collaborateur", &R::collaborateur)};
}
// The array form must carry all six values: the display texts may be left out of an object only.
inline constexpr commun::json::OptionsRecord options_record(const Appairage*) {
    return {.nom = "Appairage", .tableau = commun::json::FormeTableau::complete};
}

// chiffrement-standard.json: a JSON array of blocks, in stored order; empty when refused.
std::vector<standard::modeles::chiffre::BlocChiffrement> lire_blocs_chiffrement(std::string_view texte);

// The value of the vault entry velmorand-poste; none when refused.
std::optional<Appairage> lire_appairage(std::string_view texte);

// poste-standard.json; none when refused, and for the text null.
std::optional<FichePoste> lire_fiche_poste(std::string_view texte);

// annuaire-standard.json; when refused, the record with every member missing (empty version, no
// etag, no directory, schema 0), which is also what a missing file gives.
standard::modeles::annuaire::AnnuaireGarde lire_annuaire_garde(std::string_view texte);

// Writes annuaire-standard.json (pretty JSON, absent members as null).
commun::Resultat<void> ecrire_annuaire_garde(const std::filesystem::path& chemin,
                                             const standard::modeles::annuaire::AnnuaireGarde& garde);

}  // namespace quorlin::coffre::enregistrements
