#pragma once
// Pairing the station with the office's switchboard from one code: the code sent to the maker's
// pairing service, the whole configuration it answers checked first, then installed (account,
// call encryption, station record, relay origin, directory). A failed pairing leaves the station
// exactly as it was.
//
// Also the pieces the station's lines reuse: the pairing client, the pairing address and the
// line record.

#include "coeur/coeur.hpp"
#include "coffre/enregistrements.hpp"
#include "commun/http.hpp"
#include "commun/json.hpp"
#include "commun/resultat.hpp"
#include "standard/modeles/annuaire.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace quorlin::standard::appairage {

using commun::json::champ;
using commun::json::Valeur;
using coffre::enregistrements::FichePoste;

inline constexpr std::string_view PAS_UN_CODE = "Ce n'est pas un code d'appairage (par exemple NOX-A73B-K9QX).";
inline constexpr std::string_view CODE_INVALIDE = "Code invalide ou expiré. Demandez un nouveau code au cabinet.";
inline constexpr std::string_view SERVICE_MUET = "Le service d'appairage ne répond pas. Réessayez dans un instant.";
inline constexpr std::string_view TROP_D_ESSAIS = "Trop d'essais depuis ce réseau. Réessayez dans un quart d'heure.";
inline constexpr std::string_view RELAIS_ETRANGER =
    "Le service d'appairage est introuvable à cette adresse : ce n'est pas votre code. Prévenez le cabinet "
    "(relais /postes du standard).";
inline constexpr std::string_view REPONSE_ILLISIBLE = "Réponse du service illisible.";
inline constexpr std::string_view RELAIS_VELMORAND_ILLISIBLE =
    "Le code Velmorand reçu est illisible : appairez Velmorand dans Réglages › Velmorand.";
inline constexpr std::string_view VERSION_ANCIENNE =
    "Cette version de l'application est trop ancienne : mettez-la à jour.";

// One line (establishment) of the station.
struct LignePoste {
    std::string etablissement;
    std::string agence;
    std::string cabinet;
    bool active = false;
    bool operator==(const LignePoste&) const = default;
};
inline constexpr auto champs(const LignePoste*) {
    using R = LignePoste;
    return std::tuple{champ("etablissement", &R::etablissement).requis(), champ("agence", &R::agence),
                      champ("cabinet", &R::cabinet), champ("active", &R::active).requis()};
}
inline constexpr commun::json::OptionsRecord options_record(const LignePoste*) {
    return {.nom = "LignePoste", .manquants_par_defaut = true};
}

// What the pairing service gives for the office service's own pairing.
struct RelaisVelmorand {
    std::string domaine;
    std::string code;
    std::optional<std::string> cabinet;
};
inline constexpr auto champs(const RelaisVelmorand*) {
    using R = RelaisVelmorand;
    return std::tuple{champ("domaine", &R::domaine).requis(), champ("code", &R::code).requis(),
                      champ("cabinet", &R::cabinet)};
}
inline constexpr commun::json::OptionsRecord options_record(const RelaisVelmorand*) {
    return {.nom = "RelaisVelmorand", .manquants_par_defaut = true};
}

// The pairing service's answer. Members it may add are ignored: the station's relay is the
// pairing service's own origin (client_standard::obtenir_lien_poste).
struct ConfigurationRecue {
    std::uint32_t version = 0;
    std::string serveur;
    std::string identifiant;
    std::string motDePasse;
    std::string cabinet;
    std::string libelle;
    std::vector<std::string> agences;
    std::vector<std::string> cabinets;
    std::string nomTransfert;
    std::optional<bool> transfertsSeulement;
    std::optional<Valeur> annuaire;
    std::optional<Valeur> chiffrement;
    bool mobile = false;
    std::optional<Valeur> reseau;
    std::vector<LignePoste> lignes;
    std::optional<RelaisVelmorand> velmorand;
};
inline constexpr auto champs(const ConfigurationRecue*) {
    using R = ConfigurationRecue;
    return std::tuple{champ("version", &R::version).requis(),
                      champ("serveur", &R::serveur).requis(),
                      champ("identifiant", &R::identifiant).requis(),
                      champ("motDePasse", &R::motDePasse).requis(),
                      champ("cabinet", &R::cabinet),
                      champ("libelle", &R::libelle),
                      champ("agences", &R::agences),
                      champ("cabinets", &R::cabinets),
                      champ("nomTransfert", &R::nomTransfert),
                      champ("transfertsSeulement", &R::transfertsSeulement),
                      champ("annuaire", &R::annuaire),
                      champ("chiffrement", &R::chiffrement),
                      champ("mobile", &R::mobile),
                      champ("reseau", &R::reseau),
                      champ("lignes", &R::lignes),
                      champ("velmorand", &R::velmorand)};
}
inline constexpr commun::json::OptionsRecord options_record(const ConfigurationRecue*) {
    return {.nom = "ConfigurationRecue", .manquants_par_defaut = true};
}

struct ResultatVelmorand {
    bool appaire = false;
    std::optional<std::string> cabinet;
    std::optional<std::string> erreur;
    bool operator==(const ResultatVelmorand&) const = default;
};
inline constexpr auto champs(const ResultatVelmorand*) {
    using R = ResultatVelmorand;
    return std::tuple{champ("appaire", &R::appaire), champ("cabinet", &R::cabinet), champ("erreur", &R::erreur)};
}
inline constexpr commun::json::OptionsRecord options_record(const ResultatVelmorand*) {
    return {.nom = "ResultatVelmorand"};
}

// The answer of `appairer_poste` to the page.
struct ReponseAppairage {
    std::string cabinet;
    std::string libelle;
    std::vector<std::string> agences;
    bool standard = false;
    std::optional<ResultatVelmorand> velmorand;
    std::vector<LignePoste> lignes;
    bool operator==(const ReponseAppairage&) const = default;
};
inline constexpr auto champs(const ReponseAppairage*) {
    using R = ReponseAppairage;
    return std::tuple{champ("cabinet", &R::cabinet),     champ("libelle", &R::libelle),
                      champ("agences", &R::agences),     champ("standard", &R::standard),
                      champ("velmorand", &R::velmorand), champ("lignes", &R::lignes)};
}
inline constexpr commun::json::OptionsRecord options_record(const ReponseAppairage*) {
    return {.nom = "ReponseAppairage"};
}

// "NOX-A73B-K9QX" or "A73BK9QX" from what the user typed (spaces and dashes dropped, letters in
// upper case, I and L read as 1 and O as 0 in the 8 code characters); none for anything else.
std::optional<std::string> normaliser_code_appairage(std::string_view texte);
// An office-service code as that service reads it: its ASCII letters and digits in upper case
// (I, L and O stay letters), everything else dropped; none unless exactly 8 remain.
std::optional<std::string> normaliser_code_velmorand(std::string_view texte);

// The station's name as sent: words joined by single spaces, no control character, at most 60
// characters; none when nothing is left.
std::optional<std::string> nettoyer_nom_poste(std::string_view texte);

// A new client for the pairing service: 10 s for the whole request, 10 s to connect, no
// redirection, https only, replies capped.
std::shared_ptr<commun::http::Client> creer_client_appairage();

// The text for a status of the pairing service.
std::string message_statut_appairage(std::uint16_t statut);
// The two refusals after which an 8-character code is tried as an office-service code.
bool est_refus_code_appairage(std::string_view texte);

// Writes poste-standard.json (pretty JSON, the seven members in order).
commun::Resultat<void> ecrire_fiche_poste(const std::filesystem::path& chemin, const FichePoste& fiche);

// The directory received at pairing is applied and saved by the directory module, which
// installs itself here; until then the pairing asks for a re-read instead.
using InstallationAnnuaire =
    std::function<void(const std::shared_ptr<coeur::coeur::Coeur>&, standard::modeles::annuaire::AnnuairePostes)>;
void definir_installation_annuaire(InstallationAnnuaire installation);

// The page command: pairs the station with the code, under the optional name.
commun::Resultat<ReponseAppairage> appairer_poste(const std::shared_ptr<coeur::coeur::Coeur>& coeur, std::string_view code,
                                                  std::optional<std::string_view> nom);

}  // namespace quorlin::standard::appairage
