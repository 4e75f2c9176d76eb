/*
 * Carries requests from the page to the switchboard relay and hands back the status and JSON body.
 * The entry points (the page's free-form request, caller card, client answer, conference, parking)
 * check their input, build a RequeteApi and pass it to requete_api_poste, which matches method and
 * path against a fixed table before sending. Commands about a call first turn the page's call id
 * into the engine's id by reading the shared call table under the main lock, and release that lock
 * before the request goes out. Taking back a parked call differs: it places an ordinary outgoing
 * call and then names it in the table under a second lock.
 */
#include "standard/api_poste.hpp"

#include "coeur/commandes_appel.hpp"
#include "coeur/etat_interface.hpp"
#include "commun/texte.hpp"
#include "commun/url.hpp"
#include "standard/client_standard.hpp"
#include "standard/modeles/annuaire.hpp"
#include "standard/occupant.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

namespace quorlin::standard::api_poste {
namespace {

namespace json = commun::json;

// Holds views, not copies: chemin_autorise hands `chemin` on to its caller, so the rows must refer
// to string literals, which live as long as the program.
struct PaireAutorisee {
    std::string_view methode;
    std::string_view chemin;
};

// A new relay path needs a row here for each method, or requete_api_poste refuses it. The pair is
// what counts: "/postes/notes" has a GET row and a POST row, while "/postes/historique/vus"
// accepts POST alone. A row here also opens the path to api_poste, unless the method is DELETE or
// api_poste's own test on dedicated paths excludes it.
constexpr std::array<PaireAutorisee, 19> PAIRES_AUTORISEES{{
    {"GET", "/postes/transcription"},
    {"GET", "/postes/fiche"},
    {"GET", "/postes/historique"},
    {"POST", "/postes/historique/vus"},
    {"GET", "/postes/notes"},
    {"POST", "/postes/notes"},
    {"GET", "/postes/etiquettes"},
    {"GET", "/postes/recherche"},
    {"GET", "/postes/modeles-sms"},
    {"POST", "/postes/appel/conference"},
    {"DELETE", "/postes/appel/conference"},
    {"POST", "/postes/appel/parquer"},
    {"GET", "/postes/parcage"},
    {"GET", "/postes/client"},
    {"GET", "/postes/enregistrement"},
    {"GET", "/postes/vocal"},
    {"GET", "/postes/supervision"},
    {"GET", "/postes/repondre"},
    {"POST", "/postes/repondre"},
}};

// Applies to api_poste alone; identifier_appel adds its pairs without this list. That is why
// "appel" is absent: the page cannot name a call by engine id in its own query. Keep the array
// size equal to the number of keys, since a spare slot would be an empty string and an empty key
// would then be accepted.
constexpr std::array<std::string_view, 8> CLES_REQUETE{"avant", "limite",       "historique", "q",
                                                       "apres", "message", "organisation", "attendre"};

constexpr std::string_view CHEMIN_TRANSCRIPTION = "/postes/transcription";
constexpr std::string_view CHEMIN_FICHE = "/postes/fiche";
constexpr std::string_view CHEMIN_CLIENT = "/postes/client";
constexpr std::string_view CHEMIN_REPONDRE = "/postes/repondre";
constexpr std::string_view CHEMIN_CONFERENCE = "/postes/appel/conference";
constexpr std::string_view CHEMIN_PARQUER = "/postes/appel/parquer";
constexpr std::string_view CHEMIN_PARCAGE = "/postes/parcage";
// Compared as a prefix, so it reserves the conference and parking paths and whatever else is
// listed under it later. "/postes/parcage" lies outside it and stays open to api_poste.
constexpr std::string_view PREFIXE_APPEL = "/postes/appel/";

// Gives 0 to 15, or -1 for any other character; normaliser_chemin tests for the negative value
// before it does arithmetic with the result.
int valeur_hexa(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Printable ASCII without space, 1 to 256 bytes: an identifier the relay can be given as it is.
bool est_reference_imprimable(std::string_view texte) {
    return !texte.empty() && texte.size() <= 256 && std::ranges::all_of(texte, [](char c) { return c >= '!' && c <= '~'; });
}

// A short text the page gives: at most `n` characters, no control character.
bool est_texte_court(std::string_view texte, std::size_t n) {
    // The text is short enough when cutting it to `n` characters removes nothing, so the two byte
    // sizes are equal. An empty text passes; callers that need content test for it themselves.
    return commun::texte::premiers_caracteres(texte, n).size() == texte.size() && !commun::texte::contient_controle(texte);
}

// The status is copied without being judged, so a response with an error status still comes out as
// a value and not as an error.
ReponseApi lire_reponse(const client_standard::ReponseStandard& reponse) {
    ReponseApi sortie{reponse.statut, Valeur(nullptr)};
    // A body that does not parse leaves `corps` at the null set above, and the status still
    // reaches the page.
    if (auto valeur = json::analyser(reponse.corps)) sortie.corps = std::move(valeur).valeur();
    return sortie;
}

// Main lock held: the call takes the name, and is identified again as a call that came without one.
void nommer_appel(std::vector<coeur::appel::Appel>& appels, std::string_view id, std::string nom) {
    // Stops at the first match. When the call has left the table in the meantime, nothing is
    // changed and nothing is reported.
    for (auto& appel : appels)
        if (appel.id == id) {
            appel.nom = std::move(nom);
            appel.nomAnnuaire = false;
            appel.identification.reset();
            return;
        }
}

}  // namespace

// Decoding comes first and dot segments second, so "%2E%2E" acts exactly like "..". For example
// "/postes/x/../%6Eotes" decodes to "/postes/x/../notes" and comes out as "/postes/notes".
// Decoding happens once: "%252F" becomes the literal text "%2F", which then matches no listed
// path.
std::optional<std::string> normaliser_chemin(std::string_view chemin) {
    if (!chemin.starts_with('/')) return std::nullopt;
    std::string decode;
    for (std::size_t i = 0; i < chemin.size(); ++i) {
        const char c = chemin[i];
        if (c == '?' || c == '#' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
        if (c != '%') {
            decode.push_back(c);
            continue;
        }
        // Both digits must lie inside the text, so a "%4" at the very end is refused here before
        // anything is read past it.
        if (i + 2 >= chemin.size() || valeur_hexa(chemin[i + 1]) < 0 || valeur_hexa(chemin[i + 2]) < 0)
            return std::nullopt;
        // The first digit counts sixteen times: "%6E" gives 6 * 16 + 14 = 110, the letter "n".
        const char octet = static_cast<char>(valeur_hexa(chemin[i + 1]) * 16 + valeur_hexa(chemin[i + 2]));
        // What decodes to a separator, a backslash or a control could name another path.
        if (octet == '/' || octet == '\\' || octet == '?' || octet == '#' || static_cast<unsigned char>(octet) < 0x20 ||
            octet == 0x7F)
            return std::nullopt;
        decode.push_back(octet);
        // Skips the two digits just used; the loop's own increment passes the "%".
        i += 2;
    }
    // Dot segments removed (RFC 3986, 5.2.4); an empty segment is refused.
    std::vector<std::string_view> segments;
    std::string_view reste(decode);
    // Drops the leading "/", so that the first segment is not taken for an empty one.
    reste.remove_prefix(1);
    for (;;) {
        const auto fin = reste.find('/');
        const auto segment = reste.substr(0, fin);
        // Also refuses a trailing slash, and "/" alone, since both end in an empty segment.
        if (segment.empty()) return std::nullopt;
        if (segment == "..") {
            // A ".." at the root has nothing to remove and is ignored, so "/../postes/notes" gives
            // "/postes/notes".
            if (!segments.empty()) segments.pop_back();
        } else if (segment != ".") {
            segments.push_back(segment);
        }
        // Without a further "/" the segment just handled was the last; the test must precede the
        // next line, which would otherwise add 1 to npos.
        if (fin == std::string_view::npos) break;
        reste.remove_prefix(fin + 1);
    }
    std::string normalise;
    for (const auto segment : segments) {
        normalise.push_back('/');
        normalise.append(segment);
    }
    // Reached with no segment left for paths such as "/." or "/postes/..", which stand for the
    // root.
    return normalise.empty() ? std::string("/") : normalise;
}

std::optional<std::string_view> chemin_autorise(std::string_view methode, std::string_view chemin) {
    const auto normalise = normaliser_chemin(chemin);
    if (!normalise) return std::nullopt;
    // Method and path are compared exactly, case included, so "get" matches no row. The view
    // returned points into the table and not into the local `normalise`, so it stays valid after
    // the return.
    for (const auto& paire : PAIRES_AUTORISEES)
        if (paire.methode == methode && paire.chemin == *normalise) return paire.chemin;
    return std::nullopt;
}

std::string composer_url_requete(std::string_view origine, std::string_view chemin, const Paires& paires) {
    commun::url::Requete requete;
    for (const auto& [cle, valeur] : paires)
        if (!valeur.empty()) requete.ajouter(cle, valeur);
    // The "?" is added only when a pair survived, so a request whose values are all empty goes out
    // as the bare path.
    std::string url = std::string(origine) + std::string(chemin);
    if (!requete.vide()) url += "?" + requete.texte();
    return url;
}

Valeur reponse_page(const ReponseApi& reponse) {
    Valeur objet = Valeur::object();
    objet["statut"] = reponse.statut;
    objet["corps"] = reponse.corps;
    return objet;
}

std::string serialiser_reponse_standard(std::uint16_t statut, const Valeur& corps) {
    return json::ecrire(reponse_page({statut, corps}));
}

// Without a pairing the function returns at once, before the path is examined. `lien` supplies
// both the origin of the URL and the account the request is executed with.
commun::Resultat<ReponseApi> requete_api_poste(const std::shared_ptr<coeur::coeur::Coeur>& coeur, RequeteApi requete) {
    const auto lien = client_standard::obtenir_lien_poste(*coeur);
    if (!lien) return commun::erreur(std::string(client_standard::NON_RELIE));
    // Run on the spot so that each early return inside it, whether a refusal, an oversized body or
    // a failed exchange, still passes through the end-of-session step below before the caller gets
    // the result.
    const auto resultat = [&]() -> commun::Resultat<ReponseApi> {
        const auto client = client_standard::client_http_standard(requete.long_);
        const auto chemin = chemin_autorise(requete.methode, requete.chemin);
        if (!chemin) return commun::erreur(std::string(DEMANDE_NON_PREVUE));
        commun::http::Requete http;
        http.methode = requete.methode;
        // The listed path itself: never the page's spelling of it.
        http.url = composer_url_requete(lien->origine, *chemin, requete.requete);
        if (requete.corps) {
            // The limit is measured in bytes on the serialised text, the same text that is sent,
            // so accented letters and JSON escapes count at their encoded size.
            const auto texte = json::ecrire(*requete.corps);
            if (texte.size() > CORPS_MAX) return commun::erreur(std::string(TEXTE_TROP_LONG));
            http.entetes.ajouter("content-type", "application/json");
            http.corps_texte(texte);
        }
        auto reponse = client_standard::executer_requete_standard(*client, std::move(http), lien->compte);
        if (!reponse) return commun::erreur(std::move(reponse).erreur().texte);
        return lire_reponse(*reponse);
    }();
    (void)occupant::terminer_session_occupant(*coeur);
    return resultat;
}

std::optional<std::pair<std::string, std::optional<std::string>>> references_appel(
    const std::vector<coeur::appel::Appel>& appels, std::string_view id) {
    for (const auto& appel : appels)
        if (appel.id == id) {
            // A call that exists but has no engine id yet gives the same answer as an unknown one,
            // because the relay could not be told which call is meant.
            if (!appel.idMoteur) return std::nullopt;
            return std::pair{*appel.idMoteur, appel.organisation};
        }
    return std::nullopt;
}

commun::Resultat<ReponseApi> api_poste(const std::shared_ptr<coeur::coeur::Coeur>& coeur, const std::string& methode,
                                       const std::string& chemin, const std::vector<std::vector<std::string>>& requete,
                                       std::optional<Valeur> corps) {
    // One refusal text for each rejected part, so the page does not learn whether the method, the
    // path or the query was at fault.
    const auto refus = [] { return commun::erreur(std::string(DEMANDE_NON_PREVUE)); };
    // DELETE has a row in the table but is kept for conference_annuler.
    if (methode != "GET" && methode != "POST") return refus();
    // The paths of the dedicated commands, however they are spelt.
    const auto normalise = normaliser_chemin(chemin).value_or(chemin);
    // A path that cannot be normalised is compared as it was typed; if it slips past this test,
    // requete_api_poste normalises it again and refuses it.
    if (normalise.starts_with(PREFIXE_APPEL) || normalise == CHEMIN_REPONDRE || normalise == CHEMIN_CLIENT || normalise == CHEMIN_FICHE)
        return refus();
    Paires paires;
    for (const auto& paire : requete) {
        // The size test has to come first, because the tests after it read both elements. A single
        // bad pair refuses the whole request rather than being dropped.
        if (paire.size() != 2 || std::ranges::find(CLES_REQUETE, paire[0]) == CLES_REQUETE.end() ||
            !est_texte_court(paire[1], 256))
            return refus();
        paires.emplace_back(paire[0], paire[1]);
    }
    // The path goes on as the page wrote it, and the executor replaces it with the listed one. The
    // transcription path alone selects the client with the long time-out here.
    return requete_api_poste(coeur, {.methode = methode,
                                     .long_ = normalise == CHEMIN_TRANSCRIPTION,
                                     .chemin = chemin,
                                     .requete = std::move(paires),
                                     .corps = std::move(corps)});
}

// `id` takes precedence: when it is given, `historique` is not looked at, even if the call turns
// out to be unknown. The result starts with one "appel" or "historique" pair, followed by
// "organisation" when a usable one is known.
commun::Resultat<Paires> identifier_appel(const std::shared_ptr<coeur::coeur::Coeur>& coeur,
                                          const std::optional<std::string>& id,
                                          const std::optional<std::string>& historique,
                                          const std::optional<std::string>& organisation) {
    Paires paires;
    std::optional<std::string> a_envoyer = organisation;
    if (id) {
        std::optional<std::pair<std::string, std::optional<std::string>>> references;
        {
            // The references are copied out within this block, so the lock is free again before
            // any network exchange.
            std::lock_guard verrou(coeur->verrou);
            references = references_appel(coeur->etat.appels, *id);
        }
        if (!references || !est_reference_imprimable(references->first))
            return commun::erreur(std::string(APPEL_INCONNU));
        paires.emplace_back("appel", references->first);
        // The organisation recorded on the call wins over the page's. With "a" from the page and
        // "b" on the call, "b" is sent; with none on the call, "a" remains.
        if (references->second) a_envoyer = references->second;
    } else {
        if (!historique || !est_reference_imprimable(*historique)) return commun::erreur(std::string(FICHE_INCONNUE));
        paires.emplace_back("historique", *historique);
    }
    // An organisation that is not a valid directory identifier is left out silently, and the
    // request goes ahead without it.
    if (a_envoyer && standard::modeles::annuaire::est_identifiant_annuaire(*a_envoyer)) paires.emplace_back("organisation", *a_envoyer);
    return paires;
}

commun::Resultat<ReponseApi> consulter_appel_standard(const std::shared_ptr<coeur::coeur::Coeur>& coeur,
                                                      std::string_view chemin, const std::optional<std::string>& id,
                                                      const std::optional<std::string>& historique,
                                                      const std::optional<std::string>& organisation) {
    auto paires = identifier_appel(coeur, id, historique, organisation);
    if (!paires) return commun::erreur(std::move(paires).erreur());
    return requete_api_poste(coeur, {.methode = "GET",
                                     .long_ = false,
                                     .chemin = std::string(chemin),
                                     .requete = std::move(*paires),
                                     .corps = std::nullopt});
}

// The presence of `corps` picks the exchange. Without it, a GET carries the identification in the
// query; with it, a POST carries the same pairs inside the body and leaves the query empty.
commun::Resultat<ReponseApi> repondre_client(const std::shared_ptr<coeur::coeur::Coeur>& coeur,
                                             const std::optional<std::string>& id,
                                             const std::optional<std::string>& historique,
                                             const std::optional<std::string>& organisation,
                                             std::optional<Valeur> corps) {
    auto paires = identifier_appel(coeur, id, historique, organisation);
    if (!paires) return commun::erreur(std::move(paires).erreur());
    if (!corps)
        return requete_api_poste(coeur, {.methode = "GET",
                                         .long_ = false,
                                         .chemin = std::string(CHEMIN_REPONDRE),
                                         .requete = std::move(*paires),
                                         .corps = std::nullopt});
    // The identification is written in as named keys, which calls for a JSON object; an array or a
    // plain string is refused before that.
    if (!corps->is_object()) return commun::erreur(std::string(DEMANDE_NON_PREVUE));
    // Written after the page's own content, so a key of the same name is overwritten: an "appel"
    // supplied in the body gives way to the engine id found from `id`.
    for (const auto& [cle, valeur] : *paires) (*corps)[cle] = valeur;
    return requete_api_poste(coeur, {.methode = "POST",
                                     .long_ = true,
                                     .chemin = std::string(CHEMIN_REPONDRE),
                                     .requete = {},
                                     .corps = std::move(corps)});
}

commun::Resultat<std::string> normaliser_cible_conference(std::string_view cible) {
    const auto rognee = commun::texte::rogner(cible);
    std::string sortie;
    // One letter is enough to make the text a name instead of a number. "06 12.34" is a number and
    // becomes "061234"; "poste 12" is a name, keeps its space and fails the character test below.
    // An empty text counts as a number and is refused as empty.
    const bool numero = std::ranges::all_of(rognee, [](char c) {
        return (c >= '0' && c <= '9') || c == ' ' || c == '+' || c == '.' || c == '(' || c == ')' || c == '-';
    });
    if (numero)
        std::ranges::copy_if(rognee, std::back_inserter(sortie), [](char c) { return (c >= '0' && c <= '9') || c == '+'; });
    else
        sortie = std::string(rognee);
    // Tested on the reduced text, so separators removed from a number do not count towards the 80
    // bytes, and a number made of brackets and dashes alone ends up empty and is refused.
    const bool valide =
        !sortie.empty() && sortie.size() <= 80 && std::ranges::all_of(sortie, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
                   c == '.' || c == '-' || c == '#' || c == '*';
        });
    // The prefixes are compared with case. "parc-" is the form reprendre_appel_parque dials to
    // reach a parking place.
    if (!valide || sortie.starts_with("parc-") || sortie.starts_with("nox-"))
        return commun::erreur(std::string(PARTICIPANT_REFUSE));
    return sortie;
}

// Success has two shapes: an id to put in the request, or an empty optional meaning that the
// request need not name a call. Callers test the outer result for refusal and then the inner one
// for the id. The single lock covers both the lookup and the count, so they describe the same
// moment.
commun::Resultat<std::optional<std::string>> verifier_appel_standard(coeur::coeur::Coeur& coeur, std::string_view id) {
    std::lock_guard verrou(coeur.verrou);
    const auto& appels = coeur.etat.appels;
    const auto references = references_appel(appels, id);
    if (!references) return commun::erreur(std::string(APPEL_INCONNU));
    // The references say nothing about how the call is carried, so the table is searched again:
    // the call must be unfinished and marked as going through the switchboard.
    const bool via_standard = std::ranges::any_of(appels, [&](const coeur::appel::Appel& a) {
        return a.id == id && !a.fin && a.viaStandard;
    });
    if (!via_standard) return commun::erreur(std::string(HORS_STANDARD));
    // Counts switchboard calls in progress or on hold across the station. One in progress and one
    // on hold make 2, so the id is returned; one in progress beside a call in another phase makes
    // 1, and no id is needed.
    const auto etablis = std::ranges::count_if(appels, [](const coeur::appel::Appel& a) {
        return !a.fin && a.viaStandard && (a.phase == coeur::appel::PhaseAppel::EnCours || a.phase == coeur::appel::PhaseAppel::Attente);
    });
    if (etablis >= 2 && est_reference_imprimable(references->first)) return std::optional<std::string>(references->first);
    return std::optional<std::string>();
}

commun::Resultat<ReponseApi> conference_ajouter(const std::shared_ptr<coeur::coeur::Coeur>& coeur, const std::string& id,
                                                const std::string& cible) {
    // The local checks run before the relay is contacted: microphone first, then the target, then
    // the call. The first failure is the one reported.
    if (auto libre = coeur::commandes_appel::verifier_micro_pour_appeler(*coeur, cible); !libre)
        return commun::erreur(std::move(libre).erreur());
    auto normalisee = normaliser_cible_conference(cible);
    if (!normalisee) return commun::erreur(std::move(normalisee).erreur());
    auto appel = verifier_appel_standard(*coeur, id);
    if (!appel) return commun::erreur(std::move(appel).erreur());
    Valeur corps = Valeur::object();
    // The first star opens the result and the second the optional inside it; the key is absent
    // when the call needs no naming.
    if (*appel) corps["appel"] = **appel;
    corps["cible"] = *normalisee;
    return requete_api_poste(coeur, {.methode = "POST",
                                     .long_ = true,
                                     .chemin = std::string(CHEMIN_CONFERENCE),
                                     .requete = {},
                                     .corps = std::move(corps)});
}

// Takes no call id and sends neither query nor body, so the DELETE itself is the whole request.
commun::Resultat<ReponseApi> conference_annuler(const std::shared_ptr<coeur::coeur::Coeur>& coeur) {
    return requete_api_poste(coeur, {.methode = "DELETE",
                                     .long_ = false,
                                     .chemin = std::string(CHEMIN_CONFERENCE),
                                     .requete = {},
                                     .corps = std::nullopt});
}

commun::Resultat<ReponseApi> parquer(const std::shared_ptr<coeur::coeur::Coeur>& coeur, const std::string& id,
                                     std::optional<std::uint64_t> place) {
    // A missing place is allowed and simply leaves "place" out of the body; a given one must be 1
    // to 9, so 0 is refused rather than read as missing.
    if (place && (*place < 1 || *place > 9)) return commun::erreur(std::string(PLACE_HORS_BORNES));
    auto appel = verifier_appel_standard(*coeur, id);
    if (!appel) return commun::erreur(std::move(appel).erreur());
    Valeur corps = Valeur::object();
    if (*appel) corps["appel"] = **appel;
    if (place) corps["place"] = *place;
    return requete_api_poste(coeur, {.methode = "POST",
                                     .long_ = false,
                                     .chemin = std::string(CHEMIN_PARQUER),
                                     .requete = {},
                                     .corps = std::move(corps)});
}

commun::Resultat<ReponseApi> parcage(const std::shared_ptr<coeur::coeur::Coeur>& coeur) {
    return requete_api_poste(coeur, {.methode = "GET",
                                     .long_ = false,
                                     .chemin = std::string(CHEMIN_PARCAGE),
                                     .requete = {},
                                     .corps = std::nullopt});
}

// Works in three steps: read host and line under the lock, place the call without it, then take
// the lock again to set the name. The returned id is that of the new outgoing call, whether or not
// a name was applied.
commun::Resultat<std::string> reprendre_appel_parque(const std::shared_ptr<coeur::coeur::Coeur>& coeur, std::uint64_t place,
                                                     const std::optional<std::string>& etablissement,
                                                     const std::optional<std::string>& nom) {
    if (place < 1 || place > 9) return commun::erreur(std::string(PLACE_HORS_BORNES));
    std::optional<std::string> hote;
    std::optional<std::string> ligne;
    {
        std::lock_guard verrou(coeur->verrou);
        const auto& etat = coeur->etat;
        // The host comes from the switchboard account's own address; without one the station is
        // treated as not paired.
        if (etat.adresse_standard) hote = coeur::appel::extraire_domaine_uri(*etat.adresse_standard);
        // The line is used only if the held directory lists a line with that `etablissement`.
        // Otherwise `ligne` stays empty and the call is still placed, without a chosen line.
        if (etablissement && standard::modeles::annuaire::est_identifiant_annuaire(*etablissement) && etat.lien.annuaire &&
            std::ranges::any_of(etat.lien.annuaire->sortie.lignes,
                                [&](const auto& l) { return l.etablissement == *etablissement; }))
            ligne = etablissement;
    }
    if (!hote) return commun::erreur(std::string(client_standard::NON_RELIE));
    // Place 4 gives "sip:parc-4@" followed by the host.
    auto id = coeur::commandes_appel::composer_appel(coeur, "sip:parc-" + std::to_string(place) + "@" + *hote, ligne);
    if (!id) return id;
    if (nom) {
        const auto propre = commun::texte::rogner(*nom);
        // An empty, overlong or control-bearing name is skipped without an error, because the call
        // has already been placed by then.
        if (!propre.empty() && est_texte_court(propre, 80)) {
            {
                std::lock_guard verrou(coeur->verrou);
                nommer_appel(coeur->etat.appels, *id, std::string(propre));
            }
            // Publishes the state once the name is in the table and the lock has been released by
            // the block above.
            coeur::etat_interface::publier_etat(*coeur);
        }
    }
    return id;
}

}  // namespace quorlin::standard::api_poste
