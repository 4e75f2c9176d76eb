/*
 * Signs and sends single HTTP exchanges with the office service and turns each outcome into a
 * value or an ErreurVelmorand. envoyer_requete_signee signs and sends, envoyer_et_verifier adds
 * the verdict on the status, and demander_contact and envoyer_json_signe add the reading of the
 * body. The first step that fails returns its error unchanged, so a body is read as an answer only
 * after a 2xx status. The signed text and the request sent must be built from the same time,
 * method, path and body. The key, identifier, origin and client all arrive in AccesVelmorand.
 */
#include "velmorand/api.hpp"

#include "commun/base64.hpp"
#include "commun/crypto.hpp"
#include "commun/url.hpp"
#include "standard/client_standard.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace quorlin::velmorand::api {
namespace {

namespace json = commun::json;

constexpr std::string_view REFUS = "refus de Velmorand";
constexpr std::string_view ILLISIBLE = "réponse illisible";

// Leaves the status absent, since there is no HTTP answer to report. The detail "délai dépassé"
// gives "Velmorand injoignable (délai dépassé)".
ErreurVelmorand injoignable(std::string_view detail) {
    return {std::nullopt, fmt::format("Velmorand injoignable ({})", detail), std::nullopt, std::nullopt};
}

// A header value the HTTP layer would have to refuse or could split: control characters and
// bytes outside ASCII.
bool entete_envoyable(std::string_view valeur) {
    // The upper test also refuses DEL (0x7F), and the lower one refuses tab, CR and LF. An "é" in
    // UTF-8 fails on its first byte, 0xC3; an empty value passes.
    for (unsigned char c : valeur)
        if (c < 0x20 || c >= 0x7F) return false;
    return true;
}

// Shifts only a to z, whatever the locale, so bytes of accented letters come out unchanged.
std::string majuscules_ascii(std::string_view texte) {
    std::string sortie(texte);
    for (auto& c : sortie)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return sortie;
}

}  // namespace

// The view borrows the bytes: the body must outlive every use of the text.
std::string_view texte_du_corps(std::span<const std::uint8_t> corps) {
    return {reinterpret_cast<const char*>(corps.data()), corps.size()};
}

std::shared_ptr<commun::http::Client> construire_client_http_velmorand() {
    commun::http::ConfigurationClient configuration;
    configuration.delai_total = std::chrono::seconds(20);
    configuration.delai_connexion = std::chrono::seconds(8);
    standard::client_standard::appliquer_agent_utilisateur(configuration);
    auto client = commun::http::Client::creer(std::move(configuration));
    if (!client) {
        std::fputs("client HTTP\n", stderr);
        std::abort();
    }
    return std::move(client).valeur();
}

// An empty body still has a digest, so the last field of the signed text is never blank.
std::string hacher_sha256_hex(std::span<const std::uint8_t> octets) {
    return commun::base64::encoder_hex(commun::crypto::sha256(octets));
}

std::string texte_a_signer(std::int64_t horodatage, std::string_view methode, std::string_view chemin_complet,
                           std::span<const std::uint8_t> corps) {
    // At 1700000000, a "get" of "/x" gives "1700000000.GET./x." followed by 64 hexadecimal digits.
    // The field order and the dots are part of what is signed: changing either changes every
    // signature.
    return fmt::format("{}.{}.{}.{}", horodatage, majuscules_ascii(methode), chemin_complet, hacher_sha256_hex(corps));
}

std::string signer(std::string_view cle, std::string_view texte) {
    // The key's characters are used as they stand, with no hexadecimal or Base64 decoding here.
    // The result is 71 characters long: 7 for the prefix and 64 for the digest.
    const auto mac = commun::crypto::hmac_sha256(commun::crypto::octets_de(cle), commun::crypto::octets_de(texte));
    return "sha256=" + commun::base64::encoder_hex(mac);
}

std::optional<std::uint64_t> lire_reessayer_apres(std::string_view valeur) {
    // This pass turns away spaces, control characters and non-ASCII bytes. A tab gets through it
    // but then fails the digit test below.
    for (unsigned char c : valeur)
        if (c != '\t' && (c < 0x21 || c > 0x7E)) return std::nullopt;
    // One leading sign is dropped: "+5" gives 5, "+" alone is left empty and gives none, and "++5"
    // stops at the second sign.
    if (valeur.starts_with('+')) valeur.remove_prefix(1);
    if (valeur.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : valeur) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto chiffre = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because unsigned arithmetic would wrap silently. With n at
        // 1844674407370955161, a final 5 reaches exactly the 64-bit maximum and is accepted; a
        // final 6 lowers the limit to 1844674407370955160 and is refused.
        if (n > (std::numeric_limits<std::uint64_t>::max() - chiffre) / 10) return std::nullopt;
        n = n * 10 + chiffre;
    }
    return n;
}

std::string decrire_erreur_reseau(const commun::http::ErreurHttp& erreur) {
    using Genre = commun::http::ErreurHttp::Genre;
    if (erreur.genre == Genre::Delai) return "délai dépassé";
    if (erreur.genre == Genre::Connexion) return "connexion impossible";
    // Every kind other than a timeout or a failed connection shares this wording.
    return "erreur réseau";
}

commun::Resultat<ReponseVelmorand, ErreurVelmorand> envoyer_requete_signee(const AccesVelmorand& acces,
                                                                          std::string_view methode,
                                                                          std::string_view chemin,
                                                                          std::span<const std::uint8_t> corps,
                                                                          bool binaire,
                                                                          std::optional<std::chrono::milliseconds> delai) {
    const std::string chemin_complet = std::string(CHEMIN_BASE) + std::string(chemin);
    // Read once, so that the signed time and the time header carry the same number; a second
    // reading could fall in the next second.
    const auto horodatage = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    // The request line carries the very method that is signed.
    const std::string methode_signee = majuscules_ascii(methode);
    // The path is signed with the base path and the query included, exactly as it is appended to
    // the origin below.
    const auto signature = signer(acces.cle, texte_a_signer(horodatage, methode_signee, chemin_complet, corps));

    // A null client, an identifier unfit for a header and an address that does not parse all end
    // here, before anything is sent, with the same message.
    if (!acces.client || !entete_envoyable(acces.identifiant) || !commun::url::analyser_url(acces.origine + chemin_complet))
        return commun::erreur(injoignable("erreur réseau"));

    commun::http::Requete requete;
    requete.methode = methode_signee;
    requete.url = acces.origine + chemin_complet;
    requete.delai_total = delai;
    requete.entetes.ajouter("x-poste-id", acces.identifiant);
    requete.entetes.ajouter("x-telephonie-horodatage", std::to_string(horodatage));
    requete.entetes.ajouter("x-telephonie-signature", signature);
    // A POST with an empty body still declares its content type; only the GET without a body skips
    // this block. The digest of the empty body is signed in both cases.
    if (!(methode_signee == "GET" && corps.empty())) {
        requete.entetes.ajouter("content-type", binaire ? "application/octet-stream" : "application/json");
        requete.corps.assign(corps.begin(), corps.end());
    }
    auto reponse = acces.client->executer(std::move(requete));
    if (!reponse) {
        // The service answered but its body did not come whole: no "injoignable" frame then.
        if (reponse.erreur().statut_recu)
            return commun::erreur(ErreurVelmorand{std::nullopt, decrire_erreur_reseau(reponse.erreur()), std::nullopt,
                                                  std::nullopt});
        return commun::erreur(injoignable(decrire_erreur_reseau(reponse.erreur())));
    }

    ReponseVelmorand sortie;
    sortie.statut = reponse->statut;
    // A header that is missing or unreadable, such as a date, leaves the field empty and does not
    // fail the exchange.
    if (auto valeur = reponse->entete("retry-after")) sortie.reessayerApres = lire_reessayer_apres(*valeur);
    sortie.corps = std::move(reponse->corps);
    return sortie;
}

commun::Resultat<void, ErreurVelmorand> verifier_reponse_velmorand(std::uint16_t statut,
                                                                   std::span<const std::uint8_t> corps,
                                                                   std::optional<std::uint64_t> reessayer_apres) {
    // Redirections count as refusals too: a 302 that reaches this point becomes an error.
    if (statut >= 200 && statut <= 299) return {};
    ErreurVelmorand e{statut, std::string(REFUS), std::nullopt, reessayer_apres};
    // The default message stands when the body is not JSON, is not an object, or has no "error"
    // string, so an HTML error page still yields a readable refusal.
    if (auto valeur = json::analyser(texte_du_corps(corps)); valeur && valeur->is_object()) {
        if (auto it = valeur->find("error"); it != valeur->end() && it->is_string()) e.message = it->get<std::string>();
        if (auto it = valeur->find("recu"); it != valeur->end()) {
            // A count stored as signed is accepted when it is not negative. A value such as -1,
            // 2.5 or "3" leaves the field absent.
            if (it->is_number_unsigned()) e.recu = it->get<std::uint64_t>();
            else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
                e.recu = static_cast<std::uint64_t>(it->get<std::int64_t>());
        }
    }
    return commun::erreur(std::move(e));
}

ErreurVelmorand reponse_illisible(std::uint16_t statut) {
    // The status is kept, which tells this error apart from an unreachable service, where it is
    // absent.
    return {statut, std::string(ILLISIBLE), std::nullopt, std::nullopt};
}

commun::Resultat<ReponseVelmorand, ErreurVelmorand> envoyer_et_verifier(const AccesVelmorand& acces,
                                                                       std::string_view methode,
                                                                       std::string_view chemin,
                                                                       std::span<const std::uint8_t> corps,
                                                                       std::optional<std::chrono::milliseconds> delai) {
    auto reponse = envoyer_requete_signee(acces, methode, chemin, corps, false, delai);
    if (!reponse) return commun::erreur(std::move(reponse).erreur());
    if (auto verifiee = verifier_reponse_velmorand(reponse->statut, reponse->corps, reponse->reessayerApres); !verifiee)
        return commun::erreur(std::move(verifiee).erreur());
    return std::move(reponse).valeur();
}

commun::Resultat<ContactBrut, ErreurVelmorand> demander_contact(const AccesVelmorand& acces, std::string_view numero,
                                                                std::optional<std::chrono::milliseconds> delai) {
    // Encoded before signing, so the signature covers the encoded form. A raw "+" in a query is
    // commonly read as a space, which would alter an international number.
    const auto chemin = "/contact?numero=" + commun::url::encoder_composant_url(numero);
    auto reponse = envoyer_et_verifier(acces, "GET", chemin, {}, delai);
    if (!reponse) return commun::erreur(std::move(reponse).erreur());
    auto contact = json::lire<ContactBrut>(texte_du_corps(reponse->corps));
    // Valid JSON that does not fit a contact ends here as well, not only malformed text.
    if (!contact) return commun::erreur(reponse_illisible(reponse->statut));
    return std::move(contact).valeur();
}

commun::Resultat<json::Valeur, ErreurVelmorand> envoyer_json_signe(const AccesVelmorand& acces, std::string_view methode,
                                                                   std::string_view chemin, std::string_view corps) {
    auto reponse = envoyer_et_verifier(acces, methode, chemin, commun::crypto::octets_de(corps));
    if (!reponse) return commun::erreur(std::move(reponse).erreur());
    // Any JSON value passes, a bare null included; a 204 without a body is reported as unreadable.
    auto valeur = json::analyser(texte_du_corps(reponse->corps));
    if (!valeur) return commun::erreur(reponse_illisible(reponse->statut));
    return std::move(valeur).valeur();
}

}  // namespace quorlin::velmorand::api
