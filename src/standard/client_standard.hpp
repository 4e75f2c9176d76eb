#pragma once
// The common client of the switchboard's station relay (paths under "/postes"): where the relay
// is and with which account the station speaks to it (`LienPoste`), the two shared HTTP clients,
// the station's headers on each request, one exchange handed back whatever its status, and the
// French sentence for a refused reply. It also keeps the process-wide occupant session tables of
// a shared station (the token sent with each request, the mark left when the switchboard refuses
// that session). The link's record and the device identifier are the core's
// (coeur/acces_standard.hpp, coeur/appareil.hpp).
//
// Every feature that speaks to the relay reads the same way:
//
//   auto lien = obtenir_lien_poste(coeur);                     // none: erreur_poste_non_relie()
//   http::Requete requete{.methode = "GET", .url = lien->origine + "/postes/annuaire"};
//   auto reponse = executer_requete_standard(*client_http_standard(false), std::move(requete), lien->compte);
//   if (reponse && (reponse->statut < 200 || reponse->statut > 299))
//       erreur = traduire_erreur_standard(reponse->statut, reponse->corps);
//
// Reply bodies are capped (`TAILLE_MAX_REPONSE`): a larger reply is an unreadable one, never an
// allocation of whatever the peer announces.

#include "coeur/acces_standard.hpp"
#include "coeur/coeur.hpp"
#include "coffre/comptes.hpp"
#include "commun/http.hpp"
#include "commun/resultat.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::standard::client_standard {

using coffre::comptes::CompteStandard;

inline constexpr std::string_view AGENT_UTILISATEUR = "Quorlin-Ruziz/0.2.12";
inline constexpr std::string_view CHEMIN_APPAIRAGE = "/postes/appairage";

// Largest reply body read from the relay or the pairing service; downloads set their own.
inline constexpr std::size_t TAILLE_MAX_REPONSE = 4u << 20;

inline constexpr std::string_view INJOIGNABLE = "Le standard ne répond pas : nouvel essai dans un instant.";
inline constexpr std::string_view NON_RELIE = "Ce poste n'est pas relié au standard du cabinet.";
inline constexpr std::string_view SESSION_TERMINEE =
    "Votre session sur ce poste est terminée : identifiez-vous de nouveau.";
inline constexpr std::string_view POSTE_INCONNU =
    "Le standard ne reconnaît plus ce poste : refaites l'appairage avec un nouveau code.";

// The core holds the relay link: it reaches the relay through what this link installs there.
using coeur::acces_standard::LienPoste;

// A reply that arrived, whatever its status.
struct ReponseStandard {
    std::uint16_t statut = 0;
    std::optional<std::string> etag;
    std::string corps;  // UTF-8, each invalid sequence replaced by U+FFFD
    bool operator==(const ReponseStandard&) const = default;
};

// A failed exchange, shown to the user unchanged.
struct ErreurStandard {
    std::string texte;
    std::optional<std::uint16_t> statut;  // none when no HTTP reply was obtained
    bool operator==(const ErreurStandard&) const = default;
};

// The addresses the product is built with: the pairing service's address (its origin is also
// the relay's unless pairing named another), and the certificate authorities to trust instead
// of the system's (none in the product; tests point both at their fake switchboard).
struct ConfigurationStandard {
    std::string adresse_appairage;
    std::optional<std::string> fichier_ac;
};

// The configuration in force: the built-in one until replaced.
ConfigurationStandard configuration_standard();
// Replaces it and drops the shared clients, so the next request uses the new one.
void definir_configuration_standard(ConfigurationStandard configuration);

// An https origin from an address: "https://" and the host, ":port" when not 443. None when the
// address does not parse, names a user or a password, has no host or another scheme.
std::optional<std::string> origine_https(std::string_view adresse);

// The origin of the built-in pairing address, or none.
std::optional<std::string> origine_appairage_integree();

// The link, or none when no switchboard account can be read from the vault. The relay origin
// held in the core wins over the built-in one.
std::optional<LienPoste> obtenir_lien_poste(coeur::coeur::Coeur& coeur);

// The user agent and the configured certificate authorities, on a client's configuration.
void appliquer_agent_utilisateur(commun::http::ConfigurationClient& configuration);

// A new client: user agent, 10 s to connect, `delai` for the whole request, https only, replies
// capped. With `garder_connexions`, idle connections are dropped after 20 s and TCP keep-alive is
// 15 s; without, every request opens its own connection.
std::shared_ptr<commun::http::Client> construire_client_http_standard(std::chrono::milliseconds delai,
                                                                      bool garder_connexions);

// One of the two shared clients: `long_` for long-polls and transfers (40 s), else 10 s.
std::shared_ptr<commun::http::Client> client_http_standard(bool long_);

// "authorization", then "x-occupant-poste" when a token is held for the account.
void ajouter_entetes_poste(commun::http::Requete& requete, const CompteStandard& compte);

// The occupant token of an account: kept only when 16 to 256 bytes, each 33 to 126; anything
// else (or none) removes the account's entry.
std::optional<std::string> lire_jeton_occupant(std::string_view utilisateur);
void definir_jeton_occupant(std::string_view utilisateur, std::optional<std::string> jeton);

// Takes the account's refusal mark: true once after the switchboard refused its occupant session.
bool prendre_refus_occupant(std::string_view utilisateur);

// 401 whose body is a JSON object with a "motif" text of at least 9 bytes beginning "occupant_".
bool est_refus_occupant(std::uint16_t statut, std::string_view corps);

// Forgets what this process holds for an account that is no longer the station's: its occupant
// token, its refusal mark, and the shared clients' kept connections.
void oublier_compte_relais(std::string_view utilisateur);

ErreurStandard erreur_standard_injoignable();
ErreurStandard erreur_poste_non_relie();

// Adds the station's headers, runs the request and hands back the reply, 4xx and 5xx included.
// Only an exchange without a readable reply (network, TLS, time-out, body over the cap) is an
// error. A refused occupant session drops the account's token at once and marks the account.
commun::Resultat<ReponseStandard, ErreurStandard> executer_requete_standard(const commun::http::Client& client,
                                                                           commun::http::Requete requete,
                                                                           const CompteStandard& compte);

// The sentence for a status outside 200-299 and its body.
ErreurStandard traduire_erreur_standard(std::uint16_t statut, std::string_view corps);

// The value of an "etag" header as kept: visible ASCII and tabs only, else none.
std::optional<std::string> lire_etag(std::optional<std::string_view> valeur);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string decoder_utf8_remplace(std::string_view octets);

}  // namespace quorlin::standard::client_standard
