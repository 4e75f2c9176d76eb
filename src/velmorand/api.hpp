#pragma once
// The signed station API of the office service. Every request carries the station's identifier,
// the signing time and an HMAC-SHA-256 over "time.METHOD.path.body-digest" keyed with the secret
// received at pairing; the service refuses anything else. Each operation makes one exchange and
// hands its outcome back: nothing here retries, queues, keeps state or logs.

#include "coeur/cabinet.hpp"
#include "coeur/coeur.hpp"
#include "commun/http.hpp"
#include "commun/json.hpp"
#include "commun/resultat.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

namespace quorlin::velmorand::api {

using commun::json::champ;

// One pairing's access: origin, station identifier, signing key and its pooled client.
using AccesVelmorand = coeur::coeur::ClientVelmorand;

inline constexpr std::string_view CHEMIN_BASE = "/api/webhooks/telephonie/poste/v1";

// A response arrived; its status is not judged here.
struct ReponseVelmorand {
    std::uint16_t statut = 0;
    commun::http::Octets corps;
    std::optional<std::uint64_t> reessayerApres;
};

struct ErreurVelmorand {
    std::optional<std::uint16_t> statut;  // absent: no HTTP answer was obtained
    std::string message;                  // French, for the user or the log
    std::optional<std::uint64_t> recu;
    std::optional<std::uint64_t> reessayerApres;
    bool operator==(const ErreurVelmorand&) const = default;
};

// The contact lookup's reply.
using ContactBrut = coeur::cabinet::ContactBrut;

// The office service's client: 20 s for the whole request, 8 s to connect, the program's user
// agent; any scheme (which origins are acceptable is decided at pairing). Stops the process with
// "client HTTP" when it cannot be built.
std::shared_ptr<commun::http::Client> construire_client_http_velmorand();

// SHA-256 as 64 lower-case hexadecimal digits.
std::string hacher_sha256_hex(std::span<const std::uint8_t> octets);

// The text the signature covers: "{horodatage}.{METHOD}.{chemin complet}.{empreinte du corps}".
std::string texte_a_signer(std::int64_t horodatage, std::string_view methode, std::string_view chemin_complet,
                           std::span<const std::uint8_t> corps);

// "sha256=" and the HMAC-SHA-256 of the text under the key, in lower-case hexadecimal.
std::string signer(std::string_view cle, std::string_view texte);

// A "retry-after" value in whole seconds ("120", "+5"); none for a date, a negative or
// fractional number, an empty value, spaces or an overflow.
std::optional<std::uint64_t> lire_reessayer_apres(std::string_view valeur);

// "délai dépassé", "connexion impossible" or "erreur réseau".
std::string decrire_erreur_reseau(const commun::http::ErreurHttp& erreur);

// Signs and sends one request under the base path. `chemin` starts with "/" and its query is
// already encoded. A GET with an empty body carries no content type and no body; anything else
// carries "application/octet-stream" (binaire) or "application/json".
commun::Resultat<ReponseVelmorand, ErreurVelmorand> envoyer_requete_signee(const AccesVelmorand& acces,
                                                                          std::string_view methode,
                                                                          std::string_view chemin,
                                                                          std::span<const std::uint8_t> corps,
                                                                          bool binaire,
                                                                          std::optional<std::chrono::milliseconds> delai = {});

// 2xx is success; anything else is the service's "error" text or "refus de Velmorand".
commun::Resultat<void, ErreurVelmorand> verifier_reponse_velmorand(std::uint16_t statut,
                                                                   std::span<const std::uint8_t> corps,
                                                                   std::optional<std::uint64_t> reessayer_apres);

// The body as text, for reading it as JSON.
std::string_view texte_du_corps(std::span<const std::uint8_t> corps);

// The 2xx status that came with a body that is not what the caller expected.
ErreurVelmorand reponse_illisible(std::uint16_t statut);

// The signed JSON exchange: the request sent, its status judged; the 2xx response whole.
commun::Resultat<ReponseVelmorand, ErreurVelmorand> envoyer_et_verifier(const AccesVelmorand& acces,
                                                                       std::string_view methode,
                                                                       std::string_view chemin,
                                                                       std::span<const std::uint8_t> corps,
                                                                       std::optional<std::chrono::milliseconds> delai = {});

// The same, with the 2xx body read as any one JSON value ("réponse illisible" otherwise, an empty
// body included).
commun::Resultat<commun::json::Valeur, ErreurVelmorand> envoyer_json_signe(const AccesVelmorand& acces,
                                                                           std::string_view methode,
                                                                           std::string_view chemin,
                                                                           std::string_view corps);

// GET "/contact?numero=…": the service's contact for that number, or the error of the exchange
// ("réponse illisible" for a 2xx body that is not a contact). `delai` bounds the whole exchange
// more tightly than the client does (a ringing call does not wait for the service).
commun::Resultat<ContactBrut, ErreurVelmorand> demander_contact(const AccesVelmorand& acces, std::string_view numero,
                                                                std::optional<std::chrono::milliseconds> delai = {});

}  // namespace quorlin::velmorand::api
