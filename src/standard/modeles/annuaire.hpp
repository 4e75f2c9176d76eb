#pragma once
// The office directory the switchboard gives the station: its offices with their stations,
// members, assistant target and recording policy, the station's outgoing lines, the office's
// contacts, warnings, the STUN server and the call-encryption block; the copy kept in
// annuaire-standard.json; and the recording policy with its text form.
//
// The records are read from the relay's reply by a lenient reader of our own (lire_annuaire_
// postes), which cleans every text and skips what it cannot use, and from the cache file by the
// strict record reader (coffre/enregistrements.hpp).

#include "commun/json.hpp"
#include "commun/resultat.hpp"
#include "standard/modeles/chiffre.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace quorlin::standard::modeles::annuaire {

using commun::json::champ;

// The call-recording policy of an office, and the user's own choice in the settings. Its text
// form is the JSON machinery's for enumerations: written as "toujours", "jamais" or "demande"
// (json::valeur), read from that string or from a one-key object whose value is null
// (json::lire_valeur), matched exactly by json::identifier_variante.
enum class PolitiqueEnregistrement { Toujours, Jamais, Demande };

inline constexpr auto noms(const PolitiqueEnregistrement*) {
    return std::array<std::string_view, 3>{"toujours", "jamais", "demande"};
}

// Every record below reads back from annuaire-standard.json in either shape (an object, or an
// array of the values in declaration order), skips keys it does not know, and gives a missing
// member the empty value of its kind.
inline constexpr commun::json::OptionsRecord options_annuaire(std::string_view nom) {
    return {.nom = nom,
            .tableau = commun::json::FormeTableau::acceptee,
            .manquants_par_defaut = true};
}

struct PosteAnnuaire {
    std::string nom;
    std::string cible;
    std::vector<std::string> agences;
    bool transfertsSeulement = false;
    bool joignable = false;
    std::vector<std::string> conseillers;
    bool operator==(const PosteAnnuaire&) const = default;
};
inline constexpr auto champs(const PosteAnnuaire*) {
    using R = PosteAnnuaire;
    return std::tuple{champ("nom", &R::nom),
                      champ("cible", &R::cible),
                      champ("agences", &R::agences),
                      champ("transfertsSeulement", &R::transfertsSeulement),
                      champ("joignable", &R::joignable),
                      champ("conseillers", &R::conseillers)};
}
inline constexpr commun::json::OptionsRecord options_record(const PosteAnnuaire*) {
    return options_annuaire("PosteAnnuaire");
}

struct MembreAnnuaire {
    std::string id;
    std::string nom;
    std::optional<std::string> poste;
    bool joignable = false;
    bool operator==(const MembreAnnuaire&) const = default;
};
inline constexpr auto champs(const MembreAnnuaire*) {
    using R = MembreAnnuaire;
    return std::tuple{champ("id", &R::id),
                      champ("nom", &R::nom),
                      champ("poste", &R::poste),
                      champ("joignable", &R::joignable)};
}
inline constexpr commun::json::OptionsRecord options_record(const MembreAnnuaire*) {
    return options_annuaire("MembreAnnuaire");
}

struct CabinetAnnuaire {
    std::string cabinet;
    std::optional<std::string> organisation;
    std::vector<PosteAnnuaire> postes;
    std::optional<std::string> nox;
    std::optional<PolitiqueEnregistrement> enregistrement;
    std::vector<MembreAnnuaire> membres;
    bool operator==(const CabinetAnnuaire&) const = default;
};
inline constexpr auto champs(const CabinetAnnuaire*) {
    using R = CabinetAnnuaire;
    return std::tuple{champ("cabinet", &R::cabinet),
                      champ("organisation", &R::organisation),
                      champ("postes", &R::postes),
                      champ("nox", &R::nox),
                      champ("enregistrement", &R::enregistrement),
                      champ("membres", &R::membres)};
}
inline constexpr commun::json::OptionsRecord options_record(const CabinetAnnuaire*) {
    return options_annuaire("CabinetAnnuaire");
}

struct LigneSortante {
    std::string etablissement;
    std::string agence;
    std::string cabinet;
    std::optional<std::string> numeroPresente;
    bool disponible = false;
    std::optional<std::string> urgencePresente;
    std::optional<std::string> adresseUrgence;
    bool cabinetPresente = false;
    bool operator==(const LigneSortante&) const = default;
};
inline constexpr auto champs(const LigneSortante*) {
    using R = LigneSortante;
    return std::tuple{champ("etablissement", &R::etablissement),
                      champ("agence", &R::agence),
                      champ("cabinet", &R::cabinet),
                      champ("numeroPresente", &R::numeroPresente),
                      champ("disponible", &R::disponible),
                      champ("urgencePresente", &R::urgencePresente),
                      champ("adresseUrgence", &R::adresseUrgence),
                      champ("cabinetPresente", &R::cabinetPresente)};
}
inline constexpr commun::json::OptionsRecord options_record(const LigneSortante*) {
    return options_annuaire("LigneSortante");
}

struct SortiePoste {
    std::optional<std::string> parDefaut;
    std::vector<LigneSortante> lignes;
    std::optional<bool> actifs;
    std::optional<std::uint32_t> simultanesMax;
    bool operator==(const SortiePoste&) const = default;
};
inline constexpr auto champs(const SortiePoste*) {
    using R = SortiePoste;
    return std::tuple{champ("parDefaut", &R::parDefaut),
                      champ("lignes", &R::lignes),
                      champ("actifs", &R::actifs),
                      champ("simultanesMax", &R::simultanesMax)};
}
inline constexpr commun::json::OptionsRecord options_record(const SortiePoste*) {
    return options_annuaire("SortiePoste");
}

struct NumeroContact {
    std::string libelle;
    std::string numero;
    bool operator==(const NumeroContact&) const = default;
};
inline constexpr auto champs(const NumeroContact*) {
    using R = NumeroContact;
    return std::tuple{champ("libelle", &R::libelle),
                      champ("numero", &R::numero)};
}
inline constexpr commun::json::OptionsRecord options_record(const NumeroContact*) {
    return options_annuaire("NumeroContact");
}

struct ContactAnnuaire {
    std::string nom;
    std::optional<std::string> fonction;
    std::vector<NumeroContact> numeros;
    std::vector<std::string> agences;
    std::string cabinet;
    std::optional<std::string> cible;
    bool operator==(const ContactAnnuaire&) const = default;
};
inline constexpr auto champs(const ContactAnnuaire*) {
    using R = ContactAnnuaire;
    return std::tuple{champ("nom", &R::nom),
                      champ("fonction", &R::fonction),
                      champ("numeros", &R::numeros),
                      champ("agences", &R::agences),
                      champ("cabinet", &R::cabinet),
                      champ("cible", &R::cible)};
}
inline constexpr commun::json::OptionsRecord options_record(const ContactAnnuaire*) {
    return options_annuaire("ContactAnnuaire");
}

struct AnnuairePostes {
    std::string version;
    std::vector<CabinetAnnuaire> cabinets;
    SortiePoste sortie;
    std::vector<std::string> avertissements;
    std::vector<ContactAnnuaire> contacts;
    std::optional<std::string> stun;
    std::optional<standard::modeles::chiffre::BlocChiffrement> chiffrement;
    bool operator==(const AnnuairePostes&) const = default;
};
inline constexpr auto champs(const AnnuairePostes*) {
    using R = AnnuairePostes;
    return std::tuple{champ("version", &R::version),
                      champ("cabinets", &R::cabinets),
                      champ("sortie", &R::sortie),
                      champ("avertissements", &R::avertissements),
                      champ("contacts", &R::contacts),
                      champ("stun", &R::stun),
                      champ("chiffrement", &R::chiffrement)};
}
inline constexpr commun::json::OptionsRecord options_record(const AnnuairePostes*) {
    return options_annuaire("AnnuairePostes");
}

// The content of annuaire-standard.json and the copy the core holds.
struct AnnuaireGarde {
    std::string version;
    std::optional<std::string> etag;
    std::optional<AnnuairePostes> annuaire;
    // The file's form: 2 for what this program writes.
    std::uint32_t schema = 0;
    bool operator==(const AnnuaireGarde&) const = default;
};
inline constexpr auto champs(const AnnuaireGarde*) {
    using R = AnnuaireGarde;
    return std::tuple{champ("version", &R::version),
                      champ("etag", &R::etag),
                      champ("annuaire", &R::annuaire),
                      champ("schema", &R::schema)};
}
inline constexpr commun::json::OptionsRecord options_record(const AnnuaireGarde*) {
    return options_annuaire("AnnuaireGarde");
}

// The form the program writes into annuaire-standard.json.
inline constexpr std::uint32_t SCHEMA_ANNUAIRE = 2;

// Reads the relay's directory; none when the value is not an object. Whatever else cannot be
// used is left at its default or skipped, and the rest is kept.
std::optional<AnnuairePostes> lire_annuaire_postes(const commun::json::Valeur& valeur);

// The STUN address under "reseau" then "stun", trimmed, when chiffre::adresse_stun_valide
// accepts it.
std::optional<std::string> lire_stun_configuration(const commun::json::Valeur& valeur);

// 1 to 128 bytes, each an ASCII letter, digit, ".", "_" or "-": the only ids the station puts
// into addresses and requests.
bool est_identifiant_annuaire(std::string_view texte);

// The first candidate key holding a JSON string decides: its words joined by single spaces,
// control characters dropped, cut to 120 characters; none when that leaves nothing.
std::optional<std::string> lire_texte_annuaire(const commun::json::Valeur& valeur,
                                               std::initializer_list<std::string_view> cles);

// A JSON string read as a text, or an object whose text is under "nom", "agence" or "libelle".
std::optional<std::string> lire_libelle_annuaire(const commun::json::Valeur& valeur);

// The labels of an array, at most the first 20; anything but an array gives none.
std::vector<std::string> lire_libelles_annuaire(const commun::json::Valeur& valeur);

}  // namespace quorlin::standard::modeles::annuaire
