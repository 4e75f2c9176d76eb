/*
 * Sends a call note at once when the station is paired and appends it to the encrypted notes file
 * when it does not get through. A later pass reads that file, sends what belongs to the current
 * pairing with no lock held, then reads the file again and merges the outcomes by note id. The
 * notes lock covers the file work and the core's lock the call state; neither is held during a
 * request. The note id ties a stored note to its outcome, so it must be on disk before a retry
 * starts.
 */
#include "velmorand/notes.hpp"

#include "coeur/appel.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/numero.hpp"
#include "coeur/sauvegardes.hpp"
#include "commun/journaliseur.hpp"
#include "commun/json.hpp"
#include "commun/temps.hpp"
#include "commun/texte.hpp"
#include "velmorand/api.hpp"

#include <algorithm>
#include <mutex>
#include <set>

namespace quorlin::velmorand::notes {
namespace {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::velmorand";

using coeur::coeur::Coeur;
using coeur::noms::NoteLocale;
namespace json = commun::json;

// Counts characters, not bytes: each read moves the position past one whole character, so "é" (two
// bytes in UTF-8) counts as 1 against the limit.
std::size_t compter_caracteres(std::string_view texte) {
    std::size_t n = 0;
    for (std::size_t position = 0; position < texte.size(); ++n) (void)commun::texte::lire_caractere(texte, position);
    return n;
}

// Hands out a shared copy of the access, taken under its lock: a new pairing may replace it while
// a request still runs on the old one. Null when the station is not paired.
std::shared_ptr<api::AccesVelmorand> acces_velmorand(Coeur& coeur) {
    std::lock_guard verrou(coeur.client_velmorand.verrou);
    if (!coeur.client_velmorand.valeur) return nullptr;
    return *coeur.client_velmorand.valeur;
}

// The note as the service takes it.
std::string corps_note(std::string_view id, std::string_view id_note, const std::optional<std::string>& numero,
                       std::string_view texte) {
    json::Valeur corps = json::Valeur::object();
    corps["idAppel"] = std::string(id);
    corps["idNote"] = std::string(id_note);
    // An unknown number is sent as an explicit null, so the member is present in every note.
    corps["numero"] = numero ? json::Valeur(*numero) : json::Valeur(nullptr);
    corps["texte"] = std::string(texte);
    return json::ecrire(corps);
}

// The number is normalised at each sending and stored as the call gave it, so a retry follows the
// prefix set at that moment. The prefix is copied under the core's lock, which is released before
// the work on the text.
std::optional<std::string> numero_normalise(Coeur& coeur, const std::optional<std::string>& numero) {
    if (!numero) return std::nullopt;
    std::optional<std::string> indicatif;
    {
        std::lock_guard verrou(coeur.verrou);
        indicatif = coeur.etat.reglages.indicatif;
    }
    return coeur::numero::normaliser_numero(*numero, indicatif.value_or(""));
}

// AReessayer leaves a stored note eligible for the next pass; Refusee keeps it in the file but
// marks it, so that later passes skip it.
enum class Envoi { Envoyee, AReessayer, Refusee };

// No answer, the service busy or failing, or the station's signature refused (a new pairing mends
// it) may pass by waiting; any other answer is the service's verdict on the note itself.
Envoi envoyer(Coeur& coeur, const api::AccesVelmorand& acces, const NoteLocale& note, std::string_view id_note) {
    const auto envoi = api::envoyer_json_signe(
        acces, "POST", "/notes", corps_note(note.idAppel, id_note, numero_normalise(coeur, note.numero), note.texte));
    if (envoi) return Envoi::Envoyee;
    const auto statut = envoi.erreur().statut;
    // No status, 401, 429 and 503 all give AReessayer; 400 or 404 gives Refusee.
    return !statut || *statut == 401 || *statut == 429 || *statut >= 500 ? Envoi::AReessayer : Envoi::Refusee;
}

}  // namespace

std::vector<NoteLocale> lire_notes(Coeur& coeur) {
    const auto texte = coeur::coeur::ouvrir_fichier_chiffre(coeur.fichier_notes, 64u << 20);
    if (!texte) return {};
    auto notes = json::lire<std::vector<NoteLocale>>(*texte);
    if (notes) return std::move(notes).valeur();
    // Without this move, the next note kept would overwrite the unreadable content with a list
    // holding only itself.
    coeur::coeur::mettre_de_cote(coeur.fichier_notes);
    return {};
}

commun::Resultat<std::string> envoyer_note(const std::shared_ptr<Coeur>& coeur, std::string_view id,
                                           std::string_view brut) {
    // Trimming comes first, so a note made of blanks is refused as empty and the limit applies to
    // the trimmed text: exactly 10,000 characters pass.
    const std::string texte(commun::texte::rogner(brut));
    if (texte.empty()) return commun::erreur(std::string(NOTE_VIDE));
    if (compter_caracteres(texte) > CARACTERES_MAX) return commun::erreur(std::string(NOTE_TROP_LONGUE));

    std::optional<std::string> numero;
    {
        std::lock_guard verrou(coeur->verrou);
        const auto& etat = coeur->etat;
        // A current call counts only if it has a number; otherwise the history line with the same
        // id is tried. When neither gives one, the note still goes out, without a number.
        auto appel = std::find_if(etat.appels.begin(), etat.appels.end(),
                                  [&](const auto& a) { return a.id == id && a.numero.has_value(); });
        if (appel != etat.appels.end()) {
            numero = appel->numero;
        } else {
            auto ligne = std::find_if(etat.historique.begin(), etat.historique.end(), [&](const auto& l) { return l.id == id; });
            if (ligne != etat.historique.end()) numero = ligne->numero;
        }
    }
    // The stored note's time is written with its offset, as its readers expect it.
    auto cree_le = commun::temps::rfc3339_utc(commun::temps::maintenant());
    if (cree_le.ends_with('Z')) cree_le.replace(cree_le.size() - 1, 1, "+00:00");
    NoteLocale note{std::string(id), numero, texte, std::move(cree_le), coeur::appel::nouvel_identifiant()};

    // Unpaired, the note keeps this value and no pairing fingerprint, and is stored unmarked. The
    // first renvoyer_notes that runs once paired then marks it as never to be sent.
    auto envoi = Envoi::AReessayer;
    if (auto acces = acces_velmorand(*coeur)) {
        note.appairage = coeur::noms::empreinte_appairage(*acces);
        envoi = envoyer(*coeur, *acces, note, *note.idNote);
    }
    const bool envoyee = envoi == Envoi::Envoyee;
    if (!envoyee) {
        note.refusee = envoi == Envoi::Refusee;
        std::lock_guard verrou(coeur->verrou_notes);
        // Reading, adding and writing happen under one hold of the lock. A failed write returns
        // here, before the call is marked as having a note.
        auto notes = lire_notes(*coeur);
        notes.push_back(std::move(note));
        if (auto ecrit = coeur::noms::ecrire_notes(coeur->fichier_notes, notes); !ecrit)
            return commun::erreur(std::move(ecrit).erreur());
    }

    bool ligne_marquee = false;
    {
        std::lock_guard verrou(coeur->verrou);
        auto& etat = coeur->etat;
        // The history is searched again because the call may have ended during the sending. With
        // no line yet, the id is set aside in appels_annotes instead.
        auto ligne = std::find_if(etat.historique.begin(), etat.historique.end(), [&](const auto& l) { return l.id == id; });
        if (ligne != etat.historique.end()) {
            ligne->note = true;
            ++etat.revision_historique;
            ligne_marquee = true;
        } else {
            etat.appels_annotes.insert(std::string(id));
        }
    }
    // Its result is ignored because the note itself is already sent or stored by now.
    if (ligne_marquee) (void)coeur::sauvegardes::sauvegarder_historique(*coeur);
    coeur::etat_interface::publier_etat(*coeur);
    return std::string(envoyee ? "envoyee" : "gardee_localement");
}

void renvoyer_notes(Coeur& coeur) {
    const auto acces = acces_velmorand(coeur);
    if (!acces) return;
    std::vector<NoteLocale> en_attente;
    {
        std::lock_guard verrou(coeur.verrou_notes);
        en_attente = lire_notes(coeur);
        if (en_attente.empty()) return;
        // Older notes get their id now, so that a retry after a lost answer is the same note.
        bool nommees = false;
        for (auto& n : en_attente)
            if (!n.idNote) {
                n.idNote = coeur::appel::nouvel_identifiant();
                nommees = true;
            }
        // The ids must be saved before anything is sent: the merge below matches on ids read back
        // from the file, and a sent note without its id there would be sent again under another
        // one.
        if (nommees && !coeur::noms::ecrire_notes(coeur.fichier_notes, en_attente)) return;
    }
    // A note goes only to the office it was written for. One written under another pairing, or
    // with none (not paired then, or an older file that did not say), stays on this computer.
    std::set<std::string> envoyees, refusees;
    std::size_t ecartees = 0;
    for (const auto& note : en_attente)
        if (!note.refusee && !(note.appairage && coeur::noms::meme_appairage(note.appairage, *acces))) {
            // Listing these notes as refused makes the loop below skip them and the merge mark
            // them in the file, so the next pass neither sends nor logs them again.
            refusees.insert(*note.idNote);
            ++ecartees;
        }
    if (ecartees > 0)
        commun::journaliseur::journal_info(
            CIBLE, "velmorand : {} note(s) écrite(s) hors de cet appairage : gardée(s) sur ce poste, jamais envoyée(s)",
            ecartees);
    for (const auto& note : en_attente) {
        if (note.refusee || refusees.contains(*note.idNote)) continue;
        const auto envoi = envoyer(coeur, *acces, note, *note.idNote);
        // The remaining notes stay as they are for a later pass, while the outcomes already
        // gathered are still written below.
        if (envoi == Envoi::AReessayer) break;
        (envoi == Envoi::Envoyee ? envoyees : refusees).insert(*note.idNote);
    }
    if (envoyees.empty() && refusees.empty()) return;
    std::lock_guard verrou(coeur.verrou_notes);
    // The file is read again because envoyer_note may have added notes during the requests;
    // writing the earlier list back would lose them.
    auto notes = lire_notes(coeur);
    std::erase_if(notes, [&](const NoteLocale& n) { return n.idNote && envoyees.contains(*n.idNote); });
    // The mark is only ever added: a note already refused stays so.
    for (auto& n : notes) n.refusee = n.refusee || (n.idNote && refusees.contains(*n.idNote));
    (void)coeur::noms::ecrire_notes(coeur.fichier_notes, notes);
}

}  // namespace quorlin::velmorand::notes
