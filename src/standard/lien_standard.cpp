/*
 * Keeps the station's messages up to date by polling the relay and merging the replies into the
 * shared state. One task polls for the station itself and starts a further task for each other
 * organisation it discovers; each loops over a pass that returns how long to sleep. A pass copies
 * its cursor under the core's lock, runs the request without it, merges the reply, then notifies
 * the user. Cursors, messages and the set of running tasks live in the shared state, keyed by
 * organisation with "" for the station's own feed, while back-off and HTTP clients belong to each
 * task.
 */
#include "standard/lien_standard.hpp"

#include "coeur/appareil.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/inscription.hpp"
#include "coeur/pont.hpp"
#include "coeur/scrutation.hpp"
#include "coffre/comptes.hpp"
#include "commun/journaliseur.hpp"
#include "commun/taches.hpp"
#include "commun/texte.hpp"
#include "commun/url.hpp"
#include "standard/occupant.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace quorlin::standard::lien_standard {
namespace {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::coeur";

using namespace std::chrono_literals;
using standard::modeles::messages::fusionner_messages;

using coeur::scrutation::ATTENTE_NON_RELIE;
using coeur::scrutation::REPONSE_IMMEDIATE_MS;
constexpr auto PAUSE_REPONSE_IMMEDIATE = 5s;
constexpr auto ATTENTE_ARRIERE_PLAN = 45s;
constexpr auto DELAI_CLIENT_COURT = 10s;
// Shortest gap between two re-registrations, so a relay that flaps does not make the engine
// register at each return.
constexpr std::uint64_t REINSCRIPTION_RECENTE_MS = 10'000;
constexpr std::size_t NOMS_NOTIFIES_MAX = 3;

using Releve = commun::Resultat<ReleveMessages, ErreurStandard>;

// One request's parameters. The link is held by reference, so it must outlive the poll; no cursor
// means the feed has not been read yet, and no organisation means the station's own feed.
struct Poll {
    const LienPoste& lien;
    std::optional<std::string> curseur;
    std::optional<std::string> organisation;
    std::uint8_t attendre = 0;
    bool premier_plan = false;  // the long client serves, else the task's own
};

// The poll's result, or none when the signal (or the stop) came first.
std::optional<Releve> relever(const std::shared_ptr<coeur::coeur::Coeur>& coeur, commun::taches::Signal& signal,
                              const EtatReleve& etat, const Poll& poll) {
    // A poll that is not held runs directly on this thread and cannot be cut short by the signal;
    // the chosen client's time-out bounds it.
    if (poll.attendre == 0)
        return relever_messages_poste(poll.premier_plan ? *etat.client_long : *etat.client_court, poll.lien,
                                      poll.curseur, poll.organisation, etat.appareil, 0);
    // A held poll could block for the whole hold, so it races against the signal. The request
    // captures copies rather than references, so it does not depend on this call's locals, and the
    // cancellation handle lets the losing request be abandoned.
    return coeur::scrutation::courir_contre_reveil(
        coeur->taches, signal,
        [client = etat.client_long, lien = poll.lien, curseur = poll.curseur, organisation = poll.organisation,
         appareil = etat.appareil, attendre = poll.attendre](commun::taches::Annulation* annulation) {
            return relever_messages_poste(*client, lien, curseur, organisation, appareil, attendre, annulation);
        });
}

bool a_du_texte(const std::optional<std::string>& texte) {
    return texte && !commun::texte::rogner(*texte).empty();
}

// A call without an end is still open; finished calls may remain in the list.
bool appel_ouvert(const coeur::coeur::EtatCoeur& etat) {
    return std::ranges::any_of(etat.appels, [](const coeur::coeur::Appel& a) { return !a.fin.has_value(); });
}

// The relay answers again after being out of reach: the engine's registration has likely lapsed
// with it, so it is renewed at once rather than at the engine's next attempt.
void reinscrire_au_retour(const std::shared_ptr<coeur::coeur::Coeur>& coeur) {
    std::shared_ptr<moteur::pilote::PiloteMoteur> moteur;
    std::optional<std::string> adresse;
    {
        std::lock_guard verrou(coeur->verrou);
        auto& etat = coeur->etat;
        // A clock that gives nothing counts as 0.
        const auto maintenant = coeur->horloge->instant_ms().value_or(0);
        const auto& derniere = etat.derniere_reinscription;
        // Nothing is renewed during a call or in standby, nor within 10 s of the last renewal: one
        // at 50 000 ms blocks another at 58 000 but not at 60 000. The first comparison keeps the
        // unsigned subtraction from wrapping when the clock has moved back, in which case the
        // renewal is allowed.
        if (appel_ouvert(etat) || etat.veille.en_veille ||
            (derniere && maintenant >= *derniere && maintenant - *derniere < REINSCRIPTION_RECENTE_MS))
            return;
        // Noted in the same locked block as the check, so two callers cannot both pass it.
        etat.derniere_reinscription = maintenant;
        if (etat.moteur) moteur = *etat.moteur;
        adresse = etat.adresse_standard;
    }
    auto compte = coffre::comptes::lire_compte_standard(*coeur->coffre);
    if (!moteur || !adresse || !compte) return;
    commun::journaliseur::journal_info(CIBLE, "standard revu par le canal HTTP : ré-inscription aussitôt");
    // Run as a task of its own so that the poll loop does not wait for the engine.
    coeur->taches.lancer([coeur, moteur, adresse, compte = std::move(*compte)] {
        coeur::inscription::tache_reinscription_standard(coeur, moteur, adresse, compte);
    });
}

// A message the user asked to open before it had arrived: once it is kept, its thread opens.
void ouvrir_message_attendu(const std::shared_ptr<coeur::coeur::Coeur>& coeur) {
    std::string fil;
    {
        std::lock_guard verrou(coeur->verrou);
        auto& lien = coeur->etat.lien;
        if (!lien.message_a_ouvrir) return;
        const auto trouve = std::ranges::find(lien.messages_poste, *lien.message_a_ouvrir, &MessagePoste::id);
        // Not there yet: the request stays in place and the next successful pass looks again.
        if (trouve == lien.messages_poste.end()) return;
        // Cleared once found, so later passes do not reopen the thread.
        lien.message_a_ouvrir.reset();
        fil = trouve->fil;
    }
    {
        std::lock_guard verrou(coeur->verrou);
        coeur->etat.lien.fil_notifie = fil;
        coeur->etat.lien.fil_a_ouvrir = fil;
    }
    if (coeur->pont) coeur->pont->demander_ouverture_fil(fil);
    coeur::etat_interface::publier_etat(*coeur);
}

// Each organisation newly listed gets a poll task of its own: a poll the relay holds for one
// organisation never holds back another's messages.
void lancer_releves_organisations(const std::shared_ptr<coeur::coeur::Coeur>& coeur) {
    for (auto& organisation : lister_organisations_messages(*coeur)) {
        {
            std::lock_guard verrou(coeur->verrou);
            // The insertion is both test and claim: it fails when a task already polls this
            // organisation, and doing it under the lock prevents a second one from starting.
            if (!coeur->etat.lien.organisations_relevees.insert(organisation).second) continue;
        }
        coeur->taches.lancer([coeur, organisation] { tache_releve_organisation(coeur, organisation); });
    }
}

// Picks the pause after a good reply. The order matters: an empty reply to a held poll that came
// back too fast waits 5 s even with the view shown, since the relay did not hold it and polling
// again at once would spin. Otherwise a hidden view waits 45 s, and a shown one polls again
// immediately so that a request is kept open.
std::chrono::milliseconds attente_apres_succes(const ReleveMessages& releve, const Poll& poll, std::uint64_t ecoule_ms) {
    if (releve.messages.empty() && poll.attendre != 0 && ecoule_ms < REPONSE_IMMEDIATE_MS) return PAUSE_REPONSE_IMMEDIATE;
    if (!poll.premier_plan) return ATTENTE_ARRIERE_PLAN;
    // The relay is held open only once a cursor is known: a reply that gives none would have the
    // next poll sent at once, again and again, for as long as the view is shown.
    if (poll.attendre == 0 && !poll.curseur && !releve.curseur) return PAUSE_REPONSE_IMMEDIATE;
    return 0ms;
}

std::uint64_t maintenant_ms(coeur::coeur::Coeur& coeur) { return coeur.horloge->instant_ms().value_or(0); }

}  // namespace

// Builds the query string. An invalid device identifier is left out rather than failing the poll,
// and the hold is capped at ATTENTE_MAX whatever the caller asks.
std::string requete_messages(const std::optional<std::string>& curseur, const std::optional<std::string>& organisation,
                             const std::optional<std::string>& appareil, std::uint8_t attendre) {
    commun::url::Requete requete;
    if (curseur) requete.ajouter("apres", *curseur);
    // to_string takes the small integer as a number and gives its decimal digits, not a character.
    requete.ajouter("attendre", std::to_string(std::min(attendre, ATTENTE_MAX)));
    requete.ajouter("limite", LIMITE_MESSAGES);
    if (organisation) requete.ajouter("organisation", *organisation);
    if (appareil && coeur::appareil::est_identifiant_valide(*appareil)) requete.ajouter("appareil", *appareil);
    return requete.texte();
}

// Three failures end in the same error type: no readable reply, a status outside 200-299 with its
// translated sentence, and a body that does not parse.
commun::Resultat<ReleveMessages, ErreurStandard> relever_messages_poste(
    const commun::http::Client& client, const LienPoste& lien, const std::optional<std::string>& curseur,
    const std::optional<std::string>& organisation, const std::optional<std::string>& appareil,
    std::uint8_t attendre, commun::taches::Annulation* annulation) {
    commun::http::Requete requete;
    requete.url = lien.origine + std::string(CHEMIN_MESSAGES) + "?" + requete_messages(curseur, organisation, appareil, attendre);
    requete.annulation = annulation;
    auto reponse = client_standard::executer_requete_standard(client, std::move(requete), lien.compte);
    if (!reponse) return commun::erreur(std::move(reponse).erreur());
    if (reponse->statut < 200 || reponse->statut > 299)
        return commun::erreur(client_standard::traduire_erreur_standard(reponse->statut, reponse->corps));
    auto releve = standard::modeles::messages::lire_reponse_messages(reponse->corps, organisation);
    // The status is kept with the error: a garbled 200 still proves that the relay answered, so
    // passe_lien does not count it as out of reach.
    if (!releve) return commun::erreur(ErreurStandard{std::string(MESSAGES_ILLISIBLES), reponse->statut});
    return std::move(releve).valeur();
}

// Merges one reply under the feed's key and returns the messages worth announcing. The
// availability flag is raised and the error text cleared here, so one success undoes what an
// earlier failure showed.
std::vector<MessagePoste> appliquer_releve_messages(coeur::coeur::Coeur& coeur,
                                                    const std::optional<std::string>& organisation_reponse,
                                                    const std::optional<std::string>& curseur,
                                                    std::vector<MessagePoste> messages, const std::string& organisation) {
    // The lock is held for the merge alone: the messages it replaces or drops are freed after.
    std::vector<MessagePoste> sortis, nouveaux;
    bool premier = false;
    {
        std::lock_guard verrou(coeur.verrou);
        auto& lien = coeur.etat.lien;
        lien.messagerie_poste_disponible = true;
        lien.erreur_messagerie_poste.reset();
        // Only the station's own feed may say which organisation is its own;
        // lister_organisations_messages relies on this to leave it out of the extra polls.
        if (organisation.empty() && organisation_reponse) lien.organisation_poste = organisation_reponse;
        // A reply without a cursor keeps the previous one, so the next poll resumes from there
        // instead of from the beginning.
        if (curseur) lien.curseurs_messages[organisation] = *curseur;
        // Read before the messages are moved away by the merge.
        const bool recus = !messages.empty();
        nouveaux = fusionner_messages(lien.messages_poste, std::move(messages), &sortis);
        if (recus) ++lien.revision_messages_poste;
        // The insertion succeeds once per key, which identifies the first poll even when it
        // brought no message.
        premier = lien.releves_appliques.insert(organisation).second;
    }
    // What an organisation's first poll finds was there before: the user hears of what comes next.
    if (premier) return {};
    return nouveaux;
}

// Needs at least one message, since it reads the first; notifier_nouveaux_messages checks this
// before calling.
std::string texte_notification(const std::vector<MessagePoste>& messages) {
    std::set<std::string> distincts;
    // A set removes duplicates and sorts the names, so the order is not that of arrival. A missing
    // or blank signature falls back to the label.
    for (const auto& m : messages) distincts.insert(a_du_texte(m.auteur.signature) ? *m.auteur.signature : m.auteur.libelle);
    std::string noms;
    std::size_t n = 0;
    for (const auto& nom : distincts) {
        // Names stop at three without any mark, while the count covers all messages: four messages
        // from A, B, C and D give "4 messages de A, B, C".
        if (n++ == NOMS_NOTIFIES_MAX) break;
        if (!noms.empty()) noms += ", ";
        noms += nom;
    }
    if (messages.size() > 1) return fmt::format("{} messages de {}", messages.size(), noms);
    const auto& seul = messages.front();
    if (seul.genre == "vocal")
        return seul.vocal && seul.vocal->messagerie ? fmt::format("Message vocal de {}", noms)
                                                    : fmt::format("De {} : message vocal", noms);
    return fmt::format("De {}", noms);
}

void notifier_nouveaux_messages(coeur::coeur::Coeur& coeur, const std::vector<MessagePoste>& messages) {
    if (messages.empty()) return;
    std::vector<MessagePoste> retenus;
    bool notifications = false;
    {
        std::lock_guard verrou(coeur.verrou);
        auto& lien = coeur.etat.lien;
        // With the window active and the messages in view, only threads other than the one
        // displayed are announced: with thread X open, messages in X and Y leave just Y. With no
        // thread open, all of them are.
        if (lien.messagerie_poste_visible && lien.fenetre_active) {
            for (const auto& m : messages)
                if (!lien.fil_affiche || m.fil != *lien.fil_affiche) retenus.push_back(m);
        } else {
            retenus = messages;
            // The last message decides the thread, the same one that the notification built from
            // this list points to.
            lien.fil_notifie = messages.back().fil;
        }
        notifications = coeur.etat.reglages.notifications;
    }
    // Published even when notifications are turned off, because the thread noted above is part of
    // the state.
    coeur::etat_interface::publier_etat(coeur);
    if (notifications && !retenus.empty() && coeur.pont)
        coeur.pont->notifier_message(retenus.back().fil, TITRE_NOUVEAU_MESSAGE, texte_notification(retenus));
}

// Gathers organisations from the presence, the directory and the station's own, without
// duplicates, then removes its own because the main task polls that one. With A and B listed and A
// its own, the result is B. While its own is still unknown both are returned, and A's task ends by
// itself once A is identified.
std::vector<std::string> lister_organisations_messages(coeur::coeur::Coeur& coeur) {
    std::vector<std::string> organisations;
    std::optional<std::string> propre;
    {
        std::lock_guard verrou(coeur.verrou);
        const auto& lien = coeur.etat.lien;
        auto ajouter = [&](const std::string& o) {
            if (std::ranges::find(organisations, o) == organisations.end()) organisations.push_back(o);
        };
        if (lien.presence)
            for (const auto& o : lien.presence->organisations) ajouter(o);
        if (lien.annuaire)
            for (const auto& cabinet : lien.annuaire->cabinets)
                if (cabinet.organisation) ajouter(*cabinet.organisation);
        propre = lien.organisation_poste;
        if (propre) ajouter(*propre);
    }
    // A station that sees a single organisation polls it with its own poll.
    if (organisations.size() <= 1) return {};
    if (propre) std::erase(organisations, *propre);
    return organisations;
}

namespace {

// The 10 s client the organisations' polls share while any of them runs: one connection thread
// for all of them rather than one each.
std::shared_ptr<commun::http::Client> client_court_organisations() {
    // The weak pointer keeps nothing alive: the client goes away with the last task holding it,
    // and the next task builds a new one. The mutex keeps two tasks starting together from
    // building two.
    static std::mutex verrou;
    static std::weak_ptr<commun::http::Client> partage;
    std::lock_guard garde(verrou);
    if (auto client = partage.lock()) return client;
    auto client = client_standard::construire_client_http_standard(DELAI_CLIENT_COURT, false);
    partage = client;
    return client;
}

}  // namespace

EtatReleve preparer_releve(coeur::coeur::Coeur& coeur, bool organisation) {
    EtatReleve etat;
    etat.client_long = client_standard::client_http_standard(true);
    etat.client_court = organisation ? client_court_organisations()
                                     : client_standard::construire_client_http_standard(DELAI_CLIENT_COURT, false);
    etat.appareil = coeur::appareil::obtenir_identifiant_appareil(coeur);
    etat.delai_erreur = coeur::scrutation::RECUL_INITIAL;
    return etat;
}

// The current back-off is carried in the task's own state from one turn to the next; each pass
// puts it back to RECUL_INITIAL after a success.
std::chrono::seconds delai_apres_erreur(EtatReleve& etat, const ErreurStandard& erreur, bool organisation) {
    return coeur::scrutation::attente_apres_echec(etat.delai_erreur, erreur.statut, organisation);
}

// One turn of the station's own feed; the result is the pause before the next turn, 0 meaning at
// once.
std::chrono::milliseconds passe_lien(const std::shared_ptr<coeur::coeur::Coeur>& coeur, EtatReleve& etat) {
    const auto lien = client_standard::obtenir_lien_poste(*coeur);
    if (!lien) return ATTENTE_NON_RELIE;
    Poll poll{*lien, std::nullopt, std::nullopt, 0, false};
    bool& premier_plan = poll.premier_plan;
    {
        // Copied out under the lock, which is released before the request so that a poll held by
        // the relay does not block the rest of the core.
        std::lock_guard verrou(coeur->verrou);
        const auto& l = coeur->etat.lien;
        if (auto c = l.curseurs_messages.find(""); c != l.curseurs_messages.end()) poll.curseur = c->second;
        premier_plan = l.messagerie_poste_visible;
    }
    // Held open by the relay only once a cursor says where the feed stands.
    if (premier_plan && poll.curseur) poll.attendre = ATTENTE_MAX;
    const auto debut = maintenant_ms(*coeur);
    auto releve = relever(coeur, coeur->signal_lien_standard, etat, poll);
    // The signal came first: the turn restarts at once with a freshly read account, cursor and
    // visibility.
    if (!releve) return 0ms;

    if (!*releve) {
        const auto erreur = std::move(*releve).erreur();
        // Asked before the back-off and the error text: when an occupant session has just been
        // ended, the next poll goes out at once and this refusal is not shown as a messaging
        // fault.
        if (occupant::terminer_session_occupant(*coeur)) return 0ms;
        const auto delai = delai_apres_erreur(etat, erreur, false);
        const auto statut = erreur.statut.value_or(0);
        // No reply, or a gateway status, means the relay itself could not be reached. Other
        // statuses leave the mark as it was.
        if (!erreur.statut || statut == 502 || statut == 503 || statut == 504) etat.injoignable = true;
        {
            std::lock_guard verrou(coeur->verrou);
            auto& l = coeur->etat.lien;
            // A 404 hides the messaging; the next reply that is merged brings it back.
            if (statut == 404) l.messagerie_poste_disponible = false;
            l.erreur_messagerie_poste = erreur.texte;
        }
        coeur::etat_interface::publier_etat(*coeur);
        return delai;
    }

    auto resultat = std::move(*releve).valeur();
    etat.delai_erreur = coeur::scrutation::RECUL_INITIAL;
    // The mark is read and cleared in one step, so an outage leads to one attempt: 503, 503, 200,
    // 200 calls this on the first 200 only.
    if (std::exchange(etat.injoignable, false)) reinscrire_au_retour(coeur);
    const bool recus = !resultat.messages.empty();
    // Computed before the messages are moved out below, because the pause depends on whether there
    // were any.
    const auto attente = attente_apres_succes(resultat, poll, maintenant_ms(*coeur) - debut);
    auto nouveaux = appliquer_releve_messages(*coeur, resultat.organisation, resultat.curseur,
                                              std::move(resultat.messages), "");
    notifier_nouveaux_messages(*coeur, nouveaux);
    // Must follow the merge, which is what puts the awaited message in the list.
    ouvrir_message_attendu(coeur);
    // Needed beyond the notification's own publication: a first poll returns nothing to announce,
    // yet its messages must appear.
    if (recus) coeur::etat_interface::publier_etat(*coeur);
    // Last, because the merge may just have revealed the station's own organisation, which changes
    // the list.
    lancer_releves_organisations(coeur);
    return attente;
}

// One turn of another organisation's feed; none means that it is no longer listed and its task
// must end.
std::optional<std::chrono::milliseconds> passe_organisation(const std::shared_ptr<coeur::coeur::Coeur>& coeur,
                                                            EtatReleve& etat, const std::string& organisation) {
    const auto listees = lister_organisations_messages(*coeur);
    if (std::ranges::find(listees, organisation) == listees.end()) {
        std::lock_guard verrou(coeur->verrou);
        // Removed before the task ends, so the organisation can get a new task if it is listed
        // again.
        coeur->etat.lien.organisations_relevees.erase(organisation);
        return std::nullopt;
    }
    const auto lien = client_standard::obtenir_lien_poste(*coeur);
    if (!lien) return ATTENTE_NON_RELIE;
    Poll poll{*lien, std::nullopt, organisation, 0, false};
    bool& premier_plan = poll.premier_plan;
    {
        std::lock_guard verrou(coeur->verrou);
        const auto& l = coeur->etat.lien;
        if (auto c = l.curseurs_messages.find(organisation); c != l.curseurs_messages.end()) poll.curseur = c->second;
        premier_plan = l.messagerie_poste_visible;
    }
    if (premier_plan && poll.curseur) poll.attendre = ATTENTE_MAX;
    const auto debut = maintenant_ms(*coeur);
    // This feed waits on its own signal, apart from the link's.
    auto releve = relever(coeur, coeur->signal_messages, etat, poll);
    if (!releve) return 0ms;
    // A failure here only slows this feed: the shared error text, the availability flag and the
    // out-of-reach mark are left to the station's own poll.
    if (!*releve) return delai_apres_erreur(etat, releve->erreur(), true);

    auto resultat = std::move(*releve).valeur();
    etat.delai_erreur = coeur::scrutation::RECUL_INITIAL;
    const bool recus = !resultat.messages.empty();
    const auto attente = attente_apres_succes(resultat, poll, maintenant_ms(*coeur) - debut);
    // The organisation polled, whatever the reply names.
    auto nouveaux = appliquer_releve_messages(*coeur, std::nullopt, resultat.curseur, std::move(resultat.messages),
                                              organisation);
    notifier_nouveaux_messages(*coeur, nouveaux);
    if (recus) coeur::etat_interface::publier_etat(*coeur);
    return attente;
}

void tache_lien_standard(std::shared_ptr<coeur::coeur::Coeur> coeur) {
    auto etat = preparer_releve(*coeur);
    while (!coeur->taches.arrete()) {
        const auto attente = passe_lien(coeur, etat);
        // The signal can shorten the sleep; either way the loop rechecks for the stop and takes
        // another turn.
        if (attente > 0ms) (void)coeur->signal_lien_standard.attendre_pour(attente);
    }
}

void tache_releve_organisation(std::shared_ptr<coeur::coeur::Coeur> coeur, std::string organisation) {
    auto etat = preparer_releve(*coeur, true);
    while (!coeur->taches.arrete()) {
        const auto attente = passe_organisation(coeur, etat, organisation);
        if (!attente) return;  // no longer listed: the turn has taken it out of the set
        if (*attente > 0ms) (void)coeur->signal_messages.attendre_pour(*attente);
    }
    // Reached when the stop ends the loop; the other exit has already released the claim in its
    // last turn.
    std::lock_guard verrou(coeur->verrou);
    coeur->etat.lien.organisations_relevees.erase(organisation);
}

}  // namespace quorlin::standard::lien_standard
