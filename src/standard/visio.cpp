/*
 * Watches the relay for incoming video calls and carries out the commands that place, answer,
 * follow and end them. surveiller_visio repeats passe_visio, whose list goes to
 * traiter_visios_entrantes; this sorts the calls into offered, busy and gone under the main lock,
 * then sends gestures, writes history and publishes after releasing it. Commands share
 * visio_courante, visios_entrantes and visios_traitees with the watch, so a call handled by a
 * gesture is not offered again by the next list. Requests leave without the main lock held, and
 * replies pass through the readers, which drop or replace what they cannot accept.
 */
#include "standard/visio.hpp"

#include "coeur/appel.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/historique.hpp"
#include "coeur/numero.hpp"
#include "coeur/pont.hpp"
#include "coeur/sauvegardes.hpp"
#include "coeur/scrutation.hpp"
#include "coeur/sonnerie_visio.hpp"
#include "commun/journaliseur.hpp"
#include "commun/taches.hpp"
#include "commun/temps.hpp"
#include "commun/texte.hpp"
#include "commun/url.hpp"
#include "standard/modeles/annuaire.hpp"
#include "standard/occupant.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <utility>

namespace quorlin::standard::visio {
namespace {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::coeur::visio";

using namespace std::chrono_literals;
using coeur::appel::PhaseAppel;
using coeur::historique::LigneHistorique;
namespace json = commun::json;
namespace texte = commun::texte;

// The pause passe_visio asks for when the relay answered at once instead of holding the request.
constexpr auto PAUSE_REPONSE_IMMEDIATE = 3s;
// Applies to text members of a reply; NOM_MAX applies only to a participant given as a bare
// string. The name inside a participant object is therefore cut at 120, not 80.
constexpr std::size_t TEXTE_MAX = 120;
constexpr std::size_t NOM_MAX = 80;

using Liste = commun::Resultat<std::vector<VisioEntrante>, ErreurStandard>;
using ResultatAppel = commun::Resultat<AppelVisio, ErreurStandard>;

// None of "/", "?", "#", "%" or "." is accepted, so a text made of these characters can be placed
// in a URL path without encoding.
bool caractere_sur(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
// True for an empty text, so callers must check the length themselves.
bool tout_sur(std::string_view texte) { return std::ranges::all_of(texte, caractere_sur); }

// Without a status the error was decided here rather than read from a reply, so tests such as
// statut == 404 do not match it.
ErreurStandard erreur_texte(std::string_view texte, std::optional<std::uint16_t> statut = std::nullopt) {
    return ErreurStandard{std::string(texte), statut};
}

// Gives null for an absent name and also for a value that is not an object, so callers need no
// type test first. The pointer leads into the given value and must not outlive it.
const Valeur* membre(const Valeur& valeur, std::string_view cle) {
    if (!valeur.is_object()) return nullptr;
    auto it = valeur.find(std::string(cle));
    return it == valeur.end() ? nullptr : &*it;
}

// The phases in which the user is on the phone: a ringing or ended call does not count.
bool phase_en_ligne(PhaseAppel phase) {
    return phase == PhaseAppel::Numerotation || phase == PhaseAppel::EnCours || phase == PhaseAppel::Attente ||
           phase == PhaseAppel::Transfert;
}

// Reads the core's calls, so the main lock must be held by the caller.
std::vector<coeur::appel::VueAppel> vues(const coeur::coeur::EtatCoeur& etat) {
    return coeur::etat_interface::vues_appels(etat.appels, commun::temps::maintenant());
}

std::shared_ptr<commun::http::Client> client_court() { return client_standard::client_http_standard(false); }

commun::http::Requete requete_json(std::string url, const Valeur& corps) {
    commun::http::Requete requete;
    requete.methode = "POST";
    requete.url = std::move(url);
    requete.entetes.ajouter("content-type", "application/json");
    requete.corps_texte(json::ecrire(corps));
    return requete;
}

// Members in ascending order of their names, as the relay's other bodies are written.
Valeur objet_trie(std::vector<std::pair<std::string, std::string>> membres) {
    // Sorted before insertion, so the written order does not depend on how callers listed the
    // members: cible, organisation, bascule goes out as bascule, cible, organisation.
    std::ranges::sort(membres);
    Valeur objet = Valeur::object();
    for (auto& [cle, valeur] : membres) objet.emplace(std::move(cle), std::move(valeur));
    return objet;
}

void ajouter_organisation(std::vector<std::pair<std::string, std::string>>& membres,
                          const std::optional<std::string>& organisation) {
    // An empty organisation is treated as none, and the member is left out.
    if (organisation && !organisation->empty()) membres.emplace_back("organisation", *organisation);
}

// The list, or none when the wake-up came first. Neither wins a tie by rule.
std::optional<Liste> lister_ou_reveil(const std::shared_ptr<coeur::coeur::Coeur>& coeur, const EtatSurveillance& etat,
                                      const LienPoste& lien) {
    // The request works on copies of the client pointer and the link, so it does not rely on this
    // call's references.
    return coeur::scrutation::courir_contre_reveil(
        coeur->taches, coeur->signal_visio,
        [client = etat.client_long, lien](commun::taches::Annulation* annulation) {
            // The canceller is handed to the request so that it can be cut short while the relay
            // is still holding it.
            return lister_visios_entrantes(*client, lien, ATTENTE_MAX, annulation);
        },
        coeur::scrutation::Egalite::AuHasard);
}

void ecrire_manquee(coeur::coeur::Coeur& coeur, const VisioEntrante& visio) {
    {
        std::lock_guard verrou(coeur.verrou);
        auto& etat = coeur.etat;
        // The set allows one line per call: if the identifier is already there, nothing is
        // inserted, saved or published.
        if (!etat.visios_manquees.insert(visio.appel).second) return;
        LigneHistorique ligne;
        ligne.id = "visio-" + visio.appel;
        ligne.sens = coeur::appel::SensAppel::Entrant;
        ligne.numero = visio.de.poste;
        ligne.nom = visio.de.nom;
        // The start comes from the relay's text when it is plausible, otherwise from the local
        // clock.
        ligne.debut = date_historique(visio.depuis, commun::temps::maintenant());
        ligne.dureeSecondes = 0;
        ligne.issue = coeur::historique::IssueAppel::NonRepondu;
        ligne.manque = true;
        ligne.vu = false;
        ligne.enregistrement = coeur::historique::StatutEnregistrement::Aucun;
        ligne.note = false;
        ligne.video = true;
        // Put at the head without sorting. The bounding step follows under the same lock, so the
        // list is never seen longer than that step allows.
        etat.historique.insert(etat.historique.begin(), std::move(ligne));
        coeur::historique::borner_historique(etat.historique);
        ++etat.revision_historique;
    }
    (void)coeur::sauvegardes::sauvegarder_historique(coeur);
    coeur::etat_interface::publier_etat(coeur);
}

// The identifier is the one the request was about, used when the reply carries none. With no
// identifier on either side the reply counts as unreadable.
ResultatAppel lire_ou_illisible(const client_standard::ReponseStandard& reponse, const std::optional<std::string>& id) {
    auto lu = lire_appel_visio(reponse.corps, id);
    if (!lu) return commun::erreur(erreur_texte(REPONSE_ILLISIBLE, reponse.statut));
    return std::move(*lu);
}

}  // namespace

// ---- Readers and checks ----

bool identifiant_visio_valide(std::string_view texte) {
    // Besides the length of 6 to 64, the character rule lets the identifier go into a request path
    // as it is.
    return texte.size() >= 6 && texte.size() <= 64 && tout_sur(texte);
}

bool geste_valide(std::string_view geste) { return std::ranges::find(GESTES, geste) != std::end(GESTES); }

// Anything but the two live states counts as ended, including a state this code does not know.
bool visio_terminee(std::string_view etat) { return etat != "sonne" && etat != "accepte"; }

// Absent, not a string and blank all give none, so callers treat the three alike. The text is
// trimmed first and cut to 120 characters afterwards.
std::optional<std::string> lire_texte_visio(const Valeur& valeur, std::string_view cle) {
    const Valeur* v = membre(valeur, cle);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    const auto rogne = texte::rogner(v->get_ref<const std::string&>());
    if (rogne.empty()) return std::nullopt;
    return std::string(texte::premiers_caracteres(rogne, TEXTE_MAX));
}

std::optional<ParticipantVisio> lire_participant_visio(const Valeur* valeur) {
    if (valeur == nullptr) return std::nullopt;
    // The relay may give a participant as plain text: it becomes the name, without trimming, and
    // no station is known.
    if (valeur->is_string())
        return ParticipantVisio{std::string(texte::premiers_caracteres(valeur->get_ref<const std::string&>(), NOM_MAX)),
                                std::nullopt};
    if (!valeur->is_object()) return std::nullopt;
    auto poste = lire_texte_visio(*valeur, "poste");
    auto nom = lire_texte_visio(*valeur, "nom");
    // An object with only "poste" set to "p1" gives both the name "p1" and the station "p1"; with
    // neither member there is no participant.
    if (!nom) nom = poste;
    if (!nom) return std::nullopt;
    return ParticipantVisio{std::move(*nom), std::move(poste)};
}

std::optional<VisioEntrante> lire_visio_entrante(const Valeur& valeur) {
    auto appel = lire_texte_visio(valeur, "appel");
    // The identifier is the one member that is required, because a call without a valid one could
    // not be answered: envoyer_geste_visio refuses it.
    if (!appel || !identifiant_visio_valide(*appel)) return std::nullopt;
    VisioEntrante visio;
    visio.appel = std::move(*appel);
    // An unreadable caller still gets a name to show, but no station, so the call can never match
    // a colleague who is on the phone.
    visio.de = lire_participant_visio(membre(valeur, "de")).value_or(ParticipantVisio{std::string(UN_COLLEGUE), std::nullopt});
    visio.depuis = lire_texte_visio(valeur, "depuis");
    visio.expire = lire_texte_visio(valeur, "expire");
    return visio;
}

std::optional<AppelVisio> lire_appel_visio(std::string_view corps, const std::optional<std::string>& connu) {
    auto analyse = json::analyser(corps);
    if (!analyse) return std::nullopt;
    const Valeur& valeur = *analyse;
    AppelVisio appel;
    // A valid identifier in the body wins over the known one; an invalid one is treated as
    // missing.
    if (auto id = lire_texte_visio(valeur, "appel"); id && identifiant_visio_valide(*id))
        appel.appel = std::move(*id);
    else if (connu)
        appel.appel = *connu;
    else
        return std::nullopt;
    // A missing or unknown state stays "termine", so an odd reply frees the station instead of
    // holding it in a call.
    appel.etat = "termine";
    if (const Valeur* etat = membre(valeur, "etat"); etat && etat->is_string()) {
        const auto& t = etat->get_ref<const std::string&>();
        if (std::ranges::find(ETATS, t) != std::end(ETATS)) appel.etat = t;
    }
    if (const Valeur* role = membre(valeur, "role"); role && role->is_string()) {
        const auto& t = role->get_ref<const std::string&>();
        if (t == "appele" || t == "appelant") appel.role = t;
    }
    appel.de = lire_participant_visio(membre(valeur, "de"));
    appel.vers = lire_participant_visio(membre(valeur, "vers"));
    // A link that fails the check is left out while the rest of the call is kept.
    if (const Valeur* lien = membre(valeur, "lien"); lien && lien->is_string())
        appel.lien = valider_lien_visio(lien->get_ref<const std::string&>());
    appel.expire = lire_texte_visio(valeur, "expire");
    return appel;
}

std::optional<std::string> extraire_cle_lien_visio(std::string_view fragment) {
    std::vector<std::string_view> entrees;
    // The loop stores an entry before it looks for the end, so even an empty fragment gives one
    // entry and entrees[0] exists.
    for (std::size_t debut = 0;;) {
        const auto fin = fragment.find('&', debut);
        entrees.push_back(fragment.substr(debut, fin == std::string_view::npos ? std::string_view::npos : fin - debut));
        if (fin == std::string_view::npos) break;
        debut = fin + 1;
    }
    std::size_t i = 0;
    if (entrees[0] == "auto" || entrees[0] == "auto-audio") ++i;
    // Exactly one entry must remain after the optional marker. "auto" alone leaves none, and a key
    // followed by "&auto" leaves two: both are refused.
    if (i + 1 != entrees.size()) return std::nullopt;
    const auto entree = entrees[i];
    // 47 is the 4 characters of "e2e=" plus a key of 43 characters.
    if (entree.size() != 47 || !entree.starts_with("e2e=") || !tout_sur(entree.substr(4))) return std::nullopt;
    return std::string(entree.substr(4));
}

std::optional<std::string> valider_lien_visio(std::string_view texte_lien) {
    const auto rogne = texte::rogner(texte_lien);
    auto url = commun::url::analyser_url(rogne);
    if (!url || url->schema != "https") return std::nullopt;
    // The parser leaves "@host" without user information: the authority is checked as written.
    const auto autorite = rogne.substr(rogne.find("//") + 2);
    if (!url->utilisateur.empty() || autorite.substr(0, autorite.find_first_of("/?#")).find('@') != std::string_view::npos)
        return std::nullopt;
    // The "?" is also looked for in the text as written, which refuses a link whose query is
    // present but empty.
    if (url->requete || rogne.find('?') != std::string_view::npos) return std::nullopt;
    // 35 is the 3 characters of "/v/" plus 32 from the restricted set.
    if (url->chemin.size() != 35 || !url->chemin.starts_with("/v/") || !tout_sur(url->chemin.substr(3)))
        return std::nullopt;
    // A fragment is optional. When present it is "auto", "auto-audio", or a form from which the
    // key can be extracted.
    if (url->fragment && *url->fragment != "auto" && *url->fragment != "auto-audio" &&
        !extraire_cle_lien_visio(*url->fragment))
        return std::nullopt;
    // The link is put together again from the parsed origin, path and fragment rather than
    // returned as it was received.
    std::string normal = commun::url::origine(*url) + url->chemin;
    if (url->fragment) normal += "#" + *url->fragment;
    return normal;
}

std::optional<std::string> extraire_identifiant_collegue(const std::optional<std::string>& texte_numero) {
    if (!texte_numero) return std::nullopt;
    std::string_view garde = texte::rogner(*texte_numero);
    // "sip:accueil@hote;x=1" leaves "accueil" for the checks below; a text without the prefix is
    // kept whole.
    if (garde.starts_with("sip:")) {
        garde.remove_prefix(4);
        garde = garde.substr(0, garde.find_first_of("@;"));
    }
    if (garde.empty()) return std::nullopt;
    // Leading "+" signs are skipped for the digit test only. For a text made of nothing but "+",
    // the minimum keeps the cut inside the text and leaves an empty rest.
    const auto chiffres = garde.substr(std::min(garde.find_first_not_of('+'), garde.size()));
    // Seven digits or more are taken for a telephone number, not a colleague: "1234567" gives
    // none, while "123456" goes on to the directory check.
    if (chiffres.size() >= 7 && std::ranges::all_of(chiffres, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    if (!standard::modeles::annuaire::est_identifiant_annuaire(garde)) return std::nullopt;
    return std::string(garde);
}

ErreurStandard traduire_erreur_visio(std::uint16_t statut, std::string_view corps) {
    auto analyse = json::analyser(corps);
    const auto erreur = analyse ? lire_texte_visio(*analyse, "erreur") : std::nullopt;
    // The relay's own words are shown for these statuses only; for others the general translation
    // decides.
    if (erreur && (statut == 400 || statut == 404 || statut == 409 || statut == 410 || statut == 422))
        return ErreurStandard{*erreur, statut};
    // A 404 without a text of its own means the service is missing. The status is kept because the
    // busy gesture looks at it to choose its fallback.
    if (statut == 404) return erreur_texte(VISIO_HORS_SERVICE, 404);
    return client_standard::traduire_erreur_standard(statut, corps);
}

std::string date_historique(const std::optional<std::string>& texte_date, commun::temps::Instant maintenant) {
    // A date far off (a wrong clock at the switchboard, a made-up value) would put the line at
    // the top or the bottom of the history for good: the local instant stands in for it.
    using namespace std::chrono;
    constexpr auto AN_2000 = sys_days{year{2000} / January / 1};
    if (texte_date) {
        // Both bounds are inclusive, and a clock up to 24 hours ahead is tolerated: a start three
        // hours in the future is kept, one in 1970 gives the local instant.
        if (auto lu = commun::temps::lire_rfc3339(*texte_date); lu && *lu >= AN_2000 && *lu <= maintenant + 24h)
            return coeur::appel::horodater_rfc3339(*lu);
    }
    return coeur::appel::horodater_rfc3339(maintenant);
}

// ---- Requests ----

Liste lister_visios_entrantes(const commun::http::Client& client, const LienPoste& lien, std::uint8_t attendre,
                              commun::taches::Annulation* annulation) {
    commun::http::Requete requete;
    // The wait is capped at ATTENTE_MAX whatever the caller asks.
    requete.url = lien.origine + std::string(CHEMIN_ENTRANTS) + "?attendre=" +
                  std::to_string(std::min(attendre, ATTENTE_MAX));
    // Only the pointer is kept, so the canceller must live until the request has ended.
    requete.annulation = annulation;
    auto reponse = client_standard::executer_requete_standard(client, std::move(requete), lien.compte);
    if (!reponse) return commun::erreur(std::move(reponse).erreur());
    if (reponse->statut != 200) return commun::erreur(traduire_erreur_visio(reponse->statut, reponse->corps));
    auto corps = json::analyser(reponse->corps);
    const Valeur* appels = corps ? membre(*corps, "appels") : nullptr;
    // A missing array is an error and not an empty list: an empty list would make each offered
    // call look gone and be written as missed.
    if (appels == nullptr || !appels->is_array()) return commun::erreur(erreur_texte(REPONSE_ILLISIBLE, 200));
    std::vector<VisioEntrante> liste;
    // An unreadable entry is skipped without losing the others.
    for (const auto& element : *appels)
        if (auto visio = lire_visio_entrante(element)) liste.push_back(std::move(*visio));
    return liste;
}

ResultatAppel envoyer_geste_visio(const commun::http::Client& client, const LienPoste& lien, std::string_view appel,
                                  std::string_view geste) {
    // Both texts become parts of the path, so they are checked before the address is built and
    // nothing is sent if either fails.
    if (!identifiant_visio_valide(appel) || !geste_valide(geste)) return commun::erreur(erreur_texte(APPEL_INCONNU));
    auto requete = requete_json(lien.origine + std::string(CHEMIN_APPELS) + "/" + std::string(appel) + "/" +
                                    std::string(geste),
                                Valeur::object());
    auto reponse = client_standard::executer_requete_standard(client, std::move(requete), lien.compte);
    if (!reponse) return commun::erreur(std::move(reponse).erreur());
    // A 409 that carries a state is read like a 200: the call has moved on, and its present state
    // is the useful answer. Without "etat" the reply is translated as an error.
    if (reponse->statut == 200 || reponse->statut == 409) {
        auto corps = json::analyser(reponse->corps);
        if (corps && corps->is_object() && corps->contains("etat")) return lire_ou_illisible(*reponse, std::string(appel));
    }
    return commun::erreur(traduire_erreur_visio(reponse->statut, reponse->corps));
}

// ---- The watch ----

bool appel_telephonique_en_cours(coeur::coeur::Coeur& coeur) {
    // Takes the main lock itself, so it must be called before the caller's own locked section, as
    // traiter_visios_entrantes and visio_appeler do.
    std::lock_guard verrou(coeur.verrou);
    return std::ranges::any_of(vues(coeur.etat), [](const coeur::appel::VueAppel& v) { return phase_en_ligne(v.phase); });
}

std::vector<std::string> collegues_en_ligne(coeur::coeur::Coeur& coeur) {
    std::lock_guard verrou(coeur.verrou);
    std::vector<std::string> collegues;
    // A call whose number is a telephone number or no directory identifier adds nothing, so this
    // list can be empty while the user is on the phone.
    for (const auto& v : vues(coeur.etat))
        if (phase_en_ligne(v.phase))
            if (auto id = extraire_identifiant_collegue(v.numero)) collegues.push_back(std::move(*id));
    return collegues;
}

void traiter_visios_entrantes(coeur::coeur::Coeur& coeur, const LienPoste& lien, const std::vector<VisioEntrante>& liste) {
    const bool au_telephone = appel_telephonique_en_cours(coeur);
    std::vector<std::string> exceptions;
    // A video call from a colleague already on the phone with the user may continue that call, so
    // these colleagues are exempt from the busy answer.
    if (au_telephone) exceptions = collegues_en_ligne(coeur);

    std::vector<std::string> occupees;
    std::vector<VisioEntrante> disparues;
    std::vector<VisioEntrante> nouvelles;
    bool offre_changee = false;
    {
        std::lock_guard verrou(coeur.verrou);
        auto& etat = coeur.etat;
        const bool occupe = au_telephone || etat.visio_courante.has_value();
        // During a video call the exemption falls: a further call is busy whoever makes it.
        if (etat.visio_courante) exceptions.clear();
        std::vector<VisioEntrante> offertes;
        for (const auto& visio : liste) {
            // On the phone with "accueil", a video call from "accueil" is offered while one from
            // "labo" is answered busy. A caller without a station never qualifies.
            const bool bascule =
                visio.de.poste && std::ranges::find(exceptions, *visio.de.poste) != exceptions.end();
            if (!bascule && occupe) {
                // A call already answered busy stays in the relay's list for a while; this test
                // keeps later passes from answering it again.
                if (!etat.visios_occupees.contains(visio.appel)) occupees.push_back(visio.appel);
            } else if (!etat.visios_traitees.contains(visio.appel)) {
                offertes.push_back(visio);
            }
        }
        auto contient = [](const std::vector<VisioEntrante>& l, const std::string& id) {
            return std::ranges::any_of(l, [&](const VisioEntrante& v) { return v.appel == id; });
        };
        // A call is missed when it was offered, is offered no longer, and received no gesture
        // here. This has to run while visios_entrantes still holds the previous offer.
        for (const auto& ancienne : etat.visios_entrantes)
            if (!contient(offertes, ancienne.appel) && !etat.visios_traitees.contains(ancienne.appel))
                disparues.push_back(ancienne);
        for (const auto& offerte : offertes)
            if (!contient(etat.visios_entrantes, offerte.appel)) nouvelles.push_back(offerte);
        // With the same number of calls and none of them new, the offer is unchanged and neither
        // the ring nor the page is touched.
        offre_changee = offertes.size() != etat.visios_entrantes.size() || !nouvelles.empty();
        // Added after the comparison above: a call that was on offer and turns busy in this pass
        // still counts as gone and gets its missed line.
        for (const auto& id : occupees) {
            etat.visios_occupees.insert(id);
            etat.visios_traitees.insert(id);
        }
        etat.visios_entrantes = std::move(offertes);
        const auto maintenant = coeur.horloge->instant_ms().value_or(0);
        // Calls no longer offered lose their first-seen instant, so the table does not grow with
        // past calls.
        std::erase_if(etat.visios_vues, [&](const auto& vue) { return !contient(etat.visios_entrantes, vue.first); });
        // try_emplace leaves an existing entry alone, so the instant stays that of the first pass
        // that offered the call.
        for (const auto& offerte : etat.visios_entrantes) etat.visios_vues.try_emplace(offerte.appel, maintenant);
    }

    // The requests start once the lock is released, working on the identifiers collected above.
    for (const auto& id : occupees) {
        commun::journaliseur::journal_info(CIBLE, "appel vidéo reçu pendant un appel : occupé");
        auto reponse = envoyer_geste_visio(*client_court(), lien, id, "occupe");
        // When the relay answers 404 to "occupe", "refuser" is sent in its place, as
        // executer_geste_visio does.
        if (!reponse && reponse.erreur().statut == 404) (void)envoyer_geste_visio(*client_court(), lien, id, "refuser");
    }
    for (const auto& visio : disparues) ecrire_manquee(coeur, visio);
    if (offre_changee) publier_visios_entrantes(coeur);
    // Several new calls in one pass give a single notification, named after the first in the
    // relay's order. Calls answered busy never reach this list.
    if (!nouvelles.empty() && coeur.pont) {
        coeur.pont->montrer_fenetre_principale();
        coeur.pont->notifier_appel_entrant(TITRE_APPEL_VIDEO, nouvelles.front().de.nom + " vous appelle en vidéo.");
    }
}

// The state lives as long as the watch: one long-wait client reused by each pass, and the delay
// that follows errors.
EtatSurveillance preparer_surveillance() {
    return EtatSurveillance{client_standard::client_http_standard(true), coeur::scrutation::RECUL_INITIAL};
}

// Returns how long to wait before the next pass; zero means at once.
std::chrono::milliseconds passe_visio(const std::shared_ptr<coeur::coeur::Coeur>& coeur, EtatSurveillance& etat) {
    const auto lien = client_standard::obtenir_lien_poste(*coeur);
    if (!lien) return coeur::scrutation::ATTENTE_NON_RELIE;
    const auto debut = coeur->horloge->instant_ms().value_or(0);
    auto liste = lister_ou_reveil(coeur, etat, *lien);
    // No list means the wake-up came first: the next pass starts at once and looks at the link
    // afresh.
    if (!liste) return 0ms;
    if (!*liste) return coeur::scrutation::attente_apres_echec(etat.delai_erreur, liste->erreur().statut);
    // One good reply brings the error delay back to its start, so an old series of failures does
    // not lengthen the next one.
    etat.delai_erreur = coeur::scrutation::RECUL_INITIAL;
    traiter_visios_entrantes(*coeur, *lien, liste->valeur());
    const auto fin = coeur->horloge->instant_ms().value_or(0);
    // A quick reply is followed by a 3 second pause; otherwise a relay that does not hold requests
    // would be asked in a tight loop. Taking the smaller instant keeps the difference from going
    // below zero: started at 5000 and ended at 0, it gives 0 and not -5000.
    return fin - std::min(fin, debut) < coeur::scrutation::REPONSE_IMMEDIATE_MS ? std::chrono::milliseconds(PAUSE_REPONSE_IMMEDIATE) : 0ms;
}

// The shared pointer is taken by value, so the core lives as long as the loop.
void surveiller_visio(std::shared_ptr<coeur::coeur::Coeur> coeur) {
    auto etat = preparer_surveillance();
    while (!coeur->taches.arrete()) {
        const auto attente = passe_visio(coeur, etat);
        // Waits on the signal rather than sleeping, so a wake-up also cuts short a pause after an
        // error.
        if (attente > 0ms) (void)coeur->signal_visio.attendre_pour(attente);
    }
}

// ---- The page and the ring ----

std::vector<VisioEntrante> copier_visios_entrantes(coeur::coeur::Coeur& coeur) {
    // Hands out a copy, so the caller can serialise it without holding the lock.
    std::lock_guard verrou(coeur.verrou);
    return coeur.etat.visios_entrantes;
}

Valeur serialiser_visios_entrantes(const std::vector<VisioEntrante>& liste) {
    Valeur tableau = Valeur::array();
    for (const auto& visio : liste) tableau.push_back(json::valeur(visio));
    return tableau;
}

void publier_visios_entrantes(coeur::coeur::Coeur& coeur) {
    // The ring is brought up to date before the page is told. Call this without the main lock,
    // which the copy on the following line takes.
    coeur::sonnerie_visio::mettre_a_jour_sonnerie_visio(coeur);
    const auto copie = copier_visios_entrantes(coeur);
    if (coeur.pont) coeur.pont->emettre_visio_entrants(serialiser_visios_entrantes(copie));
}

// ---- Commands ----

commun::Resultat<LienPoste, ErreurStandard> exiger_lien_poste(coeur::coeur::Coeur& coeur) {
    auto lien = client_standard::obtenir_lien_poste(coeur);
    if (!lien) return commun::erreur(client_standard::erreur_poste_non_relie());
    return std::move(*lien);
}

void oublier_visio_courante(coeur::coeur::Coeur& coeur, std::string_view id) {
    std::lock_guard verrou(coeur.verrou);
    // Cleared only if it is still this call, so the late end of an older call does not erase a
    // newer one.
    if (coeur.etat.visio_courante == id) coeur.etat.visio_courante.reset();
}

ResultatAppel executer_geste_visio(coeur::coeur::Coeur& coeur, std::string_view id, std::string_view geste) {
    const std::string appel(id);
    if (geste == "raccrocher") {
        std::lock_guard verrou(coeur.verrou);
        // A second hang-up of the same call is answered here without a request. Checking and
        // recording under one lock means that two hang-ups at the same moment send a single
        // request.
        if (coeur.etat.derniere_visio_raccrochee == appel)
            return AppelVisio{appel, "termine", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
        coeur.etat.derniere_visio_raccrochee = appel;
    }
    auto lien = exiger_lien_poste(coeur);
    if (!lien) return commun::erreur(std::move(lien).erreur());
    // These three settle an incoming call; "annuler" and "raccrocher" leave the offer as it is.
    const bool traite = geste == "occupe" || geste == "refuser" || geste == "accepter";
    if (traite && identifiant_visio_valide(appel)) {
        std::lock_guard verrou(coeur.verrou);
        auto& etat = coeur.etat;
        // Marked before the request leaves: a list that arrives meanwhile neither offers the call
        // again nor reports it as missed.
        etat.visios_traitees.insert(appel);
        std::erase_if(etat.visios_entrantes, [&](const VisioEntrante& v) { return v.appel == appel; });
        // Set before the relay has answered, so another call that comes in during the exchange is
        // already treated as busy.
        if (geste == "accepter") etat.visio_courante = appel;
    }
    // The ring follows the shortened offer at once instead of waiting for the network.
    coeur::sonnerie_visio::mettre_a_jour_sonnerie_visio(coeur);
    auto resultat = envoyer_geste_visio(*client_court(), *lien, appel, geste);
    // Only "occupe" has this fallback, and its result then stands for the whole gesture.
    if (!resultat && geste == "occupe" && resultat.erreur().statut == 404)
        resultat = envoyer_geste_visio(*client_court(), *lien, appel, "refuser");
    (void)occupant::terminer_session_occupant(coeur);
    if (!resultat && geste == "raccrocher") {
        // A refused hang-up may be asked again: the next one must reach the relay rather than be
        // answered "termine" here.
        std::lock_guard verrou(coeur.verrou);
        if (coeur.etat.derniere_visio_raccrochee == appel) coeur.etat.derniere_visio_raccrochee.reset();
    }
    // A failed gesture leaves the station in no video call (nothing else would clear it, and
    // every later call would be answered busy), except a failed answer: the call may well have
    // been taken.
    if (!resultat ? geste != "accepter"
                  : visio_terminee(resultat->etat) || geste == "occupe" || geste == "raccrocher" ||
                        geste == "refuser" || geste == "annuler")
        oublier_visio_courante(coeur, appel);
    // Published after a failure too, because the offer was changed before the request was sent.
    publier_visios_entrantes(coeur);
    return resultat;
}

ResultatAppel visio_appeler(coeur::coeur::Coeur& coeur, std::string_view cible, const std::optional<std::string>& organisation) {
    if (!standard::modeles::annuaire::est_identifiant_annuaire(cible)) return commun::erreur(erreur_texte(COLLEGUE_INCONNU));
    // While on the phone, the user may start a video call only with a colleague of that
    // conversation; anyone else requires ending it first.
    if (appel_telephonique_en_cours(coeur)) {
        const auto collegues = collegues_en_ligne(coeur);
        if (std::ranges::find(collegues, cible) == collegues.end()) return commun::erreur(erreur_texte(TERMINER_APPEL));
    }
    auto lien = exiger_lien_poste(coeur);
    if (!lien) return commun::erreur(std::move(lien).erreur());
    std::optional<std::string> bascule;
    {
        std::lock_guard verrou(coeur.verrou);
        const auto appels_vus = vues(coeur.etat);
        for (std::size_t i = 0; i < appels_vus.size(); ++i) {
            const auto& v = appels_vus[i];
            if (!phase_en_ligne(v.phase) || extraire_identifiant_collegue(v.numero) != cible) continue;
            // The view gives the phase and the number, but the engine's reference is read from the
            // open call itself.
            const auto* appel = coeur::appel::trouver_appel_ouvert(coeur.etat.appels, v.id);
            if (appel != nullptr && appel->idMoteur) {
                const auto& ref = *appel->idMoteur;
                // Accepted from 1 to 256 printable ASCII characters without spaces. Otherwise the
                // call is still placed, without the "bascule" member.
                if (!ref.empty() && ref.size() <= 256 &&
                    std::ranges::all_of(ref, [](char c) { return c >= '!' && c <= '~'; }))
                    bascule = ref;
            }
            // Only the first matching call is considered, whether or not its reference could be
            // used.
            break;
        }
    }
    std::vector<std::pair<std::string, std::string>> membres{{"cible", std::string(cible)}};
    ajouter_organisation(membres, organisation);
    if (bascule) membres.emplace_back("bascule", *bascule);
    auto reponse = client_standard::executer_requete_standard(
        *client_court(), requete_json(lien->origine + std::string(CHEMIN_APPELS), objet_trie(std::move(membres))),
        lien->compte);
    // The outcome is held in a variable instead of being returned from the branches, so the
    // occupant step below runs after success and failure alike.
    ResultatAppel resultat = commun::erreur(erreur_texte(REPONSE_ILLISIBLE));
    if (!reponse)
        resultat = commun::erreur(std::move(reponse).erreur());
    else if (reponse->statut == 200)
        resultat = lire_ou_illisible(*reponse, std::nullopt);
    else
        resultat = commun::erreur(traduire_erreur_visio(reponse->statut, reponse->corps));
    (void)occupant::terminer_session_occupant(coeur);
    // Only a call that is ringing becomes the current one; a reply in another state leaves the
    // station as it was.
    if (resultat && resultat->etat == "sonne") {
        std::lock_guard verrou(coeur.verrou);
        coeur.etat.visio_courante = resultat->appel;
    }
    return resultat;
}

ResultatAppel visio_etat(coeur::coeur::Coeur& coeur, std::string_view id, std::optional<std::uint8_t> attendre,
                         const std::optional<std::string>& etat) {
    auto lien = exiger_lien_poste(coeur);
    if (!lien) return commun::erreur(std::move(lien).erreur());
    if (!identifiant_visio_valide(id)) return commun::erreur(erreur_texte(APPEL_INCONNU));
    // No wait given means 0, which uses the short client; any other value uses the long one, since
    // the relay may hold the request.
    const std::uint8_t attente = attendre.value_or(0);
    commun::http::Requete requete;
    requete.url = lien->origine + std::string(CHEMIN_APPELS) + "/" + std::string(id) +
                  "?attendre=" + std::to_string(std::min(attente, ATTENTE_MAX));
    // A state outside the known list is left out of the request rather than refused.
    if (etat && std::ranges::find(ETATS, *etat) != std::end(ETATS)) requete.url += "&etat=" + *etat;
    auto reponse = client_standard::executer_requete_standard(*client_standard::client_http_standard(attente != 0),
                                                              std::move(requete), lien->compte);
    if (!reponse) return commun::erreur(std::move(reponse).erreur());
    if (reponse->statut != 200) return commun::erreur(traduire_erreur_visio(reponse->statut, reponse->corps));
    auto resultat = lire_ou_illisible(*reponse, std::string(id));
    // Without this, a call that ended on the other side would stay current and later calls would
    // be answered busy.
    if (resultat && visio_terminee(resultat->etat)) oublier_visio_courante(coeur, id);
    return resultat;
}

commun::Resultat<Valeur, ErreurStandard> visio_canaux(coeur::coeur::Coeur& coeur, std::string_view numero,
                                                      const std::optional<std::string>& organisation) {
    // The number is reduced to its dialable form first, and refused without any request if it has
    // none.
    const auto composable = coeur::numero::chiffres_composables(numero);
    if (!composable) return commun::erreur(erreur_texte(NUMERO_ILLISIBLE));
    auto lien = exiger_lien_poste(coeur);
    if (!lien) return commun::erreur(std::move(lien).erreur());
    commun::url::Requete query;
    query.ajouter("numero", *composable);
    if (organisation && !organisation->empty()) query.ajouter("organisation", *organisation);
    commun::http::Requete requete;
    requete.url = lien->origine + std::string(CHEMIN_CLIENT) + "?" + query.texte();
    auto reponse = client_standard::executer_requete_standard(*client_court(), std::move(requete), lien->compte);
    commun::Resultat<Valeur, ErreurStandard> resultat = Valeur(nullptr);
    if (!reponse) {
        resultat = commun::erreur(std::move(reponse).erreur());
    } else if (reponse->statut == 200) {
        auto corps = json::analyser(reponse->corps);
        if (!corps) {
            resultat = commun::erreur(erreur_texte(REPONSE_ILLISIBLE, 200));
        } else {
            // Only a JSON true counts: the text "true", the number 1 or a missing member all give
            // false.
            auto vrai = [&](std::string_view cle) {
                const Valeur* v = membre(*corps, cle);
                return v != nullptr && v->is_boolean() && v->get<bool>();
            };
            Valeur canaux = Valeur::object();
            canaux["fiche"] = vrai("fiche");
            canaux["sms"] = vrai("sms");
            canaux["email"] = vrai("email");
            const auto raison = lire_texte_visio(*corps, "raison");
            // The member is written even without a reason, as null, so the page finds the same
            // four names each time.
            canaux["raison"] = raison ? Valeur(*raison) : Valeur(nullptr);
            resultat = std::move(canaux);
        }
    } else {
        resultat = commun::erreur(traduire_erreur_visio(reponse->statut, reponse->corps));
    }
    (void)occupant::terminer_session_occupant(coeur);
    return resultat;
}

commun::Resultat<Valeur, ErreurStandard> visio_client(coeur::coeur::Coeur& coeur, std::string_view numero,
                                                      std::string_view canal,
                                                      const std::optional<std::string>& organisation) {
    if (canal != "email" && canal != "lien" && canal != "sms") return commun::erreur(erreur_texte(CANAL_INCONNU));
    const auto composable = coeur::numero::chiffres_composables(numero);
    if (!composable) return commun::erreur(erreur_texte(NUMERO_ILLISIBLE));
    auto lien = exiger_lien_poste(coeur);
    if (!lien) return commun::erreur(std::move(lien).erreur());
    std::vector<std::pair<std::string, std::string>> membres{{"canal", std::string(canal)}, {"numero", *composable}};
    ajouter_organisation(membres, organisation);
    auto reponse = client_standard::executer_requete_standard(
        *client_standard::client_http_standard(true),
        requete_json(lien->origine + std::string(CHEMIN_CLIENT), objet_trie(std::move(membres))), lien->compte);
    commun::Resultat<Valeur, ErreurStandard> resultat = Valeur(nullptr);
    if (!reponse) {
        resultat = commun::erreur(std::move(reponse).erreur());
    } else if (reponse->statut == 200) {
        auto corps = json::analyser(reponse->corps);
        // If the body could not be parsed this is null, and the reply ends in the invalid link
        // error below.
        const Valeur* membre_lien = corps ? membre(*corps, "lienMembre") : nullptr;
        const auto lien_membre = membre_lien && membre_lien->is_string()
                                     ? valider_lien_visio(membre_lien->get_ref<const std::string&>())
                                     : std::nullopt;
        // The member link is required: even a 200 without a valid one is an error.
        if (!lien_membre) {
            resultat = commun::erreur(erreur_texte(LIEN_CLIENT_INVALIDE));
        } else {
            // Reached only with a valid member link, so the body is known to have been parsed and
            // may be read directly.
            const Valeur* invite = membre(*corps, "lienInvite");
            // The guest link is optional: a missing or refused one becomes null and the room is
            // still returned.
            const auto lien_invite =
                invite && invite->is_string() ? valider_lien_visio(invite->get_ref<const std::string&>()) : std::nullopt;
            auto issue = lire_texte_visio(*corps, "issue");
            constexpr std::string_view ISSUES[] = {"envoye", "simule", "refuse", "incertain", "copie"};
            // An unknown or missing outcome becomes "incertain", so the page never claims a
            // sending that the relay did not state.
            if (!issue || std::ranges::find(ISSUES, *issue) == std::end(ISSUES)) issue = "incertain";
            Valeur salle = Valeur::object();
            salle["lienMembre"] = *lien_membre;
            salle["lienInvite"] = lien_invite ? Valeur(*lien_invite) : Valeur(nullptr);
            salle["issue"] = *issue;
            salle["message"] = lire_texte_visio(*corps, "message").value_or("Visio ouverte.");
            resultat = std::move(salle);
        }
    } else {
        resultat = commun::erreur(traduire_erreur_visio(reponse->statut, reponse->corps));
    }
    (void)occupant::terminer_session_occupant(coeur);
    return resultat;
}

void raccrocher_visio_en_cours(const std::shared_ptr<coeur::coeur::Coeur>& coeur, std::chrono::milliseconds delai) {
    std::string courante;
    std::shared_ptr<commun::taches::Signal> fin;
    bool deja_en_cours = false;
    {
        std::lock_guard verrou(coeur->verrou);
        auto& etat = coeur->etat;
        if (!etat.visio_courante) return;
        // Copied, because the hang-up started below clears the state this comes from.
        courante = *etat.visio_courante;
        // A hang-up already under way for the same call is joined rather than sent again; one
        // under way for another call is replaced by a new record.
        deja_en_cours = etat.raccrochage_visio && etat.raccrochage_visio->appel == courante;
        if (!deja_en_cours) etat.raccrochage_visio = coeur::coeur::EtatCoeur::RaccrochageVisio{
                                                 courante, std::make_shared<commun::taches::Signal>()};
        // Shared by the waiting caller and the sending task, so it stays valid for whichever
        // finishes last.
        fin = etat.raccrochage_visio->fin;
    }
    // The gesture runs apart so that its wait can be bounded; past the bound it is left to end
    // on its own, its result dropped. The same call's hang-up already being sent (the window was
    // closed just before the exit) is waited for the same way: answering at once would let the
    // exit cut that request before it has left.
    if (!deja_en_cours)
        commun::taches::lancer_tache([coeur, fin, courante] {
            (void)executer_geste_visio(*coeur, courante, "raccrocher");
            {
                std::lock_guard verrou(coeur->verrou);
                // The signals are compared by pointer: if a hang-up for another call has since
                // taken the place of this one, its record must stay.
                if (coeur->etat.raccrochage_visio && coeur->etat.raccrochage_visio->fin == fin)
                    coeur->etat.raccrochage_visio.reset();
            }
            // Closed last, when the gesture has ended and the record is gone, so a caller released
            // by it finds the state already updated.
            fin->fermer();
        });
    (void)fin->attendre_pour(delai);
}

void raccrocher_visio_bloquant(const std::shared_ptr<coeur::coeur::Coeur>& coeur) {
    // Blocks the calling thread until the hang-up has ended, but no longer than DELAI_RACCROCHER;
    // returns at once when no video call is current.
    raccrocher_visio_en_cours(coeur, DELAI_RACCROCHER);
}

void noter_appel_compte_manque(coeur::coeur::Coeur& coeur, std::string_view appel, const std::optional<std::string>& nom,
                               bool video, const std::optional<std::string>& depuis) {
    // Cut to 120 characters before trimming. The bridge receives this cut text as it is, while the
    // history line and the label use the trimmed one.
    const std::optional<std::string> nom_coupe =
        nom ? std::optional<std::string>(std::string(texte::premiers_caracteres(*nom, TEXTE_MAX))) : std::nullopt;
    // Exactly 32 lowercase hexadecimal digits, otherwise the call is ignored without a trace. This
    // also guarantees the six characters that the journal line takes.
    if (appel.size() != 32 ||
        !std::ranges::all_of(appel, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return;
    // The prefix keeps these lines apart from the "visio-" ones written by ecrire_manquee.
    const std::string id = "compte-" + std::string(appel);
    const std::string nom_rogne = nom_coupe ? std::string(texte::rogner(*nom_coupe)) : std::string();
    {
        std::lock_guard verrou(coeur.verrou);
        auto& etat = coeur.etat;
        // The history itself serves as the record: a call already listed there is neither added
        // nor notified again.
        if (std::ranges::any_of(etat.historique, [&](const LigneHistorique& l) { return l.id == id; })) return;
        LigneHistorique ligne;
        ligne.id = id;
        ligne.sens = coeur::appel::SensAppel::Entrant;
        if (!nom_rogne.empty()) ligne.nom = nom_rogne;
        ligne.debut = date_historique(depuis, commun::temps::maintenant());
        ligne.dureeSecondes = 0;
        ligne.issue = coeur::historique::IssueAppel::NonRepondu;
        ligne.manque = true;
        ligne.vu = false;
        ligne.note = false;
        ligne.video = video;
        ligne.enregistrement = coeur::historique::StatutEnregistrement::Aucun;
        etat.historique.insert(etat.historique.begin(), std::move(ligne));
        // The notice may concern an old call, so the head is not always its place. Sorting puts
        // the latest start first, and being stable it keeps the new line ahead of others with the
        // same start.
        std::ranges::stable_sort(etat.historique, std::greater<>{}, &LigneHistorique::debut);
        // Bounded after the sort, so that what is dropped is decided on the ordered list.
        coeur::historique::borner_historique(etat.historique);
        ++etat.revision_historique;
    }
    (void)coeur::sauvegardes::sauvegarder_historique(coeur);
    coeur::etat_interface::publier_etat(coeur);
    commun::journaliseur::journal_info(CIBLE, "appel chiffré manqué ({}) ajouté à Récents", appel.substr(0, 6));
    // The label joins the name and the account: "Accueil" gives "Accueil · Personnel", and a blank
    // name gives "Personnel" alone.
    if (coeur.pont)
        coeur.pont->notifier_appel_manque(appel, nom_coupe.value_or(""), video,
                                          video ? "Appel vidéo chiffré manqué" : "Appel chiffré manqué",
                                          nom_rogne.empty() ? std::string("Personnel") : nom_rogne + " · Personnel");
}

}  // namespace quorlin::standard::visio
