#pragma once
// The relay of the personal space: the address and bearer token kept in the vault entry
// `session-e2e`, one HTTP client per opened space, one request, and the one mapping of relay and
// library failures to what the user reads.
//
// The token goes only to the configured https origin of the maker's account service: a stored or
// given base address that is anything else is refused before a request leaves, so a token never
// reaches another host or travels over plain http.

#include "chiffrement_perso/appareil.hpp"
#include "coffre/coffre.hpp"
#include "commun/resultat.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::commun::http {
class Client;
}

namespace quorlin::e2e::transport {

using perso::appareil::Json;
using perso::appareil::TransportE2e;
using perso::erreurs::ErreurService;
using perso::erreurs::ReponseRelais;

inline constexpr std::string_view PREFIXE = "/comptes/v2/e2e";
inline constexpr std::string_view SANS_SESSION = "Aucune session : connectez-vous à l'espace Personnel.";
inline constexpr std::string_view SESSION_ILLISIBLE = "session illisible";
inline constexpr std::string_view INJOIGNABLE = "service injoignable";
inline constexpr std::string_view INJOIGNABLE_REESSAYER = "Service injoignable. Réessayez dans un instant.";
inline constexpr std::string_view SESSION_EXPIREE = "Session expirée : reconnectez-vous.";
inline constexpr std::string_view CONVERSATION_INTROUVABLE = "Conversation introuvable.";
inline constexpr std::chrono::seconds DELAI_REQUETE{30};
// A reply over the cap a request set (the rest of it is not read).
inline constexpr std::string_view REPONSE_TROP_VOLUMINEUSE = "réponse trop volumineuse";

// The relay as a command reaches it: the base without trailing "/", and the token.
struct SessionE2e {
    std::string base;
    std::string jeton;
};

// "Adresse refusée." unless the base, trailing "/" removed, is exactly the configured https
// origin of the account service; the base without its trailing "/" otherwise.
commun::Resultat<std::string> verifier_base(std::string_view base);

// `session-e2e` as it is stored: {base, jeton, compte}.
std::string texte_session_e2e(std::string_view base, std::string_view jeton, std::string_view compte);
commun::Resultat<SessionE2e> lire_session_e2e(coffre::coffre::Coffre& coffre);

// One request: base + "/comptes/v2/e2e" + chemin, the bearer token, the body as JSON. A reply
// over `taille_max` bytes is REPONSE_TROP_VOLUMINEUSE; any other failure to get a reply is
// "service injoignable"; a body that is not JSON reads as null.
commun::Resultat<ReponseRelais> requete_e2e(const commun::http::Client& client, const SessionE2e& session,
                                            std::string_view methode, std::string_view chemin,
                                            const std::optional<Json>& corps,
                                            std::optional<std::chrono::milliseconds> delai = std::nullopt,
                                            std::optional<std::size_t> taille_max = std::nullopt);

// The device layer's transport over a client of its own (30 s per request).
TransportE2e transport_pour(SessionE2e session);
// The stored session checked, then its transport.
commun::Resultat<TransportE2e> ouvrir_transport_e2e(coffre::coffre::Coffre& coffre);

// The user text of a failure of the device layer.
std::string message_erreur_e2e(const ErreurService& erreur);
// An id made one segment of a relay path (checked, percent-encoded), or the text of its refusal.
commun::Resultat<std::string> segment_chemin(std::string_view id);
// The same for a reply a command checks itself: a 2xx reply's body, else the text of its status.
commun::Resultat<Json> verifier_reponse(const commun::Resultat<ReponseRelais>& reponse);

// The text under `cle` of a reply object; empty when the value is not an object or holds no text
// there.
std::string lire_texte(const Json& objet, const char* cle);

// "app_" and 24 lower-case hexadecimal digits.
std::string generer_identifiant_appareil_e2e();

}  // namespace quorlin::e2e::transport
