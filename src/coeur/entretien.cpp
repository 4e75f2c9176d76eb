/*
 * Runs a loop of one-second ticks, each a single pass over the core. The functions that judge the
 * calls change them in place and return actions instead of carrying them out. The pass calls them
 * with the main lock held, then releases it before executing the actions and publishing, because
 * publishing takes that lock itself. Statistics are requested just before the voice check, but
 * separate tasks handle the replies, so the check does not wait for them.
 */
#include "coeur/entretien.hpp"

#include "coeur/etat_interface.hpp"
#include "coeur/fin_appel.hpp"
#include "coeur/machine.hpp"
#include "coeur/numero.hpp"
#include "coeur/qualite.hpp"
#include "coeur/sonnerie_visio.hpp"
#include "coeur/superviseur.hpp"
#include "coeur/transferts.hpp"
#include "coeur/veille.hpp"
#include "commun/journaliseur.hpp"
#include "commun/taches.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace quorlin::coeur::entretien {
namespace {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::coeur";

using appel::Appel;
using appel::PhaseAppel;
namespace commandes = moteur::commandes;
using namespace std::chrono_literals;

// A statistics reading older than this says nothing about the call any more.
constexpr auto RELEVE_RECENT = 10s;
constexpr auto FERMETURE_DIFFEREE = 2500ms;
constexpr auto TRANSFERT_MOTEUR_MANQUE = 2500ms;
constexpr auto OUBLI_APPEL_FINI = 6s;

// Step 1 of a tick, every third one: statistics asked for each established call the engine knows.
void demander_statistiques(const std::shared_ptr<coeur::Coeur>& coeur) {
    // Ids and the engine pointer are copied under the lock, so the commands go out without holding
    // it; the shared pointer keeps the engine object alive meanwhile.
    std::vector<std::string> ids;
    std::shared_ptr<moteur::pilote::PiloteMoteur> pilote;
    {
        std::lock_guard verrou(coeur->verrou);
        for (const auto& a : coeur->etat.appels)
            if (!a.fin && a.phase == PhaseAppel::EnCours && a.idMoteur) ids.push_back(*a.idMoteur);
        if (coeur->etat.moteur) pilote = *coeur->etat.moteur;
    }
    if (!pilote) return;
    for (auto& id : ids) {
        // Held through a shared pointer, the reply leaves the closure copyable even if the reply
        // itself can only be moved.
        auto reponse = std::make_shared<commandes::ReponseMoteur>(
            pilote->envoyer_commande(commandes::LireStatistiquesAudio{id}));
        coeur->taches.lancer(
            [id, coeur, reponse] { qualite::sonder_qualite_appel(id, std::move(*reponse), coeur); });
    }
}

}  // namespace

actions::Actions verifier_voix_perdue(std::vector<Appel>& appels, Instant maintenant) {
    actions::Actions actions;
    for (auto& a : appels) {
        if (a.fin || !a.decrocheLe) continue;
        if (a.phase != PhaseAppel::EnCours || a.attenteDistante) {
            // On hold nobody speaks: the silence only counts from the resume.
            a.silenceDepuis = maintenant;
            continue;
        }
        if (!a.silenceDepuis) a.silenceDepuis = maintenant;
        const bool releve_recent = a.dernierReleveLe && maintenant - *a.dernierReleveLe <= RELEVE_RECENT;
        // Without a recent reading the call is spared, but its silence start stays put. With
        // silence from t=100 s and a reading at t=125 s, a check at t=129 s passes over it and one
        // at t=132 s ends it.
        if (!releve_recent || a.silenceSignale || maintenant - *a.silenceDepuis < SILENCE_MAX) continue;
        // Set at once because the call stays open here: only a hang-up is requested, and later
        // checks would otherwise repeat it.
        a.silenceSignale = true;
        actions.push_back(actions::Message{
            fmt::format("Appel avec {} terminé : plus aucune voix reçue depuis {} s (connexion perdue).",
                        machine::libelle_correspondant(a, "votre correspondant"), SILENCE_MAX.count())});
        if (a.idMoteur) actions.push_back(actions::Moteur{commandes::RaccrocherAppel{*a.idMoteur}});
    }
    return actions;
}

// Order matters: due ends are closed first, so the recording check already sees them in the same
// pass, and removal comes last, once no index into the list is needed.
actions::Actions entretenir_appels(coeur::EtatCoeur& etat, Instant maintenant) {
    actions::Actions actions;
    const auto ajouter = [&actions](actions::Actions autres) {
        for (auto& x : autres) actions.push_back(std::move(x));
    };
    for (std::size_t i = 0; i < etat.appels.size(); ++i) {
        auto& a = etat.appels[i];
        // An end received at 10.0 s is kept by a pass at 12.0 s (2.0 s elapsed) and closed by the
        // one at 13.0 s.
        if (!a.fermetureDifferee || a.fin || maintenant - a.fermetureDifferee->recueLe < FERMETURE_DIFFEREE) continue;
        // The reason is moved out before the reset destroys its holder.
        auto raison = std::move(a.fermetureDifferee->raison);
        a.fermetureDifferee.reset();
        ajouter(fin_appel::clore_appel(etat, i, std::move(raison), maintenant));
    }
    for (std::size_t i = 0; i < etat.appels.size(); ++i)
        ajouter(fin_appel::verifier_enregistrement_pret(etat.appels, i, maintenant));
    for (auto& a : etat.appels) {
        if (!a.transfertPrepare || maintenant - a.transfertPrepare->prepareLe < TRANSFERT_MOTEUR_MANQUE) continue;
        if (auto consultation = transferts::consulter_sans_le_moteur(etat, a)) ajouter(std::move(*consultation));
    }
    // A call with recording files not yet handed over stays listed beyond the delay, since
    // removing it would lose track of them.
    std::erase_if(etat.appels, [&](const Appel& a) {
        return a.fin && maintenant - *a.fin >= OUBLI_APPEL_FINI &&
               (a.enregistrementRemis || a.fichiersEnregistrement.empty());
    });
    return actions;
}

void passe_entretien(const std::shared_ptr<coeur::Coeur>& coeur, std::uint64_t n) {
    if (n % 3 == 0) {
        demander_statistiques(coeur);
        actions::Actions voix;
        {
            std::lock_guard verrou(coeur->verrou);
            if (coeur->etat.moteur) voix = verifier_voix_perdue(coeur->etat.appels, commun::temps::maintenant());
        }
        if (!voix.empty()) {
            commun::journaliseur::journal_info(CIBLE, "appel sans voix depuis {} s : terminé", SILENCE_MAX.count());
            actions::executer_actions(coeur, std::move(voix));
            etat_interface::publier_etat(*coeur);
        }
    }
    // Quiet hours start and end with no settings change: the engine's ring file follows them.
    if (n % 60 == 0) superviseur::ecrire_sonnerie(*coeur);
    // An offered video call rings for a while, then falls silent even while still offered.
    sonnerie_visio::mettre_a_jour_sonnerie_visio(*coeur);
    // The end of a timed do-not-disturb pause is watched by the frame's own task, which also
    // clears the tray's mark.

    veille::passe_sonde_flux(coeur);

    actions::Actions actions;
    bool appel_ouvert = false;
    bool redemarrer = false;
    {
        std::lock_guard verrou(coeur->verrou);
        auto& etat = coeur->etat;
        actions = entretenir_appels(etat, commun::temps::maintenant());
        // Tested after the upkeep, so a call closed in this very pass no longer holds back a
        // pending restart.
        appel_ouvert = std::any_of(etat.appels.begin(), etat.appels.end(), [](const Appel& a) { return !a.fin; });
        // Reading and clearing the flag in one step under the lock starts the engine once per
        // request.
        if (!appel_ouvert) redemarrer = std::exchange(etat.redemarrage_en_attente, false);
    }
    if (redemarrer) coeur->taches.lancer([coeur] { superviseur::demarrer_moteur(coeur); });
    if (!appel_ouvert && actions.empty()) return;
    actions::executer_actions(coeur, std::move(actions));
    etat_interface::publier_etat(*coeur);
}

void tache_entretien(std::shared_ptr<coeur::Coeur> coeur) {
    // The deadline advances from its own previous value on a steady clock, so neither the length
    // of a pass nor a change of system time makes the ticks drift.
    auto prochain = std::chrono::steady_clock::now();
    for (std::uint64_t n = 1;; ++n) {
        passe_entretien(coeur, n);
        // Missed ticks come in a burst, as an interval timer gives them.
        prochain += 1s;
        if (coeur->taches.attendre_arret_jusqua(prochain)) return;
    }
}

}  // namespace quorlin::coeur::entretien
