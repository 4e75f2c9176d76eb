/*
 * Drains the recording queue held in the core's state. The task loop wakes on a signal or a
 * timeout and runs a pass, which copies the due entries under the main lock and then uploads them
 * one at a time with the lock free. Each copy is verified against its encrypted file, sent in
 * chunks, and its outcome written back to the queue entry and the call's history line. Entries are
 * found again by call id, because the queue may have changed during the upload. A pass that isn't
 * stopped ends with the purge and a publication of the state.
 */
#include "velmorand/televersement.hpp"

#include "coeur/enregistrement.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/noms.hpp"
#include "coeur/sauvegardes.hpp"
#include "coffre/ecriture_chiffree.hpp"
#include "coffre/fichier_local.hpp"
#include "commun/base64.hpp"
#include "commun/crypto.hpp"
#include "commun/journaliseur.hpp"
#include "commun/json.hpp"
#include "commun/url.hpp"
#include "velmorand/api.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <utility>

namespace quorlin::velmorand::televersement {
namespace {

using coeur::coeur::Coeur;
using coeur::coeur::Televersement;
using coeur::historique::StatutEnregistrement;
namespace fs = std::filesystem;

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::velmorand";

// Decides what becomes of the queue entry: success removes it, a temporary failure schedules
// another try, and a permanent one withdraws its consent so that later passes leave it alone.
enum class Issue { Reussite, Temporaire, Permanente };

struct Resultat {
    Issue issue = Issue::Reussite;
    bool supprimer = true;  // the service let the local file go (success only)
};

Resultat temporaire() { return {Issue::Temporaire, false}; }
Resultat permanente() { return {Issue::Permanente, false}; }

// The classification of a failed request: no answer, 401, 409, 429 and 5xx may pass by waiting.
Resultat classer(const api::ErreurVelmorand& e) {
    if (!e.statut) return temporaire();
    const auto s = *e.statut;
    if (s == 401 || s == 409 || s == 429 || s >= 500) return temporaire();
    return permanente();
}

// Takes the main lock itself, so callers come here with it released. The history is saved after
// the lock is dropped, and only when the line really changed.
void marquer_ligne(Coeur& coeur, const std::string& appel, StatutEnregistrement statut) {
    bool change = false;
    {
        std::lock_guard verrou(coeur.verrou);
        change = marquer_enregistrement(coeur.etat, appel, statut);
    }
    if (change) (void)coeur::sauvegardes::sauvegarder_historique(coeur);
}

// The opening's answer, or the failure it comes to.
commun::Resultat<OuvertureEnregistrement, Resultat> ouvrir(const api::AccesVelmorand& acces, const Televersement& t) {
    // Keys in byte order.
    const commun::json::Valeur corps{{"empreinte", t.empreinte},
                                     {"idAppel", t.idAppel},
                                     {"nomFichier", t.nomFichier},
                                     {"taille", t.taille}};
    auto reponse = api::envoyer_et_verifier(acces, "POST", "/enregistrements",
                                            commun::crypto::octets_de(commun::json::ecrire(corps)));
    if (!reponse) return commun::erreur(classer(reponse.erreur()));
    auto lue = commun::json::lire<OuvertureEnregistrement>(api::texte_du_corps(reponse->corps));
    // An answer that can't be read counts as permanent: the request itself went through, so
    // waiting is not expected to change it.
    if (!lue) return commun::erreur(permanente());
    return std::move(lue).valeur();
}

// Uploads one recording from its verified file.
Resultat envoyer(const api::AccesVelmorand& acces, Televersement& t, coffre::fichier_local::LectureChiffree& lecture) {
    // The second round serves only a 422 at the finish, which restarts from a new opening. The
    // other outcomes return from inside the loop.
    for (int ouvertures = 0; ouvertures < 2; ++ouvertures) {
        auto ouverture = ouvrir(acces, t);
        if (!ouverture) return ouverture.erreur();
        // The service already has this recording, so no chunk is sent. An absent supprimerLocal
        // also compares unequal to false, so only an explicit false asks to keep the local file.
        if (ouverture->statut == "TERMINE") return {Issue::Reussite, ouverture->supprimerLocal != false};
        if (!ouverture->id) return temporaire();
        const std::string id = *ouverture->id;
        // Kept on the working copy; it reaches the queue only if the upload ends in a temporary
        // failure.
        t.idServeur = id;
        const auto morceau = taille_morceau(ouverture->morceauMax);
        // The service's count is capped at the recording's size, which keeps the subtraction below
        // from wrapping. An empty recording skips the chunk loop and goes straight to the finish.
        std::uint64_t position = std::min(ouverture->recu, t.taille);
        std::vector<std::uint8_t> tampon;
        for (std::uint32_t envois = 0; position < t.taille;) {
            // Stops an exchange in which the service never moves forward. The largest recording in
            // the smallest chunks needs 62,914,560 / 65,536 = 960 sends, far below the limit of
            // 10,000.
            if (++envois > MORCEAUX_PAR_OUVERTURE) return temporaire();
            // The last chunk shrinks to what is left: 10,000,000 bytes in chunks of 4,194,304 end
            // with one of 1,611,392.
            tampon.resize(static_cast<std::size_t>(std::min(morceau, t.taille - position)));
            if (!lecture.lire(position, tampon)) return temporaire();
            const auto chemin = "/enregistrements/" + commun::url::encoder_composant_url(id) +
                                "?debut=" + std::to_string(position);
            auto reponse = api::envoyer_requete_signee(acces, "PUT", chemin, tampon, true);
            // A request without an answer and an answer with a bad status are brought to one
            // error, so that the offset correction and the classification below serve both.
            std::optional<api::ErreurVelmorand> erreur;
            if (!reponse) {
                erreur = std::move(reponse).erreur();
            } else if (auto v = api::verifier_reponse_velmorand(reponse->statut, reponse->corps, reponse->reessayerApres);
                       !v) {
                erreur = std::move(v).erreur();
            }
            if (erreur) {
                // A 409 carrying an offset is a correction, not a failure. If we sent from
                // 8,388,608 and the service reports 4,194,304, the second chunk is sent again. A
                // 409 without an offset is classified as temporary.
                if (erreur->statut == 409 && erreur->recu) {
                    position = std::min(*erreur->recu, t.taille);
                    continue;
                }
                commun::crypto::effacer(tampon);
                return classer(*erreur);
            }
            const auto lu = commun::json::analyser(api::texte_du_corps(reponse->corps));
            const commun::json::Valeur* recu = nullptr;
            if (lu && lu->is_object())
                if (auto it = lu->find("recu"); it != lu->end() && it->is_number_unsigned()) recu = &*it;
            // Without a usable count there is no telling where the next chunk starts. The position
            // follows what the service says it received, not what was sent.
            if (recu == nullptr) return permanente();
            position = std::min(recu->get<std::uint64_t>(), t.taille);
        }
        commun::crypto::effacer(tampon);

        auto fin = api::envoyer_json_signe(acces, "POST",
                                           "/enregistrements/" + commun::url::encoder_composant_url(id) + "/terminer", "{}");
        // As at the opening, only a JSON false keeps the file; a missing member or one of another
        // type lets it go.
        if (fin) {
            const bool garder = fin->is_object() && fin->contains("supprimerLocal") &&
                                (*fin)["supprimerLocal"].is_boolean() && !(*fin)["supprimerLocal"].get<bool>();
            return {Issue::Reussite, !garder};
        }
        if (fin.erreur().statut == 422) continue;  // the service wants the whole recording again
        if (fin.erreur().statut == 409) return temporaire();
        return classer(fin.erreur());
    }
    return permanente();  // the fingerprint refused twice
}

// The recording's file could not be used at all: the entry goes, the line says so.
void abandonner(Coeur& coeur, const Televersement& t, std::string_view raison) {
    commun::journaliseur::journal_avert(CIBLE, "enregistrement de l'appel {} non téléversable : {}", t.idAppel, raison);
    // The last argument says whether the file is deleted too; here it stays on the disk.
    coeur::enregistrement::retirer_televersement(coeur, t.idAppel, false);
    marquer_ligne(coeur, t.idAppel, StatutEnregistrement::Erreur);
}

// Works on its own copy of the entry, since the main lock can't be held for the length of an
// upload.
void traiter(Coeur& coeur, const api::AccesVelmorand& acces, Televersement t) {
    auto lecture = coffre::fichier_local::LectureChiffree::ouvrir(t.fichier, coeur.cle_locale.vue());
    if (!lecture && !std::ifstream(t.fichier, std::ios::binary).is_open()) {
        // The file is gone (or cannot be opened): nothing left to send; the line says what it said.
        commun::journaliseur::journal_avert(CIBLE, "enregistrement de l'appel {} introuvable : {}", t.idAppel,
                                            lecture.erreur());
        return coeur::enregistrement::retirer_televersement(coeur, t.idAppel, false);
    }
    if (!lecture) return abandonner(coeur, t, lecture.erreur());
    // One reading serves two checks: the pieces that verify the file's tag also feed the SHA-256.
    // No chunk leaves before the whole file has passed.
    commun::crypto::Hachage empreinte(commun::crypto::AlgorithmeHachage::Sha256);
    if (auto verifie = lecture->verifier([&](commun::crypto::VueOctets piece) { empreinte.ajouter(piece); }); !verifie)
        return abandonner(coeur, t, verifie.erreur());

    Resultat resultat;
    // The opening declares this size and fingerprint to the service, so both must match the file
    // about to be sent. A recording of exactly 62,914,560 bytes still goes; one byte more is
    // permanent.
    if (lecture->taille_claire() != t.taille || commun::base64::encoder_hex(empreinte.finir()) != t.empreinte)
        resultat = permanente();  // the local file was changed since it was queued
    else if (t.taille > TAILLE_MAX_ENREGISTREMENT)
        resultat = permanente();
    else
        resultat = envoyer(acces, t, *lecture);

    switch (resultat.issue) {
        case Issue::Reussite: {
            bool supprimer = resultat.supprimer;
            // When the service asks to keep the file, the user's own setting can still have it
            // deleted. Either of the two is enough.
            if (!supprimer) {
                std::lock_guard verrou(coeur.verrou);
                supprimer = coeur.etat.reglages.supprimerApresEnvoi;
            }
            coeur::enregistrement::retirer_televersement(coeur, t.idAppel, supprimer);
            marquer_ligne(coeur, t.idAppel, StatutEnregistrement::Televerse);
            return;
        }
        case Issue::Temporaire: {
            {
                std::lock_guard verrou(coeur.verrou);
                auto& file = coeur.etat.televersements;
                auto it = std::find_if(file.begin(), file.end(), [&](const Televersement& e) { return e.idAppel == t.idAppel; });
                // The entry may have left the queue during the upload; then there is nothing to
                // reschedule.
                if (it != file.end()) {
                    // Counted before the delay is worked out, so a first failure gives 5 × 2 = 10
                    // seconds, raised to 30.
                    ++it->tentatives;
                    it->idServeur = t.idServeur;
                    it->prochainEssai = coeur::noms::secondes_unix(coeur) + delai_reessai(it->tentatives);
                }
            }
            (void)coeur::sauvegardes::sauvegarder_televersements(coeur);
            return;
        }
        case Issue::Permanente: {
            {
                std::lock_guard verrou(coeur.verrou);
                for (auto& e : coeur.etat.televersements)
                    if (e.idAppel == t.idAppel) {
                        // The entry stays in the queue without consent, so its file remains on
                        // this computer until the purge reaches its age limit.
                        e.accepte = false;
                        break;
                    }
            }
            (void)coeur::sauvegardes::sauvegarder_televersements(coeur);
            marquer_ligne(coeur, t.idAppel, StatutEnregistrement::Local);
            return;
        }
    }
}

// Entries without consent older than 30 days leave the queue with their file; the call's history
// line then no longer offers a recording that is gone.
void purger(Coeur& coeur) {
    const auto maintenant = coeur::noms::secondes_unix(coeur);
    std::vector<std::string> purges;
    {
        // The ids are gathered first and the lock released, so the queue is not walked while
        // entries are being removed from it.
        std::lock_guard verrou(coeur.verrou);
        for (const auto& t : coeur.etat.televersements)
            if (!t.accepte && t.creeLe < maintenant - AGE_PURGE_S) purges.push_back(t.idAppel);
    }
    bool historique_change = false;
    for (const auto& appel : purges) {
        coeur::enregistrement::retirer_televersement(coeur, appel, true);
        std::lock_guard verrou(coeur.verrou);
        // Only lines that still offer a local or waiting recording are reset; one marked as
        // uploaded or in error keeps its state.
        for (const auto& ligne : coeur.etat.historique)
            if (ligne.id == appel && (ligne.enregistrement == StatutEnregistrement::Local ||
                                      ligne.enregistrement == StatutEnregistrement::EnAttente)) {
                historique_change |= marquer_enregistrement(coeur.etat, appel, StatutEnregistrement::Aucun);
                break;
            }
    }
    if (historique_change) (void)coeur::sauvegardes::sauvegarder_historique(coeur);
}

}  // namespace

bool marquer_enregistrement(coeur::coeur::EtatCoeur& etat, std::string_view appel, StatutEnregistrement statut) {
    for (auto& ligne : etat.historique) {
        if (ligne.id != appel) continue;
        // Reporting no change here spares the callers a save and leaves the revision as it is.
        if (ligne.enregistrement == statut) return false;
        ligne.enregistrement = statut;
        ++etat.revision_historique;
        return true;
    }
    return false;
}

std::uint64_t taille_morceau(std::optional<std::uint64_t> morceau_max) {
    if (!morceau_max) return MORCEAU_MAX;
    // A limit of 0 becomes 65,536, so a chunk is never empty while bytes remain; 10,000,000
    // becomes 4,194,304.
    return std::clamp(*morceau_max, MORCEAU_MIN, MORCEAU_MAX);
}

std::int64_t delai_reessai(std::uint32_t tentatives) {
    // Three failures give 40 seconds, six give 320, and seven give 640, cut to 600. Capping the
    // exponent also keeps a high count from shifting past the integer's width.
    return std::clamp<std::int64_t>(5LL << std::min<std::uint32_t>(tentatives, 7), 30, 600);
}

void passe_televersements(const std::shared_ptr<Coeur>& coeur) {
    std::shared_ptr<api::AccesVelmorand> acces;
    {
        std::lock_guard verrou(coeur->client_velmorand.verrou);
        if (!coeur->client_velmorand.valeur) return;
        // Holding its own pointer lets the whole pass use one pairing, even if another replaces it
        // meanwhile.
        acces = *coeur->client_velmorand.valeur;
    }
    // Recordings queued under another pairing never go to this office: they stay on this
    // computer without consent, and are purged with their file like any other such recording.
    std::vector<std::string> etrangers;
    std::vector<Televersement> dus;
    {
        std::lock_guard verrou(coeur->verrou);
        const auto maintenant = coeur::noms::secondes_unix(*coeur);
        for (auto& t : coeur->etat.televersements) {
            if (!coeur::noms::meme_appairage(t.appairage, *acces)) {
                // The exchange yields the former consent, so a foreign entry is logged and marked
                // once, not at each pass.
                if (std::exchange(t.accepte, false)) etrangers.push_back(t.idAppel);
            } else if (t.accepte && t.prochainEssai <= maintenant) {
                dus.push_back(t);
            }
        }
    }
    if (!etrangers.empty()) (void)coeur::sauvegardes::sauvegarder_televersements(*coeur);
    for (const auto& appel : etrangers) {
        commun::journaliseur::journal_info(CIBLE, "enregistrement de l'appel {} d'un autre appairage : gardé sur ce poste",
                                          appel);
        marquer_ligne(*coeur, appel, StatutEnregistrement::Local);
    }
    for (auto& t : dus) {
        // A stop is looked at between recordings; it leaves the remaining ones, the purge and the
        // publication for another run.
        if (coeur->taches.arrete()) return;
        traiter(*coeur, *acces, std::move(t));
    }
    // Comes after the uploads, so an old entry refused for good in this pass is purged in the same
    // pass.
    purger(*coeur);
    coeur::etat_interface::publier_etat(*coeur);
}

// The pointer is taken by value, which keeps the core alive as long as the task runs.
void televerser_enregistrements(std::shared_ptr<Coeur> coeur) {
    while (!coeur->taches.arrete()) {
        (void)coeur->signal_televersements.attendre_pour(std::chrono::seconds(ATTENTE_PASSE_S));
        // The stop may have come during the wait, so it is checked again before a pass begins.
        if (coeur->taches.arrete()) return;
        passe_televersements(coeur);
    }
}

}  // namespace quorlin::velmorand::televersement
