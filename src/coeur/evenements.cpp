/*
 * Turns each engine event into changes of the shared state and into follow-up work. A registration
 * event goes to one of two branches, the personal account or the switchboard, and ends there.
 * Other events are logged and given to the call state machine, whose actions are executed before
 * the state is published and the standby and network steps run. State is read and changed under
 * coeur->verrou in short blocks; publishing, actions and new tasks wait until that lock is
 * released. Directory re-reads go through one installed function, and two flags in the state merge
 * those asked for after a registration.
 */
#include "coeur/evenements.hpp"

#include "coeur/acces_standard.hpp"
#include "coeur/actions.hpp"
#include "coeur/appel.hpp"
#include "coeur/confort.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/inscription.hpp"
#include "coeur/machine.hpp"
#include "coeur/poste.hpp"
#include "coeur/veille.hpp"
#include "coffre/comptes.hpp"
#include "commun/journaliseur.hpp"
#include "commun/taches.hpp"
#include "commun/texte.hpp"
#include "moteur/commandes.hpp"
#include "standard/modeles/chiffre.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <variant>

namespace quorlin::coeur::evenements {
namespace {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::coeur";
constexpr std::string_view CIBLE_CHIFFRE = "quorlin_ruziz_lib::coeur::chiffre";

using namespace std::chrono_literals;
using commun::journaliseur::journal_avert;
using commun::journaliseur::journal_info;
using coeur::Coeur;
using coeur::EtatInscription;
using moteur::protocole::InscriptionCompte;

// Shortest gaps between two re-reads launched by failed registrations: 60 s over TLS, 30 s for a
// 403 on the other transports. Each rule keeps its own last instant in the state, so one does not
// delay the other.
constexpr std::uint64_t INTERVALLE_RELECTURE_TLS_MS = 60'000;
constexpr std::uint64_t INTERVALLE_RELECTURE_REFUS_MS = 30'000;
// In seconds, unlike the two constants above, because poste::verifier_delai_ecoule takes it as it
// is.
constexpr std::uint64_t DELAI_CONTROLE_POSTE_S = 600;

constexpr std::string_view TEXTE_REFUS_EN_CLAIR =
    "Le standard refuse ce poste : il n'accepte plus que les appels chiffrés (sans doute déjà activés sur un "
    "autre appareil de ce poste), et cet appareil n'a pas reçu sa configuration chiffrée. Ré-appairez le poste "
    "ou prévenez le cabinet.";

// The directory re-reading the station link installs.
commun::taches::Installe<RelectureAnnuaire>& relecture_annuaire() {
    // Allocated on first use and not freed, so a task still running while static objects are
    // destroyed at exit can still reach it.
    static auto* const instance = new commun::taches::Installe<RelectureAnnuaire>();
    return *instance;
}

// Calls a local copy of the installed function on the caller's thread, so installing another one
// meanwhile does not disturb a call in progress. With no function installed the result is false,
// the same as a failed read. Callers must not hold the main lock, since the work can be long and
// may need it.
bool relire_annuaire(const std::shared_ptr<Coeur>& coeur) {
    const RelectureAnnuaire relecture = relecture_annuaire().lire();
    return relecture ? relecture(coeur) : false;
}

// One re-read at a time: a request made while one runs is served by one more re-read after it,
// however many came. A re-read can lead to a new registration (a changed encryption block
// restarts the engine, a changed STUN server re-registers), whose confirmation asks for a re-read
// again: this keeps that chain from stacking re-reads.
void programmer_relecture_annuaire(const std::shared_ptr<Coeur>& coeur) {
    {
        std::lock_guard verrou(coeur->verrou);
        auto& lien = coeur->etat.lien;
        // The test and the setting of the flag share one locked section, so two callers cannot
        // both find the re-read idle and launch two tasks.
        if (lien.relecture_annuaire_en_cours) {
            lien.relecture_annuaire_demandee = true;
            return;
        }
        lien.relecture_annuaire_en_cours = true;
    }
    coeur->taches.lancer([coeur] {
        for (;;) {
            (void)relire_annuaire(coeur);
            // Taken only after the re-read and released at the end of each turn, so the state
            // stays available to others while the directory is being read.
            std::lock_guard verrou(coeur->verrou);
            auto& lien = coeur->etat.lien;
            // The request is consumed and the running flag cleared under the same lock. A request
            // therefore comes either before this test, and gets another turn, or after it, and
            // launches a new task; none falls in between. When the tasks are stopping, the loop
            // ends even if a request was pending.
            if (!std::exchange(lien.relecture_annuaire_demandee, false) || coeur->taches.arrete()) {
                lien.relecture_annuaire_en_cours = false;
                return;
            }
        }
    });
}

// Lowers ASCII letters only and does not depend on the locale; the bytes of accented UTF-8 letters
// pass through unchanged. That is enough for the ASCII patterns it is compared with here.
std::string minuscules(std::string_view texte) {
    std::string resultat(texte);
    for (char& c : resultat)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return resultat;
}

// Plain, case-sensitive substring test: callers lower the text first and give their patterns in
// lower case.
bool contient(std::string_view texte, std::initializer_list<std::string_view> motifs) {
    for (auto m : motifs)
        if (texte.find(m) != std::string_view::npos) return true;
    return false;
}

// A finished failure. An event that is not registered but has enCours set is an attempt still
// running, and must not trigger the fall-back or a re-read.
bool echouee(const InscriptionCompte& e) { return !e.inscrit && !e.enCours; }

// Updates the personal account's state and copies the two settings under the lock, then publishes
// and sends the engine commands from those copies once the lock is released.
void traiter_personnel(const std::shared_ptr<Coeur>& coeur, const InscriptionCompte& e) {
    std::string renvoi;
    bool ne_pas_deranger = false;
    {
        std::lock_guard verrou(coeur->verrou);
        auto& etat = coeur->etat;
        etat.inscription_etat = nouvel_etat_inscription(e, etat.inscription_etat);
        // The text also follows an attempt in progress that carries a detail. A success, or an
        // event without detail, clears the previous text so that an old error does not linger.
        if (!e.inscrit && e.detail)
            etat.inscription_detail = formuler_echec_inscription(*e.detail, "Centrex", "domaine");
        else
            etat.inscription_detail.reset();
        if (e.inscrit) {
            renvoi = etat.reglages.renvoi;
            ne_pas_deranger = etat.reglages.nePasDeranger;
        }
    }
    etat_interface::publier_etat(*coeur);
    if (!e.inscrit) return;
    // Forwarding and do-not-disturb live in the engine, which forgets them with each start.
    actions::Actions actions;
    // Trimming serves only the test: a forwarding number made of spaces counts as none, while the
    // command carries the stored text unchanged.
    if (!commun::texte::rogner(renvoi).empty())
        actions.push_back(actions::Moteur{moteur::commandes::ReglerRenvoi{renvoi}});
    if (ne_pas_deranger) actions.push_back(actions::Moteur{moteur::commandes::ReglerNePasDeranger{true}});
    actions::executer_actions(coeur, std::move(actions));
}

// Mode 0: re-read only (TLS, transient failures). Mode 1: re-read, then say why a clear
// registration is refused when no encryption block came with the directory.
void relire_apres_refus(std::shared_ptr<Coeur> coeur, int mode) {
    const bool lu = relire_annuaire(coeur);
    // In mode 1 a failed read stops here too: without a fresh directory, the absence of a block
    // proves nothing.
    if (mode == 0 || !lu) return;
    const auto compte = coffre::comptes::lire_compte_standard(*coeur->coffre);
    {
        std::lock_guard verrou(coeur->verrou);
        auto& etat = coeur->etat;
        // The re-read took time, so the state is examined again under the lock. If a block for the
        // account's server has arrived, or the registration is no longer failed, the refusal text
        // would be wrong and nothing is written.
        if (compte && standard::modeles::chiffre::trouver_bloc_chiffrement(etat.blocs_chiffrement, compte->serveur)) return;
        if (etat.standard.etat != EtatInscription::Echec) return;
        etat.standard.detail = std::string(TEXTE_REFUS_EN_CLAIR);
    }
    journal_avert(CIBLE_CHIFFRE, "standard : inscription refusée en clair, aucun bloc de chiffrement relu");
    etat_interface::publier_etat(*coeur);
}

// True when no instant is stored, when the interval is reached, or when the clock went backwards,
// so that a clock set back cannot block re-reads for long. With depuis at 100,000 and an interval
// of 30,000, the answer is false at 129,999 and true at 130,000 or at 90,000.
bool ecoule(std::optional<std::uint64_t> depuis, std::uint64_t maintenant, std::uint64_t intervalle) {
    return !depuis || maintenant < *depuis || maintenant - *depuis >= intervalle;
}

// Works in three stages: drop events that mean nothing in the present situation, try the move from
// TCP to UDP and leave if it starts, otherwise record the new state. The re-read to launch and
// whether the registration is new are decided under the lock, then acted on after it.
void traiter_standard(const std::shared_ptr<Coeur>& coeur, const InscriptionCompte& e) {
    std::optional<int> mode_relecture;
    bool nouvelle = false;
    {
        // A unique_lock, because the UDP fall-back has to release it early, before publishing and
        // launching its task.
        std::unique_lock verrou(coeur->verrou);
        auto& etat = coeur->etat;
        // In standby even a success is ignored. Without network only a success passes, so the
        // failures to be expected then do not replace the displayed state.
        if (etat.veille.en_veille) return;
        if (etat.veille.sans_reseau && !e.inscrit) return;
        // Proof that TCP reaches this switchboard: while it holds, a later timeout is treated as
        // an outage and not as a reason to change transport.
        if (e.inscrit && etat.transport_standard == 0) etat.tcp_confirme = true;

        const std::optional<std::string_view> detail =
            e.detail ? std::optional<std::string_view>(*e.detail) : std::nullopt;
        // The fall-back needs every one of these conditions. A missing detail or "408 Request
        // Timeout" qualifies, "403 Forbidden" does not, since a refusal shows that the switchboard
        // answered. An adopted encryption block also rules it out, so such a station is not moved
        // to plain UDP.
        if (etat.transport_standard == 0 && echouee(e) && !etat.tcp_confirme && est_echec_passager(detail) &&
            !chiffrement_standard_adopte(etat)) {
            auto compte = coffre::comptes::lire_compte_standard(*coeur->coffre);
            auto pilote = etat.moteur ? *etat.moteur : nullptr;
            // Without a stored account or a running engine nothing can be registered again, so the
            // event falls through to the ordinary failure handling below.
            if (compte && pilote) {
                // Copied before noter_adresse_standard is given the state, because the task needs
                // the address as it stood for TCP.
                auto adresse_tcp = etat.adresse_standard;
                inscription::noter_adresse_standard(etat, *compte, 1);
                etat.standard.etat = EtatInscription::Inscription;
                etat.standard.detail = std::string(TEXTE_REPLI_UDP);
                verrou.unlock();
                etat_interface::publier_etat(*coeur);
                journal_avert(CIBLE, "standard : pas de réponse en TCP, repli sur UDP");
                coeur->taches.lancer([coeur, pilote, adresse_tcp, compte = std::move(*compte)] {
                    inscription::tache_reinscription_standard(coeur, pilote, adresse_tcp, compte);
                });
                return;
            }
        }

        // Read before the state is overwritten. A renewal in progress keeps Inscrit, so the
        // success that ends it is not new; a success after Echec or Inscription is.
        const bool etait_inscrit = etat.standard.etat == EtatInscription::Inscrit;
        etat.standard.etat = nouvel_etat_inscription(e, etat.standard.etat);
        if (e.inscrit)
            etat.standard.detail.reset();
        else
            etat.standard.detail = formuler_echec_standard(detail, etat.transport_standard);

        if (echouee(e)) {
            // An unreadable clock gives 0, which ecoule takes as elapsed after any non-zero
            // instant and as not elapsed after another 0.
            const auto maintenant = coeur->horloge->instant_ms().value_or(0);
            // Over TLS a transient failure may mean the encrypted configuration changed, so the
            // directory is re-read. On the other transports only a 403 without an adopted block
            // counts, as a sign that clear calls are no longer accepted. The instant is stored
            // under the lock before the task exists, so the next failure already sees it.
            if (etat.transport_standard == 2) {
                if (est_echec_passager(detail) &&
                    ecoule(etat.relecture_refus_60, maintenant, INTERVALLE_RELECTURE_TLS_MS)) {
                    etat.relecture_refus_60 = maintenant;
                    mode_relecture = 0;
                }
            } else {
                const auto bas = minuscules(detail.value_or(""));
                if (contient(bas, {"403", "forbidden"}) && !chiffrement_standard_adopte(etat) &&
                    ecoule(etat.relecture_refus_30, maintenant, INTERVALLE_RELECTURE_REFUS_MS)) {
                    etat.relecture_refus_30 = maintenant;
                    mode_relecture = 1;
                }
            }
        }
        nouvelle = e.inscrit && !etait_inscrit;
    }
    etat_interface::publier_etat(*coeur);

    // Launched as a task because the re-read blocks its caller, and this function must return for
    // the next event to be handled.
    if (mode_relecture)
        coeur->taches.lancer([coeur, mode = *mode_relecture] { relire_apres_refus(coeur, mode); });
    if (e.inscrit) {
        veille::inscription_retrouvee(coeur);
        // The switchboard may have lost what it was told while the station was away: forced on a
        // new registration; on a renewal only what changed since, or failed, is sent again.
        confort::synchroniser_confort(*coeur, nouvelle);
        if (const auto resynchroniser = acces_standard::acces_standard().resynchroniser_presence)
            resynchroniser(*coeur, nouvelle);
    }
    // A new registration re-reads the station's directory at once and leaves the instant of the
    // last station check as it was; a renewed one re-reads only when that check is ten minutes
    // old (the same instant the scheduled re-reads keep, so either one delays the other).
    const bool delai_ecoule = e.inscrit && !nouvelle && poste::verifier_delai_ecoule(*coeur, DELAI_CONTROLE_POSTE_S);
    // The delay is tested only for a renewal: && stops before the call when the registration is
    // new, which is what leaves the last check's instant untouched.
    if (nouvelle || delai_ecoule) programmer_relecture_annuaire(coeur);
}

// Touches only the accounts that are configured, so an unused one does not show an engine error.
// It does not publish; the caller does so at the end of the same event.
void noter_moteur_arrete(Coeur& coeur) {
    std::lock_guard verrou(coeur.verrou);
    auto& etat = coeur.etat;
    if (etat.compte_sip_configure) {
        etat.inscription_etat = EtatInscription::MoteurAbsent;
        etat.inscription_detail = std::string(TEXTE_MOTEUR_ARRETE);
    }
    if (etat.standard.configure) {
        etat.standard.etat = EtatInscription::MoteurAbsent;
        etat.standard.detail = std::string(TEXTE_MOTEUR_ARRETE);
    }
}

// Writes a count, the account's kind and whether the caller is a station or outside, but neither
// numbers nor addresses of incoming calls. Other event types leave no line. The lock covers only
// the address comparison, not the logging.
void journaliser(Coeur& coeur, const moteur::protocole::EvenementMoteur& evenement) {
    using namespace moteur::protocole;
    if (const auto* e = std::get_if<AppelEntrantRemplacant>(&evenement)) {
        journal_info(CIBLE, "relance d'une sonnerie par le standard ({} Call-ID remplacé(s))",
                     e->sonneriesRemplacees.size());
    } else if (const auto* e = std::get_if<AppelEntrantSurCompte>(&evenement)) {
        bool standard = false;
        {
            std::lock_guard verrou(coeur.verrou);
            standard = concerne_standard(coeur.etat, e->compte);
        }
        journal_info(CIBLE, "appel entrant sur le {} ({})", standard ? "standard" : "compte SIP",
                     e->uriDistante.find("sip:p-") != std::string::npos ? "poste" : "extérieur");
    } else if (const auto* e = std::get_if<AppelClos>(&evenement)) {
        journal_info(CIBLE, "appel fermé : {}", e->raison ? std::string_view(*e->raison) : "sans raison");
    }
}

// After an incoming call: the office of each organisation the calls carry and nobody knows yet
// (once per organisation, when the directory lists several offices), and the transfer note of a
// switchboard call ringing here.
void suivre_appel_entrant(const std::shared_ptr<Coeur>& coeur) {
    std::vector<std::string> organisations;
    bool sonnerie = false;
    {
        std::lock_guard verrou(coeur->verrou);
        auto& etat = coeur->etat;
        auto& lien = etat.lien;
        // With fewer than two offices there is nothing to tell apart, so no organisation is looked
        // up.
        if (lien.annuaire && lien.annuaire->cabinets.size() >= 2)
            for (const auto& a : etat.appels) {
                if (!a.organisation || etat.cabinet_par_organisation.contains(*a.organisation)) continue;
                const bool annuaire = std::ranges::any_of(
                    lien.annuaire->cabinets, [&](const auto& c) { return c.organisation == a.organisation; });
                // insert reports true only the first time. As the set lives in the state, it
                // removes duplicates both within this loop and between events: two calls from one
                // organisation give one request.
                if (!annuaire && lien.organisations_sans_presence.insert(*a.organisation).second)
                    organisations.push_back(*a.organisation);
            }
        sonnerie = !lister_appels_en_sonnerie(etat.appels).empty();
    }
    const auto acces = acces_standard::acces_standard();
    // Each hook may be empty, in which case its step is skipped.
    if (acces.apprendre_cabinet_organisation)
        for (auto& organisation : organisations)
            coeur->taches.lancer([coeur, apprendre = acces.apprendre_cabinet_organisation,
                                  organisation = std::move(organisation)] { apprendre(coeur, organisation); });
    if (sonnerie && acces.lire_note_transfert)
        coeur->taches.lancer([coeur, lire = acces.lire_note_transfert] { lire(coeur); });
}

}  // namespace

void traiter_evenement_moteur(const std::shared_ptr<Coeur>& coeur, moteur::protocole::EvenementMoteur evenement) {
    if (const auto* e = std::get_if<InscriptionCompte>(&evenement)) {
        bool standard = false;
        // An event without an account address is treated as the personal account's.
        if (e->compte) {
            std::lock_guard verrou(coeur->verrou);
            standard = concerne_standard(coeur->etat, *e->compte);
        }
        if (standard) {
            // The switchboard's registration instant decides which ring closes are held back.
            std::lock_guard verrou(coeur->verrou);
            (void)machine::traiter_evenement_appel(coeur->etat, evenement, commun::temps::maintenant(), {});
        }
        if (standard)
            traiter_standard(coeur, *e);
        else
            traiter_personnel(coeur, *e);
        return;
    }
    // Done before the state is published further down, so the stopped engine's texts go out with
    // this same event.
    if (std::holds_alternative<moteur::protocole::MoteurArrete>(evenement)) noter_moteur_arrete(*coeur);
    journaliser(*coeur, evenement);
    // clos points into evenement, which is moved into the state machine below. What is needed
    // afterwards is therefore kept in booleans, and clos must not be read after that move.
    const auto* clos = std::get_if<moteur::protocole::AppelClos>(&evenement);
    const bool ferme = clos != nullptr;
    const bool entrant = std::holds_alternative<moteur::protocole::AppelEntrantSurCompte>(evenement) ||
                         std::holds_alternative<moteur::protocole::AppelEntrantRemplacant>(evenement);
    // Wider than entrant: a plain AppelEntrant gets the organisation and transfer-note follow-up,
    // but does not reach repondre_appel_pousse.
    const bool arrivee = entrant || std::holds_alternative<moteur::protocole::AppelEntrant>(evenement);
    const auto dossier_enregistrements =
        coeur->demarrage.dossier / std::string(moteur::configuration::DOSSIER_ENREGISTREMENTS);
    actions::Actions actions;
    bool inconnu_clos = false;
    {
        // One lock covers the search and the machine's work: the call must be looked for among
        // those known when the close arrived, before the machine changes them.
        std::lock_guard verrou(coeur->verrou);
        // A close the switchboard sends for a replaced ring is expected; any other close of a call
        // never seen here means a call died before it rang, a sign the SIP flow may be lost.
        inconnu_clos = clos && clos->raison && *clos->raison != "Replaced" &&
                       !appel::trouver_appel_moteur(coeur->etat.appels, clos->idMoteur);
        actions = machine::traiter_evenement_appel(coeur->etat, std::move(evenement), commun::temps::maintenant(),
                                                   dossier_enregistrements);
    }
    actions::executer_actions(coeur, std::move(actions));
    etat_interface::publier_etat(*coeur);
    if (arrivee) suivre_appel_entrant(coeur);

    if (inconnu_clos) veille::appel_ferme_avant_sonnerie(*coeur);
    veille::traiter_changement_reseau(coeur);
    veille::rendre_reseau_secours(coeur);
    if (entrant) veille::repondre_appel_pousse(coeur);
    if (ferme) veille::armer_veille(coeur);
}

// Keeps incoming switchboard calls that are ringing and not ended. One without an engine id is
// left out, since that id is what the result is made of.
std::vector<std::string> lister_appels_en_sonnerie(const std::vector<appel::Appel>& appels) {
    std::vector<std::string> ids;
    for (const auto& a : appels)
        if (!a.fin && a.sens == appel::SensAppel::Entrant && a.viaStandard && a.phase == appel::PhaseAppel::Sonne &&
            a.idMoteur)
            ids.push_back(*a.idMoteur);
    return ids;
}

// Reads the text by whole runs of digits and says no at the first three-digit code starting with
// 4, 5 or 6, except 408 and 503. "408 Request Timeout" is transient and "403 Forbidden" is not; in
// "port 5060" the run has four digits and is ignored. No text at all counts as transient.
bool est_echec_passager(std::optional<std::string_view> texte) {
    if (!texte) return true;
    const std::string_view t = *texte;
    for (std::size_t i = 0; i < t.size();) {
        if (t[i] < '0' || t[i] > '9') {
            ++i;
            continue;
        }
        std::size_t fin = i;
        while (fin < t.size() && t[fin] >= '0' && t[fin] <= '9') ++fin;
        const auto suite = t.substr(i, fin - i);
        if (suite.size() == 3 && (suite[0] == '4' || suite[0] == '5' || suite[0] == '6') && suite != "408" &&
            suite != "503")
            return false;
        // Jumps past the whole run, otherwise 5060 would be examined again from its second digit
        // and "060" taken for a code.
        i = fin;
    }
    // Catches refusals given in words, without a code.
    return !contient(minuscules(t), {"unauthor", "forbidden"});
}

// The first matching group wins, so the order counts: "DNS timeout" is worded as no answer,
// because the timeout group comes before the name-resolution one.
std::string formuler_echec_inscription(std::string_view texte, std::string_view libelle, std::string_view indice) {
    const auto bas = minuscules(texte);
    if (contient(bas, {"401", "403", "unauthor", "forbidden"}))
        return fmt::format("Identifiants refusés par le {} (utilisateur ou mot de passe).", libelle);
    if (contient(bas, {"408", "timeout", "timed out"}))
        return fmt::format("Le {} ne répond pas (réseau, pare-feu ou {}).", libelle, indice);
    if (contient(bas, {"dns", "resolve", "not found"}))
        return libelle == "Centrex" ? std::string("Domaine SIP introuvable.")
                                    : fmt::format("Adresse du {} introuvable.", libelle);
    return fmt::format("Inscription refusée par le {}.", libelle);
}

// Starts from the common wording and adjusts it by transport. "403 Forbidden" over TCP gives the
// refused-credentials sentence plus the one saying that TCP works, since a refusal is an answer. A
// transient failure over UDP is worded as neither transport answering. Without text there is no
// detail.
std::optional<std::string> formuler_echec_standard(std::optional<std::string_view> texte, std::uint8_t transport) {
    if (!texte) return std::nullopt;
    auto f = formuler_echec_inscription(*texte, "standard", "adresse du serveur");
    const bool passager = est_echec_passager(texte);
    if (transport == 0)
        return passager ? f : f + " Le standard est joignable en TCP mais refuse l'inscription.";
    if (!passager) return f;
    if (transport == 1)
        return std::string("Le standard ne répond ni en TCP ni en UDP (réseau, pare-feu ou adresse du serveur).");
    return std::string(
        "Connexion chiffrée au standard impossible (réseau, ou configuration du standard changée). La "
        "configuration est relue et l'inscription réessayée ; les appels ne passent jamais sans chiffrement.");
}

coeur::EtatInscription nouvel_etat_inscription(const InscriptionCompte& evenement, coeur::EtatInscription avant) {
    if (evenement.inscrit) return EtatInscription::Inscrit;
    // A renewal under way keeps Inscrit, so the display does not flicker and the success that
    // follows is not taken for a new registration.
    if (evenement.enCours) return avant == EtatInscription::Inscrit ? avant : EtatInscription::Inscription;
    return EtatInscription::Echec;
}

// False while no switchboard address is recorded, which sends the event to the personal account.
bool concerne_standard(const coeur::EtatCoeur& etat, std::string_view compte) {
    return etat.adresse_standard && appel::meme_adresse_sip(compte, *etat.adresse_standard);
}

// Looks the block up by the host taken from the recorded address; no address or an empty host
// counts as no block. It reads the shared state, so the caller must hold the main lock.
bool chiffrement_standard_adopte(const coeur::EtatCoeur& etat) {
    if (!etat.adresse_standard) return false;
    const auto hote = appel::extraire_domaine_uri(*etat.adresse_standard);
    if (!hote || hote->empty()) return false;
    return standard::modeles::chiffre::trouver_bloc_chiffrement(etat.blocs_chiffrement, *hote) != nullptr;
}

void definir_relecture_annuaire(RelectureAnnuaire relecture) { relecture_annuaire().installer(std::move(relecture)); }

// Does not use the flags of programmer_relecture_annuaire, so it neither waits for a scheduled
// re-read nor is merged with one.
bool relire_annuaire_standard(const std::shared_ptr<Coeur>& coeur) { return relire_annuaire(coeur); }

}  // namespace quorlin::coeur::evenements
