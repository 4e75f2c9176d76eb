/*
 * Carries transfer notes both ways between this station and the switchboard relay. On the sending
 * side `transfert_aveugle` checks that a note can be attached, has `envoyer_note_transfert` post
 * it and then transfers the call whatever became of the note. On the receiving side
 * `lire_note_transfert` queries the relay, decodes the answer with `lire_note_transferee` and
 * stores the note in the matching call before publishing the state. Both sides wait for the
 * relay's answer, so the main lock is taken only around the shared list of calls and not during a
 * request.
 */
#include "standard/notes_transfert.hpp"

#include "coeur/appareil.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/pont.hpp"
#include "coeur/transferts.hpp"
#include "commun/texte.hpp"
#include "standard/client_standard.hpp"

#include <algorithm>
#include <chrono>

namespace quorlin::standard::notes_transfert {
namespace {

namespace json = commun::json;
using namespace std::chrono_literals;

constexpr auto PAUSE_SONNERIE = 1500ms;

// A body that is not JSON, not an object, or has no text under "motif" gives the empty text, which
// matches none of the reasons tested in `refus_note`.
std::string motif_de(std::string_view corps) {
    auto valeur = json::analyser(corps);
    if (!valeur || !valeur->is_object()) return {};
    const auto motif = valeur->find("motif");
    return motif != valeur->end() && motif->is_string() ? motif->get<std::string>() : std::string();
}

// Without a bridge to the page the message is dropped.
void signaler(coeur::coeur::Coeur& coeur, std::string_view texte) {
    if (coeur.pont) coeur.pont->emettre_message(texte);
}

}  // namespace

// The search goes past an ended call with the same id, so such an entry does not hide an open one
// further on.
bool est_appel_via_standard(const std::vector<coeur::appel::Appel>& appels, std::string_view id) {
    return std::ranges::any_of(appels, [&](const coeur::appel::Appel& a) { return a.id == id && !a.fin && a.viaStandard; });
}

// The body is not looked at for a 400. A 409 whose reason is neither of the two known ones, or
// cannot be read, falls through to the general translation at the end.
std::string refus_note(std::uint16_t statut, std::string_view corps) {
    if (statut == 400)
        return "Note non jointe : texte ou destinataire refusé par le standard (280 caractères, 3 lignes, vers un "
               "poste du cabinet).";
    if (statut == 409) {
        const auto motif = motif_de(corps);
        if (motif == "sante_sans_hds")
            return "Note non jointe : un établissement de santé ne garde aucune note tant que l'hébergement des "
                   "données de santé n'est pas en service.";
        if (motif == "aucun_appel") return "Note non jointe : aucun appel du standard en cours sur ce poste.";
    }
    return "Note non jointe : " + client_standard::traduire_erreur_standard(statut, corps).texte;
}

// Returns nothing on purpose of control flow: the caller cannot tell a refused note from an
// accepted one, and the transfer goes ahead in both cases.
void envoyer_note_transfert(const std::shared_ptr<coeur::coeur::Coeur>& coeur, const std::string& poste,
                            const std::string& note) {
    const auto lien = client_standard::obtenir_lien_poste(*coeur);
    if (!lien) return;
    json::Valeur corps = json::Valeur::object();
    corps["cible"] = poste;
    corps["idClient"] = coeur::appareil::generer_identifiant_hex();
    corps["note"] = note;
    commun::http::Requete requete;
    requete.methode = "POST";
    requete.url = lien->origine + std::string(CHEMIN_NOTE);
    requete.entetes.ajouter("content-type", "application/json");
    requete.corps_texte(json::ecrire(corps));
    const auto reponse = client_standard::executer_requete_standard(*client_standard::client_http_standard(false),
                                                                    std::move(requete), lien->compte);
    // No answer at all: there is no status to translate, so the request's own error text is shown.
    if (!reponse) {
        signaler(*coeur, reponse.erreur().texte);
        return;
    }
    // Any status from 200 to 299 is a success and stays silent; a 409, for example, goes through
    // `refus_note`.
    if (reponse->statut < 200 || reponse->statut > 299) signaler(*coeur, refus_note(reponse->statut, reponse->corps));
}

commun::Resultat<void> transfert_aveugle(const std::shared_ptr<coeur::coeur::Coeur>& coeur, const std::string& id,
                                         const std::string& cible, const std::optional<std::string>& note) {
    // The note is sent only if three conditions hold: it survives normalising, `cible` leads to a
    // station, and the call is an open one from the switchboard. If one fails, the note is left
    // out without a message and the transfer still runs.
    const auto propre = note ? coeur::transferts::normaliser_note_transfert(*note) : std::nullopt;
    const auto poste = coeur::transferts::trouver_poste_destinataire(*coeur, cible);
    bool via_standard = false;
    {
        // The block frees the lock before the note is posted; otherwise everything that needs the
        // main lock would wait for the relay.
        std::lock_guard verrou(coeur->verrou);
        via_standard = est_appel_via_standard(coeur->etat.appels, id);
    }
    // Goes before the transfer because the relay can refuse a note with "aucun_appel", when this
    // station has no switchboard call in progress. The note is addressed to the station found, the
    // transfer to `cible` as given.
    if (propre && poste && via_standard) envoyer_note_transfert(coeur, *poste, *propre);
    return coeur::transferts::transferer_aveugle(coeur, id, cible);
}

std::optional<NoteTransfertLue> lire_note_transferee(const json::Valeur& valeur) {
    NoteTransfertLue note;
    // Runs parallel to `CLES`, and its order is also that of the array form:
    // ["a1","Rappeler","12","Accueil"] gives `appel` "a1", `texte` "Rappeler", `de` "12" and
    // `libelleDe` "Accueil". Change both tables together.
    std::string* membres[] = {&note.appel, &note.texte, &note.de, &note.libelleDe};
    constexpr std::string_view CLES[] = {"appel", "texte", "de", "libelleDe"};
    if (valeur.is_array()) {
        if (valeur.size() != 4) return std::nullopt;
        for (std::size_t i = 0; i < 4; ++i) {
            if (!valeur[i].is_string()) return std::nullopt;
            *membres[i] = valeur[i].get<std::string>();
        }
        return note;
    }
    if (!valeur.is_object()) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto trouve = valeur.find(std::string(CLES[i]));
        // A missing name leaves its text empty in the object form, whereas the array form must
        // have all four; a null value is refused in both. The caller decides whether an empty text
        // is acceptable.
        if (trouve == valeur.end()) continue;
        if (!trouve->is_string()) return std::nullopt;
        *membres[i] = trouve->get<std::string>();
    }
    return note;
}

// In the loop, `continue` means the note may still come (404, nothing usable in the body, no
// matching call) and `return` ends the search (no answer, another error status, note attached).
// After the second try the method ends silently.
void lire_note_transfert(const std::shared_ptr<coeur::coeur::Coeur>& coeur) {
    const auto lien = client_standard::obtenir_lien_poste(*coeur);
    if (!lien) return;
    const auto client = client_standard::client_http_standard(false);
    for (int essai = 0; essai < 2; ++essai) {
        // Waits only before the second try; a true result from the wait gives up without sending
        // it.
        if (essai == 1 && coeur->taches.attendre_arret(PAUSE_SONNERIE)) return;
        // Built anew for each try, since the request is moved into the call that runs it.
        commun::http::Requete requete;
        requete.methode = "POST";
        requete.url = lien->origine + std::string(CHEMIN_SONNERIE);
        requete.entetes.ajouter("content-type", "application/json");
        requete.corps_texte(R"({"transfert":"courant"})");
        const auto reponse = client_standard::executer_requete_standard(*client, std::move(requete), lien->compte);
        if (!reponse) return;
        if (reponse->statut == 404) continue;
        if (reponse->statut < 200 || reponse->statut > 299) return;
        const auto valeur = json::analyser(reponse->corps);
        if (!valeur || !valeur->is_object()) continue;
        const auto membre = valeur->find("noteTransfert");
        if (membre == valeur->end() || membre->is_null()) continue;
        const auto note = lire_note_transferee(*membre);
        // An empty `appel` identifies no call, and a text of spaces only would show nothing.
        if (!note || note->appel.empty() || commun::texte::rogner(note->texte).empty()) continue;
        bool pose = false;
        {
            std::lock_guard verrou(coeur->verrou);
            // Matches on `idMoteur`, not on the `id` used for transfers, and only on an incoming
            // call that has not ended. The first match takes the note.
            for (auto& appel : coeur->etat.appels)
                if (appel.idMoteur == note->appel && !appel.fin && appel.sens == coeur::appel::SensAppel::Entrant) {
                    // Without a label the sender is shown by `de`: an empty `libelleDe` with `de`
                    // "12" gives "12".
                    appel.noteTransfert = coeur::appel::NoteTransfert{note->texte, note->libelleDe.empty() ? note->de : note->libelleDe};
                    pose = true;
                    break;
                }
        }
        // The call may not be in the list yet; the next try asks the relay again and searches
        // afresh.
        if (!pose) continue;
        coeur::etat_interface::publier_etat(*coeur);
        return;
    }
}

}  // namespace quorlin::standard::notes_transfert
