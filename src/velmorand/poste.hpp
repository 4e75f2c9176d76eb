#pragma once
// The station's pairing with the office service (a one-time 8-character code exchanged for the
// station's identifier and signing key, kept in the vault entry velmorand-poste) and the
// station's state as the service sees it (active, recordings accepted, reachable).

#include "coeur/coeur.hpp"
#include "commun/json.hpp"
#include "commun/resultat.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace quorlin::velmorand::poste {

using commun::json::champ;
using commun::json::Valeur;

inline constexpr std::string_view CODE_INVALIDE = "Le code d'appairage a 8 caractères (ex. K7QM-3XHD).";
inline constexpr std::string_view TROP_D_ESSAIS = "Trop d'essais : patientez une minute.";
inline constexpr std::string_view CODE_INCONNU =
    "Code inconnu, expiré ou déjà utilisé. Générez-en un nouveau dans Velmorand.";
inline constexpr std::string_view REPONSE_ILLISIBLE = "réponse d'appairage illisible";
// The office service's public address, for a code the switchboard does not know: the built-in
// one until replaced (tests point it at their fake service).
std::string adresse_publique();
void definir_adresse_publique(std::string adresse);

// The service's answer to the pairing.
struct ReponseAppairage {
    std::string identifiant;
    std::string cle;
    std::optional<Valeur> cabinet;
    std::optional<Valeur> poste;
    std::optional<Valeur> collaborateur;
};
inline constexpr auto champs(const ReponseAppairage*) {
    using R = ReponseAppairage;
    return std::tuple{champ("identifiant", &R::identifiant).requis(), champ("cle", &R::cle).requis(),
                      champ("cabinet", &R::cabinet), champ("poste", &R::poste),
                      champ("collaborateur", &R::collaborateur)};
}
inline constexpr commun::json::OptionsRecord options_record(const ReponseAppairage*) {
    return {.nom = "ReponseAppairage"};
}

struct EtatEnregistrementPoste {
    bool accepte = false;
    std::optional<bool> supprimerApres;
    std::optional<std::uint64_t> morceauMax;
    std::optional<std::uint64_t> tailleMax;
};
inline constexpr auto champs(const EtatEnregistrementPoste*) {
    using R = EtatEnregistrementPoste;
    return std::tuple{champ("accepte", &R::accepte).manquant(false), champ("supprimerApres", &R::supprimerApres),
                      champ("morceauMax", &R::morceauMax), champ("tailleMax", &R::tailleMax)};
}
inline constexpr commun::json::OptionsRecord options_record(const EtatEnregistrementPoste*) {
    return {.nom = "EtatEnregistrementPoste"};
}

// The service's view of the station (GET "/etat").
struct EtatPoste {
    bool actif = false;
    std::optional<EtatEnregistrementPoste> enregistrement;
    std::optional<bool> afficherNomAppelant;
    std::optional<bool> ouvrirFiche;
    std::optional<Valeur> poste;
};
inline constexpr auto champs(const EtatPoste*) {
    using R = EtatPoste;
    return std::tuple{champ("actif", &R::actif).manquant(false), champ("enregistrement", &R::enregistrement),
                      champ("afficherNomAppelant", &R::afficherNomAppelant), champ("ouvrirFiche", &R::ouvrirFiche),
                      champ("poste", &R::poste)};
}
inline constexpr commun::json::OptionsRecord options_record(const EtatPoste*) { return {.nom = "EtatPoste"}; }

// The request body of the pairing, keys in byte order.
std::string corps_appairage(std::string_view code);

// Pairs the station with the office service at `domaine` with `code`: the address checked, the
// code normalised as every office code is (`normaliser_code_velmorand`), the unsigned POST
// "/appairage", the pairing stored in the vault and put in force, then the station's state
// refreshed. Answers only once that refresh has ended; a failure before the vault write leaves
// the previous pairing in force.
commun::Resultat<void> appairer_velmorand(const std::shared_ptr<coeur::coeur::Coeur>& coeur, std::string_view domaine,
                                          std::string_view code);

// Asks the service for the station's state and applies it (`actif`, `enregistrementAccepte`,
// `enLigne`), then publishes. One refresh runs at a time: a caller arriving while one runs has
// it run once more and waits for that run, so overlapping callers share one request.
void actualiser_etat_poste(const std::shared_ptr<coeur::coeur::Coeur>& coeur);

}  // namespace quorlin::velmorand::poste
