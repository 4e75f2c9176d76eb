#pragma once
// The office the fake office service plays: its stations and their signing keys, pairing codes,
// the answers it gives to events and to the station-state request, and what it keeps (events,
// uploads with their bytes, notes). Every station request is checked first: the station must be
// known, its time within five minutes of the fake's, and its signature the HMAC-SHA-256 the fake
// computes itself with OpenSSL; anything else is refused with 401. Endpoints are registered per
// file with `ajouter_point_poste`; the incidents, the journal and the generic commands are those
// of the fake switchboard's office (standard::Bureau).

#include "../standard_faux/bureau.hpp"

#include <chrono>
#include <map>
#include <string>

namespace quorlin::faux::velmorand {

using standard::Json;

inline constexpr std::string_view BASE = "/api/webhooks/telephonie/poste/v1";

struct Televersement {
    std::string idAppel;
    std::string empreinte;
    std::uint64_t taille = 0;
    std::string octets;
    bool termine = false;
};

struct Cabinet {
    // Every field is guarded by the office's lock (standard::Bureau::verrou).
    std::map<std::string, std::string> postes;   // identifiant -> clé
    std::map<std::string, Json> appairages;      // code -> {statut, corps}
    Json etat = Json{{"actif", true},
                     {"enregistrement",
                      {{"accepte", true}, {"supprimerApres", true}, {"morceauMax", nullptr}, {"tailleMax", 62'914'560}}},
                     {"afficherNomAppelant", true},
                     {"ouvrirFiche", false},
                     {"poste", {{"libelle", "Accueil"}}}};
    std::map<std::string, Json> reponses;        // event type -> answer
    Json evenements = Json::array();             // accepted events, in order of arrival
    std::uint64_t doublons = 0;                  // events received again (same idEvenement)
    Json notes = Json::array();
    std::map<std::string, Televersement> televersements;  // upload id -> upload
    std::optional<std::uint64_t> couper_a;       // drop the connection once that many bytes are held
    int coupures = 0;                            // further chunk requests dropped after that
    std::chrono::milliseconds retard{0};         // the next event's answer comes that late
    std::optional<std::uint64_t> morceau_max;
    Json terminer = Json{{"supprimerLocal", true}};
    std::uint64_t refus_signature = 0;

    // The caller-identification API, reached with the office's API key as a bearer token.
    std::optional<std::string> cle_api;           // none: every key is refused
    std::map<std::string, Json> identifications;  // number (decoded) -> the lookup's reply
    std::map<std::string, Json> api;              // "/recherche", "/fil", "/membres" -> {statut, corps}
    // The station API's cards and contacts: {statut, corps}, whatever the query.
    Json fiche = Json{{"statut", 404}, {"corps", {{"error", "aucune fiche"}}}};
    Json contact = Json{{"statut", 200}, {"corps", {{"statut", "INCONNU"}}}};
};

// Answers a command of the office service; none when the command is not its own.
std::optional<Json> commander(standard::Bureau& bureau, Cabinet& cabinet, const Json& commande);

// An endpoint of the station API, reached only with a valid signature: the request and the
// station that signed it.
using PointPoste = std::function<ReponseScriptee(Cabinet&, const RequeteRecue&, const std::string& poste)>;
void ajouter_point_poste(ServeurHttps& serveur, standard::Bureau& bureau, Cabinet& cabinet, std::string methode,
                         std::string chemin, PointPoste point);
// The same for a path with a variable segment: handed every request whose path starts with
// `prefixe`.
void ajouter_prefixe_poste(ServeurHttps& serveur, standard::Bureau& bureau, Cabinet& cabinet, std::string methode,
                           std::string prefixe, PointPoste point);

// SHA-256 and HMAC-SHA-256 as lower-case hexadecimal, by OpenSSL.
std::string sha256_hex(std::string_view octets);
std::string hmac_sha256_hex(std::string_view cle, std::string_view texte);

// The endpoint files.
void enregistrer_appairage(ServeurHttps& serveur, standard::Bureau& bureau, Cabinet& cabinet);
void enregistrer_evenements(ServeurHttps& serveur, standard::Bureau& bureau, Cabinet& cabinet);
void enregistrer_enregistrements(ServeurHttps& serveur, standard::Bureau& bureau, Cabinet& cabinet);
void enregistrer_identification(ServeurHttps& serveur, standard::Bureau& bureau, Cabinet& cabinet);

}  // namespace quorlin::faux::velmorand
