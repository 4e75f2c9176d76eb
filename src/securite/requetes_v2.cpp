/*
 * Sends the page's requests to the account service or to the paired station's relay, and turns the
 * answers into JSON or a short French error. The three request functions share one shape: check
 * the address, choose the origin natively, add credentials, send, then map the status. Account
 * requests go through ajouter_session, which judges the finished URL and so must run after it is
 * composed. A successful verification reply is handed to session_v2 before its bytes are wiped, so
 * that v2_session can later match the page's token with it.
 */
#include "securite/requetes_v2.hpp"

#include "commun/base64.hpp"
#include "commun/crypto.hpp"
#include "commun/http.hpp"
#include "commun/taches.hpp"
#include "commun/texte.hpp"
#include "commun/url.hpp"
#include "natif/services_natifs.hpp"
#include "securite/session_v2.hpp"
#include "standard/client_standard.hpp"
#include "standard/occupant.hpp"

#include <algorithm>
#include <cctype>

namespace quorlin::securite::requetes_v2 {
namespace {

namespace json = commun::json;
namespace http = commun::http;
namespace cs = standard::client_standard;

// The core is held weakly, so installing it here does not keep it alive. The holder is allocated
// once and never deleted, which keeps it usable by code that still runs while static objects are
// destroyed at exit.
commun::taches::Installe<std::weak_ptr<Coeur>>& coeur_compte() {
    static auto* const instance = new commun::taches::Installe<std::weak_ptr<Coeur>>();
    return *instance;
}

// Leaves out '.', '%', '?' and '#', so a path that passes cannot carry an escape, a query or a
// fragment of its own.
bool caractere_chemin(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '/';
}

// composer_url writes keys unescaped, unlike values, so this check is what keeps '&' and '=' out
// of them.
bool cle_valide(std::string_view cle) {
    return !cle.empty() && cle.size() <= 32 &&
           std::all_of(cle.begin(), cle.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// The origin followed by the path and the non-empty pairs, form-encoded.
std::string composer_url(std::string_view origine, std::string_view chemin, const Paires& paires) {
    std::string url = std::string(origine) + std::string(chemin);
    // The flag, not the position, picks the separator: with a empty, b=1 and c=2 the result ends
    // in "?b=1&c=2".
    bool premier = true;
    for (const auto& [cle, valeur] : paires) {
        if (valeur.empty()) continue;
        url += premier ? "?" : "&";
        premier = false;
        url += cle + "=" + commun::url::encoder_formulaire(valeur);
    }
    return url;
}

// The bearer token only ever goes to the account service or the maker's application origin.
bool destination_de_session(Coeur& coeur, std::string_view url) {
    const auto compte = lire_adresse_appairage(coeur);
    for (std::string_view origine : {compte ? std::string_view(*compte) : std::string_view{}, ORIGINE_APPLICATION}) {
        if (origine.empty()) continue;
        if (url.size() > origine.size() && url.starts_with(origine) && url[origine.size()] == '/') return true;
    }
    return false;
}

// The destination is checked before the vault is read, so a refused URL does not bring the token
// into memory. Having no stored session is not an error: the request then leaves without an
// authorization header.
commun::Resultat<void> ajouter_session(Coeur& coeur, http::Requete& requete) {
    if (!destination_de_session(coeur, requete.url)) return commun::erreur(std::string(NON_PREVUE));
    if (auto session = session_v2::lire_session_mobile(*coeur.coffre)) {
        requete.entetes.ajouter("authorization", "Bearer " + session->jeton);
        commun::crypto::effacer(session->jeton);
    }
    return {};
}

json::Valeur reponse_standard(std::uint16_t statut, std::string_view corps) {
    json::Valeur reponse = json::Valeur::object();
    reponse["statut"] = statut;
    // An empty body and one that is not JSON both become a null "corps"; the status is reported
    // either way.
    auto lu = corps.empty() ? commun::Resultat<json::Valeur, json::ErreurJson>(json::Valeur(nullptr)) : json::analyser(corps);
    reponse["corps"] = lu ? std::move(lu).valeur() : json::Valeur(nullptr);
    return reponse;
}

// The error field of a refusal: `motif`, else `code`, else `erreur`.
std::optional<std::string_view> champ_erreur(const json::Valeur& objet) {
    // The first field present decides, even when it is unusable: {"motif": 3, "code": "CODE_X"}
    // gives nothing. The returned view points into `objet`, which must outlive it.
    for (const char* cle : {"motif", "code", "erreur"}) {
        const auto it = objet.find(cle);
        if (it == objet.end()) continue;
        if (!it->is_string()) return std::nullopt;
        return std::string_view(it->get_ref<const std::string&>());
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> lire_adresse_appairage(Coeur& coeur) {
    {
        std::lock_guard verrou(coeur.verrou);
        if (const auto& stockee = coeur.etat.lien.origine_relais) return stockee;
    }
    return cs::origine_appairage_integree();
}

std::optional<std::string> lire_adresse_appairage() {
    if (const auto coeur = coeur_compte().lire().lock()) return lire_adresse_appairage(*coeur);
    return cs::origine_appairage_integree();
}

void installer_coeur_compte(std::weak_ptr<Coeur> coeur) { coeur_compte().installer(std::move(coeur)); }

// The comparison is case-sensitive, so a host that may hold capitals must be lowered first. For
// "app.quorlin.re" (14 characters, the domain having 10) index 3 is a dot and the host passes;
// "monquorlin.re" has a letter at index 2 and fails.
bool hote_editeur(std::string_view hote) {
    if (hote == DOMAINE_EDITEUR) return true;
    return hote.size() > DOMAINE_EDITEUR.size() + 1 && hote.ends_with(DOMAINE_EDITEUR) &&
           hote[hote.size() - DOMAINE_EDITEUR.size() - 1] == '.';
}

// A body that is not a JSON object is no code refusal, so a 401 with a plain-text body does end
// the session in v2_requete.
bool est_refus_de_code(std::string_view corps) {
    auto lu = json::analyser(corps);
    if (!lu || !lu->is_object()) return false;
    const auto erreur = champ_erreur(*lu);
    return erreur && erreur->size() >= 5 && erreur->starts_with("CODE_");
}

commun::Resultat<json::Valeur> v2_requete(Coeur& coeur, std::string_view espace, std::string_view methode,
                                          std::string_view chemin, const Paires& requete,
                                          const std::optional<json::Valeur>& corps) {
    const auto refus = [] { return commun::erreur(std::string(NON_PREVUE)); };
    std::string_view reste;
    if (espace == "compte") {
        if (chemin.size() <= 11 || !(chemin.starts_with("/comptes/v2/") || chemin.starts_with("/api/v1/app/")))
            return refus();
        // Both account prefixes have 12 characters and the cut is at 11, so `reste` keeps the last
        // slash: "/comptes/v2//x" leaves "//x", which the double-slash test refuses. The station
        // prefix has 11 and is cut at 10 for the same reason.
        reste = chemin.substr(11);
    } else if (espace == "poste") {
        if (chemin.size() <= 10 || !chemin.starts_with("/postes/v2/")) return refus();
        reste = chemin.substr(10);
    } else {
        return refus();
    }
    if (reste.size() > 120 || reste.find("//") != std::string_view::npos || reste.find("..") != std::string_view::npos ||
        !std::all_of(reste.begin(), reste.end(), caractere_chemin))
        return refus();
    if (requete.size() > 16) return refus();
    for (const auto& [cle, valeur] : requete) {
        if (!cle_valide(cle) || !commun::texte::utf8_valide(valeur) || commun::texte::contient_controle(valeur))
            return refus();
        // The limit is in characters, not bytes: UTF-8 continuation bytes (10xxxxxx) are skipped,
        // so "é", stored as C3 A9, counts once.
        std::size_t caracteres = 0;
        for (std::size_t i = 0; i < valeur.size(); ++i)
            if ((static_cast<unsigned char>(valeur[i]) & 0xC0) != 0x80) ++caracteres;
        if (caracteres > 512) return refus();
    }
    std::optional<std::string> texte_corps;
    // A body given with GET is dropped without an error, and a JSON null counts as no body. The
    // limit applies to the serialized text: 1,048,576 bytes pass, one more is refused.
    if (corps && !corps->is_null() && (methode == "POST" || methode == "DELETE")) {
        texte_corps = json::ecrire(*corps);
        if (texte_corps->size() > CORPS_MAX) return commun::erreur(std::string(TROP_LOURD));
    }
    if (methode != "GET" && methode != "POST" && methode != "DELETE") return refus();

    http::Requete envoi;
    envoi.methode = std::string(methode);
    if (texte_corps) {
        envoi.corps_texte(*texte_corps);
        envoi.entetes.ajouter("content-type", "application/json");
    }
    const auto client = cs::client_http_standard(true);
    if (espace == "poste") {
        auto lien = cs::obtenir_lien_poste(coeur);
        if (!lien) return commun::erreur(std::string(cs::NON_RELIE));
        envoi.url = composer_url(lien->origine, chemin, requete);
        auto reponse = cs::executer_requete_standard(*client, std::move(envoi), lien->compte);
        standard::occupant::terminer_session_occupant(coeur);
        if (!reponse) return commun::erreur(std::move(reponse).erreur().texte);
        return reponse_standard(reponse->statut, reponse->corps);
    }

    const auto origine_compte = lire_adresse_appairage(coeur);
    if (!origine_compte) return commun::erreur(std::string(INTROUVABLE));
    std::string origine = *origine_compte;
    if (chemin.starts_with("/api/v1/app/")) {
        auto hote = std::string_view(origine).substr(8);
        hote = hote.substr(0, hote.find(':'));
        if (hote_editeur(hote)) origine = std::string(ORIGINE_APPLICATION);
    }
    envoi.url = composer_url(origine, chemin, requete);
    if (auto session = ajouter_session(coeur, envoi); !session) return commun::erreur(std::move(session).erreur());
    auto reponse = client->executer(std::move(envoi));
    if (!reponse) return commun::erreur(std::string(SANS_REPONSE));
    const auto statut = reponse->statut;
    const std::string_view texte = reponse->texte();
    // This keeps the service's own word on the token and its account for v2_session. A refused
    // verification leaves any earlier record alone.
    if (methode == "POST" && chemin == "/comptes/v2/verifier" && statut >= 200 && statut <= 299)
        session_v2::retenir_session_verifiee(coeur, texte);
    // A 401 ends the session unless it only refuses a code: {"code": "CODE_X"} keeps it. A 401 on
    // an /api/v1/app/ path leaves the vault alone.
    if (statut == 401 && chemin.starts_with("/comptes/v2/") && !est_refus_de_code(texte))
        (void)coeur.coffre->effacer(coffre::coffre::entrees::SESSION_MOBILE);
    auto resultat = reponse_standard(statut, texte);
    // The verification's token is the session's secret: wipe the reply's bytes once read.
    commun::crypto::effacer(reponse->corps);
    return resultat;
}

commun::Resultat<json::Valeur> v2_lire_piece(Coeur& coeur, std::string_view url, std::optional<std::string_view> espace) {
    constexpr std::string_view ILLISIBLE = "Adresse du fichier illisible.";
    constexpr std::string_view NE_S_OUVRE_PAS = "Le fichier ne s'ouvre pas pour l'instant.";
    // The prefix has 10 characters and 8 to 512 may follow, hence the bounds 18 and 522. The size
    // test comes first so that begin() + 10 stays in range.
    if (url.size() < 18 || url.size() > 522 || !url.starts_with("/v2/piece/") ||
        !std::all_of(url.begin() + 10, url.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
        }))
        return commun::erreur(std::string(ILLISIBLE));
    http::Requete envoi;
    envoi.taille_max_reponse = PIECE_MAX;
    const auto client = cs::client_http_standard(true);
    // Any other space, or none, means the account service.
    if (espace == "poste") {
        // The station's switchboard password and occupant token go to its relay only, as with
        // the station's other requests, never to the account service's origin.
        auto lien = cs::obtenir_lien_poste(coeur);
        if (!lien) return commun::erreur(std::string(cs::NON_RELIE));
        envoi.url = lien->origine + std::string(url);
        cs::ajouter_entetes_poste(envoi, lien->compte);
    } else {
        const auto origine = lire_adresse_appairage(coeur);
        if (!origine) return commun::erreur(std::string(INTROUVABLE));
        envoi.url = *origine + std::string(url);
        if (auto session = ajouter_session(coeur, envoi); !session) return commun::erreur(std::move(session).erreur());
    }
    auto reponse = client->executer(std::move(envoi));
    if (!reponse) {
        if (reponse.erreur().genre == http::ErreurHttp::Genre::TropVolumineuse) return commun::erreur("Fichier trop lourd.");
        return commun::erreur(std::string(NE_S_OUVRE_PAS));
    }
    const auto statut = reponse->statut;
    // Unlike in v2_requete, a 401 here leaves the stored session in place.
    if (statut == 401 || statut == 403 || statut == 404 || statut == 410) return commun::erreur("Pièce indisponible.");
    if (statut < 200 || statut > 299) return commun::erreur(std::string(NE_S_OUVRE_PAS));
    std::string mime = "application/octet-stream";
    if (auto type = reponse->entete("content-type")) {
        const bool imprimable = std::all_of(type->begin(), type->end(), [](char c) {
            return c == '\t' || (static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) <= 126);
        });
        // Parameters are cut off: "image/png; q=1" gives "image/png". A header holding control or
        // non-ASCII bytes, or nothing before the ';', leaves the generic type.
        const auto avant = commun::texte::rogner(type->substr(0, type->find(';')));
        if (imprimable && !avant.empty()) mime = std::string(avant);
    }
    json::Valeur resultat = json::Valeur::object();
    resultat["donnees"] = commun::base64::encoder_base64(reponse->corps);
    resultat["mime"] = mime;
    return resultat;
}

commun::Resultat<json::Valeur> v2_telecharger_export(Coeur& coeur, natif::services_natifs::ServicesNatifs& services,
                                                     std::string_view chemin, std::string_view date) {
    const auto refus = [] { return commun::erreur(std::string(ADRESSE_REFUSEE)); };
    std::string_view c = chemin;
    // The host of a full link is checked and then dropped: the request goes to the configured
    // origin with the link's path. Refusing '@' and ':' rules out user information and ports, and
    // the host is lowered because host names ignore case.
    if (c.starts_with("https://")) {
        const auto apres = c.substr(8);
        const auto barre = apres.find('/');
        if (barre == std::string_view::npos) return refus();
        const auto autorite = apres.substr(0, barre);
        if (autorite.find('@') != std::string_view::npos || autorite.find(':') != std::string_view::npos)
            return refus();
        std::string hote(autorite);
        std::transform(hote.begin(), hote.end(), hote.begin(), [](unsigned char x) { return std::tolower(x); });
        if (!hote_editeur(hote)) return refus();
        c = apres.substr(barre);
    }
    constexpr std::string_view PREFIXE = "/comptes/v2/compte/export/telecharger?jeton=";
    // The query is passed on as it stands, so everything before the token's value is fixed. A '#'
    // would start a fragment, which HTTP clients do not send.
    if (c.size() < PREFIXE.size() || !c.starts_with(PREFIXE) || c.find("..") != std::string_view::npos ||
        c.find('#') != std::string_view::npos)
        return refus();
    auto origine = lire_adresse_appairage(coeur);
    if (!origine) return commun::erreur(std::string(INTROUVABLE));
    while (!origine->empty() && origine->back() == '/') origine->pop_back();
    http::Requete envoi;
    envoi.url = *origine + std::string(c);
    envoi.taille_max_reponse = EXPORT_MAX;
    if (auto session = ajouter_session(coeur, envoi); !session) return commun::erreur(std::move(session).erreur());
    auto reponse = cs::client_http_standard(true)->executer(std::move(envoi));
    if (!reponse) {
        // EXPORT_MAX is 64 << 20, or 67,108,864 bytes; the message repeats the figure, so change
        // both together.
        if (reponse.erreur().genre == http::ErreurHttp::Genre::TropVolumineuse)
            return commun::erreur("L'archive dépasse 64 Mo : elle n'est pas enregistrée.");
        return commun::erreur("Le service ne répond pas. Vérifiez la connexion, puis relancez l'export.");
    }
    const auto statut = reponse->statut;
    // The statuses with advice of their own must be tested before the general check, which would
    // give them its vaguer message.
    if (statut == 401 || statut == 403)
        return commun::erreur("Votre session n'est plus valide : reconnectez-vous, puis relancez l'export.");
    if (statut == 404 || statut == 410) return commun::erreur("Le lien d'export a expiré : relancez l'export.");
    if (statut == 429) return commun::erreur("Un seul export par jour : réessayez demain.");
    if (statut < 200 || statut > 299)
        return commun::erreur("L'export n'a pas pu être téléchargé pour l'instant : réessayez dans un moment.");
    const std::string nom = "quorlin-export-" + std::string(date) + ".json";
    auto enregistre = services.enregistrer_dans_telechargements(reponse->corps, nom);
    if (!enregistre) return commun::erreur(std::move(enregistre).erreur());
    return json::valeur(*enregistre);
}

}  // namespace quorlin::securite::requetes_v2
