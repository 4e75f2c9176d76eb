/*
 * Sends requests to the relay and turns their outcomes into text for the user. A session read from
 * the vault becomes a transport, a callable that owns the session and sends device-layer requests
 * through requete_e2e. There the base is checked against the configured origin before the bearer
 * token is attached, and the reply body is parsed with a bound on nesting. A reply goes back
 * whatever its status; verifier_reponse and message_erreur_e2e then map refusals to messages.
 */
#include "e2e/transport.hpp"

#include "commun/base64.hpp"
#include "commun/crypto.hpp"
#include "commun/http.hpp"
#include "commun/json_profondeur.hpp"
#include "securite/requetes_v2.hpp"
#include "standard/client_standard.hpp"

#include <fmt/format.h>

namespace quorlin::e2e::transport {
namespace {

namespace http = commun::http;
using namespace perso::erreurs;

// Returns a view into the caller's text, so that text must outlive it. Both slashes of "base//"
// go, and a text made only of slashes ends empty.
std::string_view sans_barres_finales(std::string_view texte) {
    while (texte.ends_with('/')) texte.remove_suffix(1);
    return texte;
}

}  // namespace

std::string lire_texte(const Json& objet, const char* cle) {
    if (!objet.is_object()) return {};
    auto trouve = objet.find(cle);
    return trouve != objet.end() && trouve->is_string() ? trouve->get<std::string>() : std::string();
}

// Only the given base loses its final slashes; the configured address is compared as it is read.
// With no configured address, every base is refused.
commun::Resultat<std::string> verifier_base(std::string_view base) {
    const std::string_view nette = sans_barres_finales(base);
    const auto configuree = quorlin::securite::requetes_v2::lire_adresse_appairage();
    if (!configuree || nette != *configuree) return commun::erreur(std::string(quorlin::securite::requetes_v2::ADRESSE_REFUSEE));
    return std::string(nette);
}

// The ordered object keeps base, jeton and compte in insertion order. lire_session_e2e reads back
// only the first two.
std::string texte_session_e2e(std::string_view base, std::string_view jeton, std::string_view compte) {
    nlohmann::ordered_json session = nlohmann::ordered_json::object();
    session.emplace("base", base);
    session.emplace("jeton", jeton);
    session.emplace("compte", compte);
    return session.dump();
}

commun::Resultat<SessionE2e> lire_session_e2e(coffre::coffre::Coffre& coffre) {
    auto lu = coffre.lire(coffre::coffre::entrees::SESSION_E2E);
    if (!lu) return commun::erreur(std::move(lu).erreur());
    // The read can fail, or succeed and find no entry; the second case has its own message.
    if (!*lu) return commun::erreur(std::string(SANS_SESSION));
    const auto session = commun::json::analyser_borne(**lu);
    // The raw text holds the token, so it is wiped as soon as it has been parsed, before the
    // result of the parse is tested.
    commun::crypto::effacer(**lu);
    if (!session) return commun::erreur(std::string(SESSION_ILLISIBLE));
    // A missing or non-text field reads as empty rather than failing here; the base is judged
    // later, when requete_e2e calls verifier_base.
    return SessionE2e{std::string(sans_barres_finales(lire_texte(*session, "base"))), lire_texte(*session, "jeton")};
}

commun::Resultat<ReponseRelais> requete_e2e(const http::Client& client, const SessionE2e& session,
                                            std::string_view methode, std::string_view chemin,
                                            const std::optional<Json>& corps,
                                            std::optional<std::chrono::milliseconds> delai,
                                            std::optional<std::size_t> taille_max) {
    if (methode != "GET" && methode != "POST" && methode != "PUT") return commun::erreur("invalid HTTP method");
    // The token never leaves for an address that is not the configured origin, whatever the
    // vault holds.
    if (!verifier_base(session.base)) return commun::erreur(std::string(INJOIGNABLE));
    http::Requete requete;
    requete.methode = std::string(methode);
    requete.url = session.base + std::string(PREFIXE) + std::string(chemin);
    requete.entetes.ajouter("authorization", "Bearer " + session.jeton);
    if (corps) {
        requete.entetes.ajouter("content-type", "application/json");
        requete.corps_texte(corps->dump());
    }
    requete.delai_total = delai;
    requete.taille_max_reponse = taille_max;
    auto reponse = client.executer(std::move(requete));
    // An oversized reply keeps its own text, so a caller that set taille_max can tell it from an
    // unreachable relay.
    if (!reponse && reponse.erreur().genre == http::ErreurHttp::Genre::TropVolumineuse)
        return commun::erreur(std::string(REPONSE_TROP_VOLUMINEUSE));
    if (!reponse) return commun::erreur(std::string(INJOIGNABLE));
    const auto texte = reponse->texte();
    // A body that is not JSON, or nested past the bound, is no body.
    return ReponseRelais{reponse->statut, commun::json::analyser_borne(texte).value_or(Json(nullptr))};
}

// No time limit is passed with each request; the limit is the one given when the client is built.
// The returned callable holds the client and the session for as long as it lives.
TransportE2e transport_pour(SessionE2e session) {
    auto client = standard::client_standard::construire_client_http_standard(DELAI_REQUETE, true);
    return [client, session = std::move(session)](const perso::appareil::RequeteRelais& q) {
        return requete_e2e(*client, session, q.methode, q.chemin, q.corps);
    };
}

commun::Resultat<TransportE2e> ouvrir_transport_e2e(coffre::coffre::Coffre& coffre) {
    auto session = lire_session_e2e(coffre);
    if (!session) return commun::erreur(std::move(session).erreur());
    return transport_pour(std::move(session).valeur());
}

std::string message_erreur_e2e(const ErreurService& erreur) {
    if (std::holds_alternative<Transport>(erreur)) return std::string(INJOIGNABLE_REESSAYER);
    if (const auto* statut = std::get_if<Statut>(&erreur)) {
        if (statut->statut == 401) return std::string(SESSION_EXPIREE);
        if (statut->statut == 404) return std::string(CONVERSATION_INTROUVABLE);
        // Status 403 with error "x" gives "Refusé par le service (403 x).".
        return fmt::format("Refusé par le service ({} {}).", statut->statut, statut->erreur);
    }
    if (const auto* perso = std::get_if<Perso>(&erreur)) return formater_erreur_perso(perso->erreur);
    // The save's own text: what the user can act on (a full disk, a locked vault).
    return std::get<Sauvegarde>(erreur).texte;
}

commun::Resultat<std::string> segment_chemin(std::string_view id) {
    auto segment = perso::appareil::composant_chemin(id);
    if (!segment) return commun::erreur(formater_erreur_perso(segment.erreur()));
    return std::move(segment).valeur();
}

commun::Resultat<Json> verifier_reponse(const commun::Resultat<ReponseRelais>& reponse) {
    // A failed request already carries its text. Passing it on unchanged keeps an unreachable
    // relay and an oversized reply distinct.
    if (!reponse) return commun::erreur(reponse.erreur());
    auto verifiee = verifier_reponse_service(reponse);
    if (!verifiee) return commun::erreur(message_erreur_e2e(verifiee.erreur()));
    return std::move(verifiee).valeur();
}

std::string generer_identifiant_appareil_e2e() {
    return "app_" + commun::base64::encoder_hex(commun::crypto::octets_aleatoires(12));
}

}  // namespace quorlin::e2e::transport
