/*
 * Fetches the presence feed, applies it to the core's state, and sends the user's own status in
 * the other direction. A refresh makes its request first, then compares names, learns the office
 * and replaces the kept feed in one locked block, and writes the station file and publishes once
 * the lock is released. A status command checks, saves, sends and then refreshes. The periodic
 * step compares the settings with derniere_presence_envoyee, which the status command also fills,
 * so both must keep that field truthful. No request is sent while coeur.verrou is held.
 */
#include "standard/presence.hpp"

#include "coeur/construction.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/poste.hpp"
#include "coeur/sauvegardes.hpp"
#include "coffre/comptes.hpp"
#include "commun/journaliseur.hpp"
#include "commun/json.hpp"
#include "commun/texte.hpp"
#include "commun/url.hpp"
#include "standard/annuaire_standard.hpp"
#include "standard/appairage.hpp"
#include "standard/occupant.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace quorlin::standard::presence {
namespace {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::coeur::poste";

namespace json = commun::json;
using commun::temps::Instant;

// Wraps the core clock's milliseconds as an Instant, so the periodic expiry check and the status
// command's end check judge time by the same clock.
Instant maintenant(coeur::coeur::Coeur& coeur) { return Instant{std::chrono::milliseconds(coeur.horloge->horodatage_ms())}; }

// Whether an occupant token is held for the station's account. Read outside the main lock: the
// token table has its own.
bool jeton_occupant_tenu(coeur::coeur::Coeur& coeur) {
    // Without a vault there is no account to look a token up for, so the answer is false.
    if (!coeur.coffre) return false;
    const auto compte = coffre::comptes::lire_compte_standard(*coeur.coffre);
    return compte && client_standard::lire_jeton_occupant(compte->utilisateur).has_value();
}

// Main lock held: the office found for the feed's organisation is stored, even when empty.
void noter_cabinet(coeur::coeur::EtatCoeur& etat, const std::string& organisation, std::string cabinet) {
    // Both steps run under the caller's lock, so no reader holding that lock sees the new office
    // before the index has been recomputed.
    etat.cabinet_par_organisation[organisation] = std::move(cabinet);
    coeur::poste::recalculer_index_annuaire(etat);
}

}  // namespace

commun::Resultat<Presence, ErreurStandard> obtenir_presence(const LienPoste& lien, const commun::http::Client& client,
                                                            const std::optional<std::string>& organisation) {
    commun::http::Requete requete;
    requete.url = lien.origine + std::string(CHEMIN_PRESENCE);
    // Encoded because it goes into a query string: an "&" inside the organisation would otherwise
    // start another parameter.
    if (organisation) requete.url += "?organisation=" + commun::url::encoder_formulaire(*organisation);
    auto reponse = client_standard::executer_requete_standard(client, std::move(requete), lien.compte);
    if (!reponse) return commun::erreur(std::move(reponse).erreur());
    // The whole 2xx range is read as a feed; any other status becomes an error built from the
    // status and the body.
    if (reponse->statut < 200 || reponse->statut > 299)
        return commun::erreur(client_standard::traduire_erreur_standard(reponse->statut, reponse->corps));
    auto presence = standard::modeles::presence::lire_presence(reponse->corps);
    // The reader's detailed message goes to the journal, while the caller gets the fixed text with
    // the HTTP status.
    if (!presence) {
        commun::journaliseur::journal_info(CIBLE, "présence illisible : {}", presence.erreur());
        return commun::erreur(ErreurStandard{std::string(standard::modeles::presence::PRESENCE_ILLISIBLE), reponse->statut});
    }
    return std::move(presence).valeur();
}

std::optional<std::string> cabinet_organisation(const coeur::coeur::EtatCoeur& etat, const Presence& presence) {
    const auto& annuaire = etat.lien.annuaire;
    if (!annuaire) return std::nullopt;
    // The agencies form the outer loop, so the feed's order decides. With agencies A then B, and
    // directory lines serving B then A, the office of A's line is returned although that line
    // comes second.
    for (const auto& agence : presence.agences)
        for (const auto& ligne : annuaire->sortie.lignes)
            if (ligne.etablissement == agence.id) return ligne.cabinet;
    return std::nullopt;
}

void apprendre_cabinet_organisation(const std::shared_ptr<coeur::coeur::Coeur>& coeur, const std::string& organisation) {
    const auto lien = client_standard::obtenir_lien_poste(*coeur);
    if (!lien) return;
    const auto presence = obtenir_presence(*lien, *client_standard::client_http_standard(false), organisation);
    if (!presence) return;
    {
        // Taken after the request, so a slow relay does not block the core. The directory searched
        // is the one present now, not the one present when the request left.
        std::lock_guard verrou(coeur->verrou);
        auto cabinet = cabinet_organisation(coeur->etat, *presence);
        // Unlike the refresh, this look-up does not store an empty office: an office already known
        // for the organisation is not overwritten with a blank, and nothing is published.
        if (!cabinet || cabinet->empty()) return;
        noter_cabinet(coeur->etat, organisation, std::move(*cabinet));
    }
    coeur::etat_interface::publier_etat(*coeur);
}

bool poste_renomme(const std::unordered_map<std::string, std::string>& noms, const PresencePoste& poste) {
    // Both names are trimmed before they are compared, so " Accueil " against "Accueil" is no
    // rename. A blank name in the feed, or an id the directory does not know, gives false as well.
    const auto libelle = commun::texte::rogner(poste.libelle);
    if (libelle.empty()) return false;
    const auto trouve = noms.find(poste.id);
    return trouve != noms.end() && commun::texte::rogner(trouve->second) != libelle;
}

commun::Resultat<void> actualiser_presence(const std::shared_ptr<coeur::coeur::Coeur>& coeur) {
    const auto lien = client_standard::obtenir_lien_poste(*coeur);
    if (!lien) return commun::erreur(std::string(client_standard::NON_RELIE));
    // The result is examined only after the occupant step that follows, so that step also runs
    // when the fetch failed.
    auto presence = obtenir_presence(*lien, *client_standard::client_http_standard(false), std::nullopt);
    (void)occupant::terminer_session_occupant(*coeur);
    if (!presence) return commun::erreur(std::move(presence).erreur().texte);

    bool renomme = false;
    // Filled under the lock only when the station's own name changed, then used after it: the file
    // is written from this copy without holding up the core.
    std::optional<coffre::enregistrements::FichePoste> fiche;
    {
        std::lock_guard verrou(coeur->verrou);
        auto& etat = coeur->etat;
        // The office is stored under the organisation named by the feed itself. Without a
        // directory line for one of the agencies, the table stays as it was.
        if (presence->organisation)
            if (auto cabinet = cabinet_organisation(etat, *presence))
                noter_cabinet(etat, *presence->organisation, std::move(*cabinet));
        // One renamed station is enough, since a single re-read covers the whole directory.
        for (const auto& poste : presence->postes)
            if (poste_renomme(etat.libelle_par_poste, poste)) {
                renomme = true;
                break;
            }
        // The station's own entry is a separate field of the feed, so it is compared separately,
        // and only if no rename has been found yet.
        if (!renomme && presence->moi) renomme = poste_renomme(etat.libelle_par_poste, *presence->moi);
        if (presence->moi && etat.standard.fiche) {
            const auto libelle = commun::texte::rogner(presence->moi->libelle);
            // A blank name never erases the stored one, and an equal name causes no file write.
            // Going from "Poste 1" to "Accueil" writes once; the next feed with "Accueil" writes
            // nothing.
            if (!libelle.empty() && etat.standard.fiche->libelle != libelle) {
                etat.standard.fiche->libelle = std::string(libelle);
                fiche = etat.standard.fiche;
            }
        }
        // The feed is moved from here, so whatever reads it (office, names, own station) has to
        // stay above this line.
        etat.lien.presence = std::move(presence).valeur();
        // Advances with each applied feed, even one equal to the feed it replaces.
        ++etat.lien.revision_presence;
    }
    if (fiche) {
        commun::journaliseur::journal_info(CIBLE, "ce poste a été renommé dans la console : nom affiché mis à jour");
        (void)appairage::ecrire_fiche_poste(coeur->demarrage.dossier / std::string(coeur::construction::FICHIER_POSTE), *fiche);
    }
    // This only schedules the re-read. The refresh neither waits for it nor reports how it ends.
    if (renomme) programmer_relecture_annuaire(coeur, RAISON_RENOMME);
    coeur::etat_interface::publier_etat(*coeur);
    return {};
}

void programmer_relecture_annuaire(const std::shared_ptr<coeur::coeur::Coeur>& coeur, std::string_view raison) {
    if (!client_standard::obtenir_lien_poste(*coeur)) return;
    // Asked after the link test, so a station that is not linked does not consult the delay it
    // shares with the station check.
    if (!coeur::poste::verifier_delai_ecoule(*coeur, 60)) return;
    commun::journaliseur::journal_info(CIBLE, "annuaire du standard relu ({})", raison);
    // The task holds its own shared pointer, which keeps the core alive until the re-read ends.
    coeur->taches.lancer([coeur] { (void)annuaire_standard::relire_annuaire(coeur); });
}

std::string corps_presence(const coeur::coeur::TriplePresence& triple) {
    json::Valeur corps = json::Valeur::object();
    // The short form needs both the note and the end to be absent. "en_soin" alone gives
    // {"etat":"en_soin"}; with the note "Salle 2" it gives {"note":"Salle 2","statut":"en_soin"}.
    // The state's key differs between the two forms.
    if (!triple.note && !triple.jusqua && (triple.etat == "disponible" || triple.etat == "en_soin")) {
        corps["etat"] = triple.etat;
        return json::ecrire(corps);
    }
    if (triple.jusqua) corps["jusqua"] = *triple.jusqua;
    // "disponible" with a note and no end misses the short form because of the note, then loses
    // the note here: the body is {"statut":"disponible"}.
    if (triple.note && triple.etat != "disponible") corps["note"] = *triple.note;
    corps["statut"] = triple.etat;
    return json::ecrire(corps);
}

commun::Resultat<void, ErreurStandard> envoyer_presence(const LienPoste& lien, const commun::http::Client& client,
                                                        const coeur::coeur::TriplePresence& triple) {
    commun::http::Requete requete;
    requete.methode = "PUT";
    requete.url = lien.origine + std::string(CHEMIN_PRESENCE);
    requete.entetes.ajouter("content-type", "application/json");
    requete.corps_texte(corps_presence(triple));
    auto reponse = client_standard::executer_requete_standard(client, std::move(requete), lien.compte);
    if (!reponse) return commun::erreur(std::move(reponse).erreur());
    // Any 2xx counts as accepted, and the body of such a reply is not read.
    if (reponse->statut < 200 || reponse->statut > 299)
        return commun::erreur(client_standard::traduire_erreur_standard(reponse->statut, reponse->corps));
    return {};
}

void resynchroniser_presence(coeur::coeur::Coeur& coeur, bool forcer) {
    auto lien = client_standard::obtenir_lien_poste(coeur);
    if (!lien) return;
    // The background task needs shared ownership of the core. If the core is not owned by a shared
    // pointer, or is already being destroyed, nothing is sent.
    auto partage = coeur.weak_from_this().lock();
    if (!partage) return;
    // Read before the main lock is taken, because the token table has a lock of its own.
    const bool jeton = client_standard::lire_jeton_occupant(lien->compte.utilisateur).has_value();
    const auto instant = maintenant(coeur);
    coeur::coeur::TriplePresence triple;
    {
        std::lock_guard verrou(coeur.verrou);
        auto& etat = coeur.etat;
        auto& reglages = etat.reglages;
        // Either sign is enough: a token held here, or a member shown on this station by the last
        // feed. Before the first feed only the token counts.
        const bool occupe = jeton || (etat.lien.presence && etat.lien.presence->moi && etat.lien.presence->moi->membre);
        // Done before the occupancy test, so a timed status also ends while a member occupies the
        // station.
        if (standard::modeles::presence::est_expire(reglages.presenceJusqua, instant)) {
            // Memory only: the settings file and the page follow at their next change.
            reglages.presence = "disponible";
            reglages.presenceNote.reset();
            reglages.presenceJusqua.reset();
        }
        if (occupe || !standard::modeles::presence::est_etat_presence_valide(reglages.presence)) return;
        triple = {reglages.presence, reglages.presenceNote, reglages.presenceJusqua};
        // The whole triple is compared, so a changed note or end is pushed even if the state is
        // the same. An empty record equals no triple, so the first push goes out.
        if (!forcer && etat.lien.derniere_presence_envoyee == triple) return;
        // Recorded before the request leaves, under the lock that covered the comparison: a second
        // step running meanwhile sees an equal triple and does not queue the same push.
        etat.lien.derniere_presence_envoyee = triple;
    }
    // The link and the triple travel with the task, so it sends what was decided here even if the
    // settings change before it runs.
    coeur.taches.lancer([partage, lien = std::move(*lien), triple = std::move(triple)] {
        const auto envoi = envoyer_presence(lien, *client_standard::client_http_standard(false), triple);
        if (envoi) return;
        commun::journaliseur::journal_info(CIBLE, "présence non redite au standard : {}", envoi.erreur().texte);
        std::lock_guard verrou(partage->verrou);
        // Clearing the record makes the next periodic step see a difference and send again.
        partage->etat.lien.derniere_presence_envoyee.reset();
    });
}

commun::Resultat<std::optional<std::string>> normaliser_note_statut(const std::optional<std::string>& note) {
    if (!note || commun::texte::rogner(*note).empty()) return std::optional<std::string>();
    std::string nettoyee;
    const auto rognee = commun::texte::rogner(*note);
    for (std::size_t i = 0; i < rognee.size();) {
        const auto debut = i;
        // Reading moves i past one whole character, so the bytes from debut to i are copied
        // together and an accented letter is not split.
        const char32_t c = commun::texte::lire_caractere(rognee, i);
        // Replaced rather than removed, so that "a<b" becomes "a b" and not "ab".
        if (commun::texte::est_controle(c) || c == U'&' || c == U'<' || c == U'>')
            nettoyee.push_back(' ');
        else
            nettoyee.append(rognee.substr(debut, i - debut));
    }
    std::string jointe;
    // Runs of spaces collapse here: "Salle  <2>" has become "Salle   2 " and ends as "Salle 2".
    for (const auto mot : commun::texte::mots(nettoyee)) {
        if (!jointe.empty()) jointe.push_back(' ');
        jointe.append(mot);
    }
    // The limit counts characters, not bytes: if cutting at 40 leaves the size unchanged, nothing
    // was too long. A note such as "<>" ends up empty and is refused, whereas a blank one was
    // accepted above as no note.
    if (jointe.empty() || commun::texte::premiers_caracteres(jointe, 40).size() != jointe.size())
        return commun::erreur(std::string(NOTE_REFUSEE));
    return std::optional<std::string>(std::move(jointe));
}

commun::Resultat<std::optional<std::string>> verifier_echeance(const std::optional<std::string>& jusqua,
                                                               Instant maintenant) {
    if (!jusqua || commun::texte::rogner(*jusqua).empty()) return std::optional<std::string>();
    const auto lue = commun::temps::lire_rfc3339(commun::texte::rogner(*jusqua));
    if (!lue) return commun::erreur(std::string(ECHEANCE_ILLISIBLE));
    // An end equal to the present instant is refused; one exactly 604800 seconds ahead is
    // accepted.
    if (*lue <= maintenant || *lue - maintenant > std::chrono::seconds(ECHEANCE_MAX_SECONDES))
        return commun::erreur(std::string(ECHEANCE_REFUSEE));
    // Rewritten in one form whatever offset was typed: 14:00:00+02:00 is kept as 12:00:00.000Z on
    // the same day.
    return std::optional<std::string>(commun::temps::rfc3339_utc(*lue, commun::temps::Fraction::Millisecondes));
}

commun::Resultat<void> appliquer_statut_poste(const std::shared_ptr<coeur::coeur::Coeur>& coeur, const std::string& etat,
                                              const std::optional<std::string>& note,
                                              const std::optional<std::string>& jusqua) {
    // All the checks come before the first change, so a refused command leaves the settings and
    // the switchboard untouched.
    if (!standard::modeles::presence::est_etat_presence_valide(etat)) return commun::erreur(std::string(STATUT_INCONNU));
    {
        std::lock_guard verrou(coeur->verrou);
        const auto& presence = coeur->etat.lien.presence;
        // Without a feed, or with a feed that offers no list, any valid state is allowed.
        if (presence && !presence->statuts.empty() &&
            std::ranges::none_of(presence->statuts, [&](const auto& s) { return s.code == etat; }))
            return commun::erreur(std::string(STATUT_NON_PROPOSE));
    }
    auto note_propre = normaliser_note_statut(note);
    if (!note_propre) return commun::erreur(std::move(note_propre).erreur());
    auto fin = verifier_echeance(jusqua, maintenant(*coeur));
    if (!fin) return commun::erreur(std::move(fin).erreur());
    // The note is dropped for "disponible", but only after its check: a note that is too long is
    // refused with that state too. The end is kept for every state.
    coeur::coeur::TriplePresence triple{etat, etat == "disponible" ? std::nullopt : std::move(*note_propre), std::move(*fin)};

    // An occupant's status belongs to the occupant: the station's own settings stay as they are.
    // Otherwise the status is the user's choice and is kept even when the switchboard cannot be
    // told yet: the periodic push tells it once the station is linked.
    const bool enregistre = !jeton_occupant_tenu(*coeur);
    if (enregistre) {
        {
            std::lock_guard verrou(coeur->verrou);
            auto& reglages = coeur->etat.reglages;
            reglages.presence = triple.etat;
            reglages.presenceNote = triple.note;
            reglages.presenceJusqua = triple.jusqua;
        }
        (void)coeur::sauvegardes::sauvegarder_reglages(*coeur);
        coeur::etat_interface::publier_etat(*coeur);
    }
    const auto lien = client_standard::obtenir_lien_poste(*coeur);
    if (!lien) return commun::erreur(std::string(client_standard::NON_RELIE));

    auto envoi = envoyer_presence(*lien, *client_standard::client_http_standard(false), triple);
    (void)occupant::terminer_session_occupant(*coeur);
    if (!envoi) return commun::erreur(std::move(envoi).erreur().texte);
    // Only the station's own status is recorded, so the periodic step does not push it a second
    // time. An occupant's status would not match the settings which that step compares.
    if (enregistre) {
        std::lock_guard verrou(coeur->verrou);
        coeur->etat.lien.derniere_presence_envoyee = std::move(triple);
    }
    (void)actualiser_presence(coeur);
    // The relay has accepted the status by now, so a refresh that failed does not turn the command
    // into an error.
    return {};
}

}  // namespace quorlin::standard::presence
