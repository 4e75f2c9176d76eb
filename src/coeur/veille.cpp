/*
 * Keeps the station reachable through idle time, network changes and calls pushed by notification.
 * The decision functions run under the main lock, write their outcome into the state's standby
 * fields and return a value; their callers then release the lock before they touch the engine
 * handle, the bridge or the task pool. Because the lock is dropped in between, later steps take it
 * again and recheck or record what they did. A failed SIP probe leads to a request for a fall-back
 * network and a fresh registration, after which a release loop waits to give that network back.
 * Standby follows a similar path: a delayed task decides again when it wakes, then has the account
 * removed in the background.
 */
#include "coeur/veille.hpp"

#include "coeur/actions.hpp"
#include "coeur/commandes_appel.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/evenements.hpp"
#include "coeur/pont.hpp"
#include "coffre/comptes.hpp"
#include "commun/journaliseur.hpp"
#include "commun/taches.hpp"

#include <algorithm>
#include <thread>

namespace quorlin::coeur::veille {
namespace {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::coeur::veille";

using namespace std::chrono_literals;
using commun::journaliseur::journal_avert;
using commun::journaliseur::journal_info;
using coeur::Coeur;
using coeur::InstantMonotone;

// The SIP-flow probe: an idle station is probed after this long without one.
constexpr std::uint64_t INACTIVITE_SONDE_MS = 30'000;
// A call closed before it rang keeps the probe going this long.
constexpr std::uint64_t APPEL_NON_SONNE_MS = 15'000;
// A probe still under way is awaited this long before it counts as failed.
constexpr std::uint64_t SONDE_EN_COURS_MS = 2'500;
// Re-registrations after failed probes outside idle stretches; the last one is this number.
constexpr std::uint8_t ECHECS_SONDE_MAX = 2;
// The probe states of the engine handle.
constexpr std::uint8_t SONDE_EN_COURS = 1;
constexpr std::uint8_t SONDE_REPONDUE = 2;

// The release loop asks often at first, then every 20 s.
constexpr unsigned ESSAIS_RAPIDES = 15;
constexpr auto ATTENTE_RAPIDE = 4s;
constexpr auto ATTENTE_LENTE = 20s;
// The reply to the removal of the switchboard account is only awaited, never read.
constexpr auto ATTENTE_RETRAIT = 60s;
// Added to the quiet time still missing, so that a rescheduled standby wakes after the threshold
// and not a moment before it, which would only schedule it once more.
constexpr auto MARGE_REPOS = 500ms;

// Falls back to 0 when there is no clock or no reading. Marks set at a later instant then lie in
// the future, and `age` reports them as old instead of blocking on them.
InstantMonotone instant(Coeur& coeur) { return coeur.horloge ? coeur.horloge->instant_ms().value_or(0) : 0; }

// Milliseconds from `depuis` to `maintenant`; a reading from before a clock reset counts as old.
std::optional<std::uint64_t> age(std::optional<InstantMonotone> depuis, InstantMonotone maintenant) {
    // A missing mark and a mark in the future give the same empty answer, so a caller for which
    // the two differ has to test the mark itself. The test also keeps the unsigned subtraction
    // from wrapping.
    if (!depuis || maintenant < *depuis) return std::nullopt;
    return maintenant - *depuis;
}

// Blocks for up to `ATTENTE_RETRAIT` while the reply is awaited, so it is run from a background
// task and not from the caller of `entrer_en_veille`.
void retirer_compte(const std::shared_ptr<moteur::pilote::PiloteMoteur>& pilote, std::string adresse) {
    auto reponse = pilote->envoyer_commande(moteur::commandes::RetirerCompte{std::move(adresse)});
    (void)reponse.attendre_pour(ATTENTE_RETRAIT);
}

// Nothing is decided here: `entrer_en_veille` checks the conditions when the wait ends, so a call
// or a cancelled standby in the meantime is taken into account. The task shares ownership of the
// core, which therefore outlives the wait.
void planifier_veille(const std::shared_ptr<Coeur>& coeur, std::chrono::milliseconds attente) {
    coeur->taches.lancer([coeur, attente] {
        if (coeur->taches.attendre_arret(attente)) return;
        entrer_en_veille(coeur);
    });
}

// Ends in two ways: `passe_reseau_par_defaut` returns nothing, having settled the flags itself, or
// the task pool is stopping during a wait.
void attendre_reseau_par_defaut(const std::shared_ptr<Coeur>& coeur, const std::string& serveur) {
    unsigned essais = 0;
    while (auto attente = passe_reseau_par_defaut(*coeur, serveur, essais))
        if (coeur->taches.attendre_arret(*attente)) return;
}

}  // namespace

bool existe_appel_actif(const std::vector<appel::Appel>& appels, commun::temps::Instant maintenant) {
    const auto vues = etat_interface::vues_appels(appels, maintenant);
    return std::any_of(vues.begin(), vues.end(), [](const auto& v) { return v.phase != appel::PhaseAppel::Termine; });
}

bool conditions_veille(const coeur::EtatVeille& veille, bool standard_configure, bool appel_en_cours,
                       InstantMonotone maintenant) {
    // `en_veille` is part of the test so that a second delayed attempt, scheduled by another
    // closed call, finds the work done and does not remove the account twice.
    if (appel_en_cours || !veille.veille_permise || !veille.veille_armee || veille.en_veille || !standard_configure)
        return false;
    // With no quiet mark the station may leave at once. With a mark at 100 000 ms, a reading of
    // 144 999 is refused and 145 000 accepted; a mark from before a clock reset gives no age and
    // is accepted too.
    const auto repos = age(veille.repos_depuis, maintenant);
    return !veille.repos_depuis || !repos || *repos >= REPOS_MS;
}

bool marquer_sonde_flux(coeur::EtatCoeur& etat, InstantMonotone maintenant) {
    // A mark already present is kept with its first instant, so several calls closed in a row do
    // not stretch the probing window. The false result also spares the caller a repeated log line.
    if (!etat.standard.configure || etat.veille.en_veille || etat.veille.sonde_flux_depuis) return false;
    etat.veille.sonde_flux_depuis = maintenant;
    return true;
}

void appel_ferme_avant_sonnerie(Coeur& coeur) {
    const auto maintenant = instant(coeur);
    bool marque = false;
    {
        std::lock_guard verrou(coeur.verrou);
        marque = marquer_sonde_flux(coeur.etat, maintenant);
    }
    if (marque) journal_info(CIBLE, "appel fermé avant d'avoir sonné : le flux SIP du standard est sondé");
}

// ---- Network change ---------------------------------------------------------------------------

std::optional<ChangementReseau> decider_changement_reseau(coeur::EtatCoeur& etat, commun::temps::Instant maintenant) {
    auto& v = etat.veille;
    // A suspended change stays pending and is looked at again on a later call; nothing in the
    // state is altered on this path.
    if (!v.reseau_change_en_attente || !etat.moteur || v.reseau_change_suspendu) return std::nullopt;
    ChangementReseau changement;
    // An address the engine has already been given is left out, so the same one is not handed over
    // twice. The change itself can still go ahead without an address.
    if (v.adresse_reseau && v.adresse_reseau != v.adresse_reseau_traitee) changement.adresse = v.adresse_reseau;
    const auto vues = etat_interface::vues_appels(etat.appels, maintenant);
    changement.pendant_sonnerie = std::any_of(vues.begin(), vues.end(), [](const auto& a) {
        return a.phase == appel::PhaseAppel::Sonne || a.phase == appel::PhaseAppel::Numerotation;
    });
    if (changement.pendant_sonnerie) {
        // The change stays pending: the rest is done once the call is answered or over.
        const bool deja = std::exchange(v.reinscription_pendant_sonnerie, true);
        if (!changement.adresse && deja) return std::nullopt;
    } else {
        // Consumed here, before the engine has been asked. `traiter_changement_reseau` sets it
        // again if the engine declines.
        v.reseau_change_en_attente = false;
        v.reinscription_pendant_sonnerie = false;
    }
    return changement;
}

void traiter_changement_reseau(const std::shared_ptr<Coeur>& coeur) {
    std::optional<ChangementReseau> changement;
    std::shared_ptr<moteur::pilote::PiloteMoteur> pilote;
    {
        std::lock_guard verrou(coeur->verrou);
        changement = decider_changement_reseau(coeur->etat, commun::temps::maintenant());
        // The copied pointer keeps the engine handle alive once the lock is released, even if the
        // state is given another engine.
        if (changement) pilote = *coeur->etat.moteur;
    }
    if (!changement || !pilote) return;
    const auto& adresse = changement->adresse;
    if (changement->pendant_sonnerie) {
        // When the engine declines, the address is not recorded as handled. It still differs from
        // the last handled one, so the next event can offer it again.
        if (!pilote->reinscrire_pendant_sonnerie(adresse)) return;
        journal_info(CIBLE, "réseau de l'appel qui sonne perdu : réinscription sur le nouveau réseau, l'appel sonne toujours");
        if (adresse) {
            std::lock_guard verrou(coeur->verrou);
            // Records the address that was handed over, not the state's current one, which may
            // have changed while the lock was free. A newer address then still counts as
            // unhandled.
            coeur->etat.veille.adresse_reseau_traitee = adresse;
        }
        return;
    }
    if (pilote->reseau_change(adresse)) {
        journal_info(CIBLE, "réseau changé : connexions SIP refaites{}", adresse ? " (adresse locale reprise)" : "");
        if (adresse) {
            std::lock_guard verrou(coeur->verrou);
            coeur->etat.veille.adresse_reseau_traitee = adresse;
        }
        return;
    }
    journal_info(CIBLE, "réseau changé pendant une sonnerie : connexions refaites au décroché ou à la fin");
    std::lock_guard verrou(coeur->verrou);
    // The decision had cleared the pending flag on finding no ringing call, but the engine saw
    // one. Without this the change would be lost; with it, a later engine event decides again.
    coeur->etat.veille.reseau_change_en_attente = true;
}

// ---- Fall-back network ------------------------------------------------------------------------

void rendre_reseau_secours(const std::shared_ptr<Coeur>& coeur) {
    {
        std::lock_guard verrou(coeur->verrou);
        auto& v = coeur->etat.veille;
        // The checks and the flag set below share one lock, so two callers cannot both start a
        // release loop. With a call going on nothing is started, and this function has to be
        // called again once it is over.
        if (!v.reseau_secours_tenu || v.liberation_secours_en_cours ||
            existe_appel_actif(coeur->etat.appels, commun::temps::maintenant()))
            return;
        v.liberation_secours_en_cours = true;
    }
    const auto compte = coffre::comptes::lire_compte_standard(*coeur->coffre);
    std::string serveur = compte ? compte->serveur : std::string();
    coeur->taches.lancer(
        [coeur, serveur = std::move(serveur)] { attendre_reseau_par_defaut(coeur, serveur); });
}

std::optional<std::chrono::milliseconds> passe_reseau_par_defaut(Coeur& coeur, const std::string& serveur,
                                                                 unsigned& essais) {
    // The bridge is asked without the lock, so its answer may be stale by the time the state is
    // read. The test under the lock comes first and wins over a favourable answer, for instance
    // when a call has started meanwhile.
    const bool passe = coeur.pont->reseau_par_defaut_passe(serveur);
    {
        std::lock_guard verrou(coeur.verrou);
        auto& v = coeur.etat.veille;
        if (!v.reseau_secours_tenu || existe_appel_actif(coeur.etat.appels, commun::temps::maintenant())) {
            // Clearing the flag as the loop ends lets a later `rendre_reseau_secours` start a new
            // one.
            v.liberation_secours_en_cours = false;
            return std::nullopt;
        }
        if (passe) {
            // The state stops claiming the network before the bridge releases it below, in the
            // same locked section that found no active call.
            v.reseau_secours_tenu = false;
            v.liberation_secours_en_cours = false;
        }
    }
    if (passe) {
        journal_info(CIBLE, "plus d'appel et le réseau par défaut passe : le réseau de secours est rendu");
        coeur.pont->liberer_reseau_secours();
        return std::nullopt;
    }
    // Counts this refusal before choosing the wait: refusals 1 to 14 each give 4 s, 56 s in all,
    // and from the 15th on the wait is 20 s.
    ++essais;
    return essais < ESSAIS_RAPIDES ? std::chrono::milliseconds(ATTENTE_RAPIDE)
                                   : std::chrono::milliseconds(ATTENTE_LENTE);
}

void chercher_reseau_secours(const std::shared_ptr<Coeur>& coeur, std::optional<std::string> adresse,
                             std::shared_ptr<moteur::pilote::PiloteMoteur> pilote, std::string_view situation) {
    {
        std::lock_guard verrou(coeur->verrou);
        coeur->etat.veille.demande_secours_en_cours = true;
        // Cleared at the start so that only a loss reported during this very request counts when
        // the flag is read back below.
        coeur->etat.veille.secours_defait_pendant_demande = false;
    }
    auto secours = coeur->pont->obtenir_reseau_secours();
    bool defait = false;
    {
        std::lock_guard verrou(coeur->verrou);
        coeur->etat.veille.demande_secours_en_cours = false;
        defait = std::exchange(coeur->etat.veille.secours_defait_pendant_demande, false);
    }
    // A network lost before it could be used is dropped, and the registration goes ahead with the
    // address the caller passed.
    if (defait && secours) {
        journal_info(CIBLE, "réseau de secours défait pendant la demande (Android a basculé) : réseau par défaut");
        secours.reset();
    }
    journal_info(CIBLE, "flux SIP sans réponse {} : réinscription sur des connexions neuves{}", situation,
                 secours ? " (réseau de secours)" : "");
    if (secours) {
        std::lock_guard verrou(coeur->verrou);
        // Recorded before the engine registers, so the network is already marked as held, and can
        // be given back, whatever the registration's outcome.
        coeur->etat.veille.reseau_secours_tenu = true;
        coeur->etat.veille.adresse_reseau = secours;
        adresse = secours;
    }
    // The address counts as handled only if the engine accepted it. `decider_changement_reseau`
    // then leaves it out of a later request.
    if (pilote->reinscrire_connexions_neuves(adresse) && adresse) {
        std::lock_guard verrou(coeur->verrou);
        coeur->etat.veille.adresse_reseau_traitee = adresse;
    }
    {
        std::lock_guard verrou(coeur->verrou);
        // Forgets the failed probe, so that a later pass launches a new one instead of reading the
        // old result again.
        coeur->etat.veille.sonde_lancee_le.reset();
    }
    // Called at once because no call may be going on, as after an idle probe; it returns without
    // effect if the fall-back network is not held or a call is active.
    rendre_reseau_secours(coeur);
}

void passe_sonde_flux(const std::shared_ptr<Coeur>& coeur) {
    std::shared_ptr<moteur::pilote::PiloteMoteur> pilote;
    {
        std::lock_guard verrou(coeur->verrou);
        if (coeur->etat.moteur) pilote = *coeur->etat.moteur;
    }
    // The probe's state is asked before the lock is taken: the handle is never called under it.
    const std::uint8_t etat_sonde = pilote ? pilote->etat_sonde_flux() : 0;
    // Read before the lock, like the probe's state, so both describe the same moment for the
    // decisions below.
    const auto maintenant = instant(*coeur);

    std::optional<std::string> adresse_reseau;
    std::string adresse_standard;
    std::string_view situation;
    bool echec = false;
    {
        std::lock_guard verrou(coeur->verrou);
        auto& etat = coeur->etat;
        auto& v = etat.veille;
        const bool sonne = !evenements::lister_appels_en_sonnerie(etat.appels).empty();
        const auto depuis_fermeture = age(v.sonde_flux_depuis, maintenant);
        // A mark set at 100 000 ms keeps the probe going up to 114 999. At 115 000 it is dropped
        // below, which lets `marquer_sonde_flux` set a new one.
        const bool appel_non_sonne = depuis_fermeture && *depuis_fermeture < APPEL_NON_SONNE_MS;
        if (!appel_non_sonne) v.sonde_flux_depuis.reset();

        // Leaves the probe as if it had never run: the idle count starts over and the failures
        // outside idle stretches are forgotten.
        const auto arreter = [&v] {
            v.sonde_lancee_le.reset();
            v.inactif_depuis.reset();
            v.echecs_sonde = 0;
        };
        if (!etat.moteur || !*etat.moteur || !etat.adresse_standard || etat.transport_standard == 1) {
            arreter();
            return;
        }
        // A new engine came meanwhile: its probe state is read at the next tick.
        if (*etat.moteur != pilote) return;
        const bool inactif = !sonne && !appel_non_sonne;
        // Idle probing needs a configured, awake station with a network and no call, and then a
        // full 30 s: the first pass only starts the count. A ringing call or a recently closed one
        // skips this block and is probed without that wait.
        if (inactif) {
            if (!etat.standard.configure || v.en_veille || v.sans_reseau ||
                existe_appel_actif(etat.appels, commun::temps::maintenant())) {
                arreter();
                return;
            }
            if (!v.sonde_lancee_le) {
                if (!v.inactif_depuis) {
                    v.inactif_depuis = maintenant;
                    return;
                }
                if (auto duree = age(v.inactif_depuis, maintenant); duree && *duree < INACTIVITE_SONDE_MS) return;
            }
        }
        const bool en_cours = v.sonde_lancee_le.has_value();
        if (en_cours) {
            const auto duree = age(v.sonde_lancee_le, maintenant);
            // A probe still under way is left alone until it is 2 500 ms old. From then on, or in
            // any state other than answered, it counts as failed.
            if (etat_sonde == SONDE_EN_COURS && duree && *duree < SONDE_EN_COURS_MS) return;
            echec = etat_sonde != SONDE_REPONDUE;
        }
        v.inactif_depuis = maintenant;
        // An answer allows one more re-registration at a later idle failure and ends the
        // closed-call window. While a call rings the code carries on and launches the next probe
        // at once; otherwise it stops here.
        if (en_cours && !echec) {
            v.sonde_repos_faite = false;
            v.sonde_flux_depuis.reset();
            if (!sonne) {
                v.sonde_lancee_le.reset();
                return;
            }
        } else if (echec && inactif) {
            // One re-registration per run of idle failures: the flag is cleared by an answered
            // probe, so a switchboard that stays silent does not cause a new registration after
            // every idle probe.
            if (v.sonde_repos_faite) {
                v.sonde_lancee_le.reset();
                return;
            }
            v.sonde_repos_faite = true;
        } else if (echec) {
            // With a limit of 2, the failures that find the count at 0 and 1 lead to a
            // re-registration; the next one only forgets the probe.
            if (v.echecs_sonde >= ECHECS_SONDE_MAX) {
                v.sonde_lancee_le.reset();
                return;
            }
            ++v.echecs_sonde;
        }
        v.sonde_lancee_le = maintenant;
        adresse_reseau = v.adresse_reseau;
        adresse_standard = *etat.adresse_standard;
        // The view points at string literals, so it stays valid in the background task after this
        // function has returned.
        situation = sonne ? "pendant la sonnerie" : !appel_non_sonne ? "au repos" : "après un appel qui n'a pas sonné";
    }
    if (echec) {
        // Runs as a task because it asks the bridge for a network and registers again, which the
        // housekeeping tick should not wait for.
        coeur->taches.lancer([coeur, adresse_reseau, pilote, situation] {
            chercher_reseau_secours(coeur, adresse_reseau, pilote, situation);
        });
        return;
    }
    // Keeps what precedes the first ';': "sip:12@pbx;transport=tcp" gives "sip:12@pbx". Without a
    // ';' the whole address is kept.
    const auto compte = adresse_standard.substr(0, adresse_standard.find(';'));
    if (!pilote->sonder_flux_sip(compte, adresse_standard)) {
        std::lock_guard verrou(coeur->verrou);
        // A probe that was not sent must not leave a start time behind, or the next passes would
        // take its missing answer for a failure.
        coeur->etat.veille.sonde_lancee_le.reset();
    }
}

// ---- Pushed call ------------------------------------------------------------------------------

std::optional<AppelPousse> choisir_appel_pousse(coeur::EtatCoeur& etat, InstantMonotone maintenant,
                                                commun::temps::Instant date) {
    auto& v = etat.veille;
    // A deadline equal to the current instant has already passed.
    const auto a_venir = [maintenant](const std::optional<InstantMonotone>& jusqua) {
        return jusqua && maintenant < *jusqua;
    };
    bool decrocher = false;
    // Answering wins when both choices are still within their deadlines.
    if (a_venir(v.decrocher_pousse_jusqua)) {
        decrocher = true;
    } else if (!a_venir(v.refuser_pousse_jusqua)) {
        v.decrocher_pousse_jusqua.reset();
        v.refuser_pousse_jusqua.reset();
        return std::nullopt;
    }
    const auto vues = etat_interface::vues_appels(etat.appels, date);
    // Searched from the end, so with several switchboard calls ringing the choice goes to the last
    // one listed.
    const auto dernier = std::find_if(vues.rbegin(), vues.rend(), [](const appel::VueAppel& a) {
        return a.sens == appel::SensAppel::Entrant && a.viaStandard && a.phase == appel::PhaseAppel::Sonne;
    });
    // The pushed call has not reached the engine yet: the choice waits for a later ring.
    if (dernier == vues.rend()) return std::nullopt;
    // Both choices are cleared as soon as a call is found, so that a second ringing call is not
    // answered or refused by the same tap.
    v.decrocher_pousse_jusqua.reset();
    v.refuser_pousse_jusqua.reset();
    return AppelPousse{dernier->id, decrocher};
}

void repondre_appel_pousse(const std::shared_ptr<Coeur>& coeur) {
    const auto maintenant = instant(*coeur);
    std::optional<AppelPousse> pousse;
    {
        std::lock_guard verrou(coeur->verrou);
        pousse = choisir_appel_pousse(coeur->etat, maintenant, commun::temps::maintenant());
    }
    if (!pousse) return;
    journal_info(CIBLE, "appel poussé : {} depuis la notification", pousse->decrocher ? "décroché" : "refusé");
    commun::Resultat<void> reponse;
    if (pousse->decrocher) {
        reponse = commandes_appel::decrocher_appel(coeur, pousse->id);
    } else {
        // Under the lock the hang-up only updates the calls and returns the actions to carry out;
        // they run after the lock is released. `reponse` keeps its default when they do, so the
        // warning below concerns a hang-up that was refused.
        commun::Resultat<actions::Actions> decidees = actions::Actions{};
        {
            std::lock_guard verrou(coeur->verrou);
            decidees = commandes_appel::terminer_appel(coeur->etat.appels, pousse->id);
        }
        if (decidees) {
            actions::executer_actions(coeur, std::move(decidees).valeur());
            etat_interface::publier_etat(*coeur);
        } else {
            reponse = commun::erreur(std::move(decidees).erreur());
        }
    }
    if (!reponse) journal_avert(CIBLE, "réponse depuis la notification impossible : {}", reponse.erreur());
}

// ---- Standby ----------------------------------------------------------------------------------

DecisionVeille decider_veille(coeur::EtatCoeur& etat, InstantMonotone maintenant, commun::temps::Instant date) {
    auto& v = etat.veille;
    const bool appel = existe_appel_actif(etat.appels, date);
    if (conditions_veille(v, etat.standard.configure, appel, maintenant) && !v.sans_reseau) {
        if (!etat.moteur || !*etat.moteur || !etat.adresse_standard) return Rester{};
        // Set under the lock, before the account is actually removed, so that a concurrent attempt
        // already sees the standby and stays put.
        v.en_veille = true;
        etat.standard.etat = coeur::EtatInscription::Inscription;
        etat.standard.detail = std::string(TEXTE_EN_VEILLE);
        return Entrer{*etat.moteur, *etat.adresse_standard};
    }
    const auto repos = age(v.repos_depuis, maintenant);
    // No recent quiet mark stands in the way here, so the refusal has another cause and waiting
    // would not lift it.
    if (!repos || *repos >= REPOS_MS) return Rester{};
    // Tests the conditions on a copy without the quiet mark: if they hold there, the quiet time is
    // the one thing missing among them and a retry makes sense. The absence of a network is not
    // part of this test; it is checked when the retry comes.
    auto sans_repos = v;
    sans_repos.repos_depuis.reset();
    if (!conditions_veille(sans_repos, etat.standard.configure, appel, maintenant)) return Rester{};
    // After 30 000 ms of quiet, 15 000 remain, so the next attempt comes in 15.5 s.
    return Replanifier{std::chrono::milliseconds(REPOS_MS - *repos) + MARGE_REPOS};
}

void armer_veille(const std::shared_ptr<Coeur>& coeur) {
    bool armee = false;
    {
        std::lock_guard verrou(coeur->verrou);
        armee = coeur->etat.veille.veille_armee;
    }
    if (armee) planifier_veille(coeur, ATTENTE_ARMEMENT);
}

void entrer_en_veille(const std::shared_ptr<Coeur>& coeur) {
    const auto maintenant = instant(*coeur);
    DecisionVeille decision;
    {
        std::lock_guard verrou(coeur->verrou);
        decision = decider_veille(coeur->etat, maintenant, commun::temps::maintenant());
    }
    if (auto* r = std::get_if<Replanifier>(&decision)) {
        planifier_veille(coeur, r->attente);
    } else if (auto* e = std::get_if<Entrer>(&decision)) {
        journal_info(CIBLE, "standard : veille (arrière-plan, réveil par notification)");
        etat_interface::publier_etat(*coeur);
        // The standby is published first and the account removed in a task, since waiting for the
        // engine's reply can take up to a minute.
        coeur->taches.lancer(
            [pilote = e->pilote, adresse = e->adresse] { retirer_compte(pilote, adresse); });
    }
}

// ---- Registration back ------------------------------------------------------------------------

void inscription_retrouvee(const std::shared_ptr<Coeur>& coeur) {
    std::vector<std::string> ids;
    {
        std::lock_guard verrou(coeur->verrou);
        // Taking the whole list out under the lock means a second registration event finds it
        // empty and does not send the same hang-ups again.
        ids = std::exchange(coeur->etat.veille.raccrochages_differes, {});
    }
    if (ids.empty()) return;
    journal_info(CIBLE, "raccrochage différé envoyé ({})", "inscription retrouvée");
    coeur->taches.lancer(
        [coeur, ids = std::move(ids)] { commandes_appel::raccrocher_differes(coeur, ids); });
}

}  // namespace quorlin::coeur::veille
