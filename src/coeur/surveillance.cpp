/*
 * Watches whether the switchboard account is really registered: a loop sleeps, runs a pass, and
 * lets the pass choose the next sleep. Each pass copies a snapshot of the state under the main
 * lock, lets decider judge it and, when the engine believes itself registered, checks that against
 * the presence the service reports. The attempt count in Surveillance links the passes of one
 * episode and spaces its attempts.
 */
#include "coeur/surveillance.hpp"

#include "coeur/acces_standard.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/inscription.hpp"
#include "coffre/comptes.hpp"
#include "commun/journaliseur.hpp"
#include "commun/taches.hpp"

#include <algorithm>
#include <mutex>

namespace quorlin::coeur::surveillance {
namespace {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::coeur";

using coeur::EtatInscription;

// Allocated once and never deleted, so a task still running at process exit does not meet a
// destroyed object.
commun::taches::Installe<ActualisationPresence>& actualisation_presence() {
    static auto* const instance = new commun::taches::Installe<ActualisationPresence>();
    return *instance;
}

bool actualiser_presence(const std::shared_ptr<coeur::Coeur>& coeur) {
    const ActualisationPresence actualisation = actualisation_presence().lire();
    // With nothing installed the answer is false, and the pass draws no conclusion from presence.
    return actualisation ? actualisation(coeur) : false;
}

bool appel_ouvert(const coeur::EtatCoeur& etat) {
    return std::ranges::any_of(etat.appels, [](const coeur::Appel& a) { return !a.fin.has_value(); });
}

}  // namespace

std::chrono::milliseconds attente_apres_essai(std::uint32_t essais) {
    // Counts of 0 and 1 wait 1 s, then 2, 4, 8 and 16 s; from 6 on, 32 is cut to 30. The exponent
    // stops at 5, which keeps the shift in range for any count.
    const std::uint32_t exposant = std::min<std::uint32_t>(essais == 0 ? 0 : essais - 1, 5);
    return std::chrono::seconds(std::min<std::uint32_t>(1u << exposant, 30));
}

Decision decider(const Constat& constat, std::uint32_t essais) {
    if (!constat.configure || constat.appel_ouvert || constat.en_veille || !constat.relie) return Decision::Repos;
    if (constat.etat != EtatInscription::Inscrit)
        // During an episode the engine has not registered again yet: another attempt.
        return essais != 0 ? Decision::Reinscrire : Decision::Attendre;
    return Decision::Verifier;
}

Decision decider_presence(bool hors_ligne, std::optional<coeur::InstantMonotone> derniere,
                          coeur::InstantMonotone maintenant) {
    if (!hors_ligne) return Decision::Repos;
    if (!derniere) return Decision::Reinscrire;
    // A clock reading before the last attempt gives age 0. Whole seconds are compared: 1 999 ms
    // counts as 1 000.
    const std::uint64_t age = maintenant >= *derniere ? maintenant - *derniere : 0;
    return age / 1000 * 1000 >= REINSCRIPTION_RECENTE_MS ? Decision::Reinscrire : Decision::Attendre;
}

void definir_actualisation_presence(ActualisationPresence actualisation) {
    actualisation_presence().installer(std::move(actualisation));
}

std::chrono::milliseconds passe_surveillance(const std::shared_ptr<coeur::Coeur>& coeur, Surveillance& surveillance) {
    Constat constat;
    {
        std::lock_guard verrou(coeur->verrou);
        const auto& etat = coeur->etat;
        constat.configure = etat.standard.configure;
        constat.etat = etat.standard.etat;
        constat.appel_ouvert = appel_ouvert(etat);
        constat.en_veille = !constat.appel_ouvert && etat.veille.en_veille;
        constat.derniere = etat.derniere_reinscription;
    }
    // Looked up with the main lock released, and only when decider would not rest anyway for
    // another reason.
    constat.relie = constat.configure && !constat.appel_ouvert && !constat.en_veille &&
                    acces_standard::obtenir_lien_poste(*coeur).has_value();
    auto decision = decider(constat, surveillance.essais);
    if (decision == Decision::Verifier) {
        // A failed refresh leaves the attempt count as it is: the episode neither ends nor
        // advances.
        if (!actualiser_presence(coeur)) return RYTHME_SURVEILLANCE;
        bool hors_ligne = false;
        {
            std::lock_guard verrou(coeur->verrou);
            const auto& presence = coeur->etat.lien.presence;
            hors_ligne = presence && presence->moi && presence->moi->etat == "hors_ligne";
        }
        decision = decider_presence(hors_ligne, constat.derniere, coeur->horloge->instant_ms().value_or(0));
    }
    switch (decision) {
        case Decision::Repos:
            // Resting ends the episode, so the next one starts again from a 1 s wait; Attendre
            // keeps the count.
            surveillance.essais = 0;
            return RYTHME_SURVEILLANCE;
        case Decision::Reinscrire:
            ++surveillance.essais;
            if (constat.etat == EtatInscription::Inscrit)
                commun::journaliseur::journal_avert(
                    CIBLE, "le service voit ce poste hors ligne alors que le moteur se croit inscrit : ré-inscription (essai {})",
                    surveillance.essais);
            reinscrire_standard(coeur);
            return attente_apres_essai(surveillance.essais);
        case Decision::Attendre:
        // decider_presence has replaced Verifier by now; the case only completes the switch.
        case Decision::Verifier: break;
    }
    return RYTHME_SURVEILLANCE;
}

void reinscrire_standard(const std::shared_ptr<coeur::Coeur>& coeur) {
    std::shared_ptr<moteur::pilote::PiloteMoteur> moteur;
    std::optional<std::string> adresse;
    {
        std::lock_guard verrou(coeur->verrou);
        auto& etat = coeur->etat;
        // Checked again in the hold that writes the status, since a call may have opened after the
        // pass took its snapshot.
        if (appel_ouvert(etat)) return;
        etat.standard.etat = EtatInscription::Inscription;
        etat.derniere_reinscription = coeur->horloge->instant_ms().value_or(0);
        if (etat.moteur) moteur = *etat.moteur;
        adresse = etat.adresse_standard;
    }
    etat_interface::publier_etat(*coeur);
    auto compte = coffre::comptes::lire_compte_standard(*coeur->coffre);
    // Without them the state shows "inscription" until the engine's next registration event.
    if (!adresse || !moteur || !compte) return;
    // Captured by value, so the core and the engine handle live until the task ends.
    coeur->taches.lancer([coeur, moteur, adresse, compte = std::move(*compte)] {
        inscription::tache_reinscription_standard(coeur, moteur, adresse, compte);
    });
}

void surveiller_inscription(std::shared_ptr<coeur::Coeur> coeur) {
    Surveillance surveillance;
    auto attente = RYTHME_SURVEILLANCE;
    while (!coeur->taches.attendre_arret(attente)) attente = passe_surveillance(coeur, surveillance);
}

}  // namespace quorlin::coeur::surveillance
