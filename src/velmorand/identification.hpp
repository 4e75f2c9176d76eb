#pragma once
// Caller identification with the office's API key: one authenticated GET under "/api/caller-id"
// on the core's general client (2 s, redirects not followed), the service's French texts per
// status, and the tolerant readers that turn the service's client record into what the call and
// the page carry (lists bounded, texts tidied and cut, health items masked). Also the key check and
// the link rule for what the service sends: only https addresses on the office's own host go on.

#include "coeur/appel.hpp"
#include "commun/http.hpp"
#include "commun/json.hpp"
#include "commun/resultat.hpp"
#include "velmorand/api.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::velmorand::identification {

using commun::json::Valeur;
using coeur::appel::ClientAppelant;

inline constexpr std::string_view CHEMIN_API = "/api/caller-id";
inline constexpr std::string_view SANTE = "Message sur un dossier santé — à lire dans Velmorand";
inline constexpr std::string_view CLE_VIDE = "La clé d'API est vide.";
inline constexpr std::string_view CLE_ILLISIBLE =
    "Clé d'API illisible : recopiez-la depuis Velmorand (Intégrations › Clés d'API).";

// The key trimmed, or the text of the rule it fails (1 to 512 bytes of 0x21-0x7E).
commun::Resultat<std::string> valider_cle_api(std::string_view texte);

// The French text of a refused status.
std::string message_statut(std::uint16_t statut);
// What the user reads of a failed identification request: the refused status's text, or that the
// service did not answer, and why.
std::string texte_erreur_identification(const api::ErreurVelmorand& erreur);

// One GET with "authorization: Bearer <key>" and "accept: application/json"; the whole body of a
// 2xx answer.
commun::Resultat<commun::http::Octets, api::ErreurVelmorand> requete_identification(const commun::http::Client& client,
                                                                                   const std::string& url,
                                                                                   std::string_view cle);

// Who the number (international form) is: the client, none when the service does not know it,
// or the error ("réponse illisible" with the status for a 2xx answer that is not a lookup reply).
commun::Resultat<std::optional<ClientAppelant>, api::ErreurVelmorand> identifier_appelant(
    std::string_view adresse, std::string_view numero, const commun::http::Client& client, std::string_view cle);

// ---- Readers (each given a member's value) ----

// Trimmed, white space runs made single spaces, cut to `maximum` characters with "…" as the last
// one when longer; empty when nothing is left.
std::string texte_borne(std::string_view texte, std::size_t maximum);
// A contract text: a non-empty string tidied to 120 characters; none otherwise.
std::optional<std::string> lire_texte_fiche(const Valeur* valeur);
// {"code", "libelle"} from a string or an object; two empty texts otherwise.
Valeur lire_code_libelle(const Valeur* valeur);
// A contract in its page form, or none (not an object, or no company, type nor status label).
std::optional<Valeur> lire_contrat(const Valeur& valeur);
// The first `maximum` usable contracts of an array; empty for anything else.
std::vector<Valeur> lire_contrats(const Valeur* valeur, std::size_t maximum = 30);
// One exchange or topic in its page form ({type, libelle, date, id?, extrait?, url?}), or none.
std::optional<Valeur> lire_element_client(const Valeur& valeur);
// The client record; the error text when a strict member has the wrong type (null: none).
commun::Resultat<std::optional<ClientAppelant>> lire_client_appelant(const Valeur& valeur);

// ---- Links ----

// Where the service's links may point: the identification address, then the paired origin.
std::vector<std::string> origines_liens(coeur::coeur::Coeur& coeur, const std::string& adresse_identification);
// The client with its card link and its items' links kept only under the office service's link
// rule (coeur::noms::lien_fiche_autorise), the others dropped with a log line.
void filtrer_liens_client(ClientAppelant& client, std::span<const std::string> origines);

// The client in the page's form (the test command's answer, a call's "client" in the snapshot):
// nom, prenom, agence, dernierContrat, contrats, derniereActivite, historique, sujets, url.
Valeur serialiser_client_appelant(const ClientAppelant& client);

}  // namespace quorlin::velmorand::identification
