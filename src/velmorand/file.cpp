/*
 * Delivers the queued telephone events to the office service in order, one signed POST at a time.
 * A background task wakes on a signal or a timeout and runs a pass, which works on a copy of the
 * queue while the real one stays in the core's state under its lock. Each event is either settled,
 * and so removed and stored at once, or given a later retry time, which ends the pass. Answers are
 * gathered during the pass and applied to the core afterwards, and windows, messages and other
 * tasks are triggered only once the lock is released.
 */
#include "velmorand/file.hpp"

#include "coeur/actions.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/noms.hpp"
#include "coeur/pont.hpp"
#include "coeur/sauvegardes.hpp"
#include "commun/crypto.hpp"
#include "commun/journaliseur.hpp"
#include "commun/json.hpp"
#include "velmorand/notes.hpp"
#include "velmorand/televersement.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

namespace quorlin::velmorand::file {
namespace {

using namespace std::chrono_literals;
using coeur::coeur::Coeur;
using coeur::coeur::ElementFile;
using coeur::historique::StatutEnregistrement;

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::velmorand";

// What one POST "/evenements" came to.
enum class Issue { Reglee, Reportee };

// Keeps its own copy of the element, which has already left the queue when the answer is applied.
// The answer is empty when the event was settled by an error that is not worth a retry.
struct Reglee {
    ElementFile element;
    std::optional<ReponseEvenement> reponse;
};

// What a pass gathers while it talks to the network, so that the core's lock is not held during a
// request.
struct Passe {
    std::int64_t instant = 0;
    bool refus_401 = false;
    bool refus_403 = false;
    std::optional<api::ErreurVelmorand> derniere_erreur;
    std::vector<Reglee> reglees;
};

// Removes the element from the core's queue and stores the queue.
void retirer_de_la_file(Coeur& coeur, const std::string& id) {
    {
        // The inner block frees the lock before the queue is stored.
        std::lock_guard verrou(coeur.verrou);
        std::erase_if(coeur.etat.file_evenements, [&](const ElementFile& e) { return e.idEvenement == id; });
    }
    (void)coeur::sauvegardes::sauvegarder_file(coeur);
}

// Sends one element and settles or reschedules it.
Issue livrer(Coeur& coeur, const api::AccesVelmorand& acces, const ElementFile& element, Passe& passe) {
    auto reponse =
        api::envoyer_requete_signee(acces, "POST", "/evenements", commun::crypto::octets_de(element.corps), false);
    std::optional<api::ErreurVelmorand> erreur;
    std::optional<ReponseEvenement> lue;
    if (!reponse) {
        erreur = std::move(reponse).erreur();
    } else if (auto verifiee = api::verifier_reponse_velmorand(reponse->statut, reponse->corps, reponse->reessayerApres);
               !verifiee) {
        erreur = std::move(verifiee).erreur();
    } else if (auto r = commun::json::lire<ReponseEvenement>(api::texte_du_corps(reponse->corps)); r) {
        lue = std::move(r).valeur();
    } else {
        erreur = api::reponse_illisible(reponse->statut);
    }

    const auto statut = erreur ? erreur->statut : std::nullopt;
    // Retried are failures without a status and 401, 403, 429 or 5xx, which may pass with time or
    // a new pairing. Another error, such as a 400, would come back the same, so the event is
    // settled and does not block those behind it.
    const bool a_reessayer = erreur && (!statut || *statut == 401 || *statut == 403 || *statut == 429 || *statut >= 500);
    if (!a_reessayer) {
        // Removed and stored before the next send, so that a restart does not repeat a delivered
        // event.
        retirer_de_la_file(coeur, element.idEvenement);
        passe.reglees.push_back({element, std::move(lue)});
        return Issue::Reglee;
    }

    passe.derniere_erreur = erreur;
    if (statut == 401) passe.refus_401 = true;
    if (statut == 403) passe.refus_403 = true;
    {
        std::lock_guard verrou(coeur.verrou);
        auto& file = coeur.etat.file_evenements;
        // Looked up again by id, because the queue may have changed while the request was under
        // way and the copy's position means nothing here.
        auto it = std::find_if(file.begin(), file.end(), [&](const ElementFile& e) { return e.idEvenement == element.idEvenement; });
        if (it != file.end()) {
            // The counter stays at its maximum instead of wrapping to 0, which would bring back
            // the short waits.
            it->tentatives = it->tentatives == std::numeric_limits<std::uint32_t>::max() ? it->tentatives : it->tentatives + 1;
            std::int64_t prochain = 0;
            // A 403 gets the fixed hold-back even if the service named a delay. For other failures
            // the service's delay comes before the back-off, which uses the count just raised: the
            // first failure waits 10 s.
            if (statut == 403)
                prochain = passe.instant + ATTENTE_INACTIF_S;
            else if (erreur->reessayerApres)
                prochain = ajouter_delai(passe.instant, *erreur->reessayerApres);
            else
                prochain = passe.instant + delai_repli(it->tentatives);
            it->prochainEssai = prochain;
        }
    }
    (void)coeur::sauvegardes::sauvegarder_file(coeur);
    return Issue::Reportee;
}

}  // namespace

// Capping the shift keeps it within range for any count. After 6 failures the wait is 5 × 64 = 320
// s, and from the 7th on 640 is cut to 600.
std::int64_t delai_repli(std::uint32_t tentatives) {
    return std::min<std::int64_t>(5LL << std::min<std::uint32_t>(tentatives, 7), 600);
}

std::int64_t ajouter_delai(std::int64_t instant, std::uint64_t secondes) {
    constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
    // The first test must come first: it makes the cast in the second valid. The limit is moved to
    // the subtraction because the sum itself could overflow. With an instant of 1000 and a delay
    // of 2^63, the result is 1000 + 86400 = 87400.
    if (secondes > static_cast<std::uint64_t>(MAX) || instant > MAX - static_cast<std::int64_t>(secondes))
        secondes = REESSAYER_APRES_HORS_TEMPS_S;
    // Still needed after the replacement, for an instant less than a day from the maximum.
    if (instant > MAX - static_cast<std::int64_t>(secondes)) return MAX;
    return instant + static_cast<std::int64_t>(secondes);
}

void passe_file(const std::shared_ptr<Coeur>& coeur) {
    std::shared_ptr<api::AccesVelmorand> acces;
    {
        std::lock_guard verrou(coeur->client_velmorand.verrou);
        if (!coeur->client_velmorand.valeur) return;
        // The shared pointer is copied under its own lock, so the pass keeps one pairing to its
        // end even if the station is paired again meanwhile.
        acces = *coeur->client_velmorand.valeur;
    }
    Passe passe;
    passe.instant = coeur::noms::secondes_unix(*coeur);

    // Events queued under another pairing never go to this office.
    std::vector<ElementFile> copie;
    std::size_t ecartes = 0;
    {
        std::lock_guard verrou(coeur->verrou);
        auto& file = coeur->etat.file_evenements;
        ecartes = static_cast<std::size_t>(
            std::erase_if(file, [&](const ElementFile& e) { return !coeur::noms::meme_appairage(e.appairage, *acces); }));
        // Copied in the same locked block as the clean-up, so the copy holds only events of this
        // pairing.
        copie = file;
    }
    if (ecartes > 0)
        commun::journaliseur::journal_info(CIBLE, "velmorand : {} événement(s) d'un autre appairage écarté(s)", ecartes);

    for (const auto& element : copie) {
        if (coeur->taches.arrete()) break;
        // Stops rather than skips: a later event must not overtake one that is waiting. At instant
        // 100, a head due at 130 also holds back those behind it that are already due.
        if (element.prochainEssai > passe.instant) break;
        if (livrer(*coeur, *acces, element, passe) == Issue::Reportee) break;
    }

    // Written at the end of every pass, also when nothing was sent.
    (void)coeur::sauvegardes::sauvegarder_file(*coeur);
    {
        std::lock_guard verrou(coeur->verrou);
        auto& etat = coeur->etat;
        // A status, even a 500, shows that the service was reached; only a failure without one
        // counts as offline.
        etat.velmorand_en_ligne = !passe.derniere_erreur || passe.derniere_erreur->statut.has_value();
        if (passe.refus_403) etat.velmorand_actif = false;
    }
    if (passe.refus_401 && coeur->pont) coeur->pont->emettre_message(SIGNATURE_REFUSEE);

    // Noted under the lock and carried out after it, so that saving, opening a page and waking the
    // uploads do not run with the core locked.
    std::optional<std::string> fiche_a_ouvrir;
    bool fin_reglee = false;
    bool historique_change = false;
    bool televersements_changes = false;
    {
        std::lock_guard verrou(coeur->verrou);
        auto& etat = coeur->etat;
        for (const auto& [element, reponse] : passe.reglees) {
            // Set before the answer is looked at, so the uploads wake even when the end event was
            // settled without a readable answer.
            if (element.typeEvenement == "FIN") fin_reglee = true;
            if (!reponse) continue;
            etat.velmorand_actif = true;
            if (element.typeEvenement == "FIN") {
                const bool accepte = reponse->enregistrement && reponse->enregistrement->accepte;
                const bool supprimer = reponse->enregistrement && reponse->enregistrement->supprimerApres;
                if (reponse->enregistrement) etat.velmorand_enregistrement_accepte = accepte;
                // Kept under the call's id whether or not an upload exists yet. An answer without
                // "enregistrement" counts as a refusal here, with both flags false.
                etat.acceptations_enregistrement[element.idAppel] = {accepte, supprimer};
                for (auto& t : etat.televersements) {
                    if (t.idAppel != element.idAppel) continue;
                    t.accepte = accepte;
                    // The |= runs the marking each time and only adds to the flag, so a later call
                    // without a change does not hide an earlier one.
                    historique_change |= televersement::marquer_enregistrement(
                        etat, element.idAppel, accepte ? StatutEnregistrement::EnAttente : StatutEnregistrement::Local);
                    break;
                }
                televersements_changes = true;
            } else if (element.typeEvenement == "SONNE") {
                if (reponse->contact && reponse->contact->statut == "CONNU")
                    coeur::actions::noter_identification_appel(etat.appels, element.idAppel, reponse->contact->nom);
                // Either the user's setting or the service's own request opens the card, provided
                // an address came with it. If several ringing events settle in one pass, the last
                // address wins and a single page opens.
                if ((etat.reglages.ouvrirFicheAutomatiquement || reponse->ouvrirFiche) && reponse->fiche &&
                    reponse->fiche->url)
                    fiche_a_ouvrir = coeur::noms::adresse_sur_origine(acces->origine, *reponse->fiche->url);
            }
        }
    }
    if (televersements_changes) (void)coeur::sauvegardes::sauvegarder_televersements(*coeur);
    if (historique_change) (void)coeur::sauvegardes::sauvegarder_historique(*coeur);
    if (fiche_a_ouvrir && coeur->pont) coeur->pont->ouvrir_adresse(*fiche_a_ouvrir);
    // Comes after the consent has been applied and stored, so the woken task finds the decision in
    // place.
    if (fin_reglee) coeur->signal_televersements.reveiller();
    coeur::etat_interface::publier_etat(*coeur);
    // Notes kept while the service could not be reached go once it answers again.
    if (!passe.derniere_erreur) notes::renvoyer_notes(*coeur);
}

// Takes the shared pointer by value, so the core stays alive as long as the task runs.
void envoyer_file_velmorand(std::shared_ptr<Coeur> coeur) {
    while (!coeur->taches.arrete()) {
        (void)coeur->signal_file.attendre_pour(std::chrono::seconds(ATTENTE_PASSE_S));
        // Checked again because the stop may have come during the wait; no pass then starts.
        if (coeur->taches.arrete()) return;
        passe_file(coeur);
    }
}

}  // namespace quorlin::velmorand::file
