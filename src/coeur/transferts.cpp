/*
 * Turns transfer and conference commands into changes of the call list and a list of engine
 * commands. The decisions work on the state under the main lock; `operer` runs what they return
 * once the lock is released, then publishes. The thread between the steps is `transfertPrepare` on
 * the client's call: it keeps the target, the consultation leg and whether the engine runs the
 * transfer (`parMoteur`), while `appelOrigine` on the leg points back to the client. An attended
 * transfer is prepared, may be switched back and forth, then is concluded or cancelled. A failure
 * reported by the engine comes back through `traiter_transfert_echoue`, which retries or returns
 * the call on hold.
 */
#include "coeur/transferts.hpp"

#include "coeur/acces_standard.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/machine.hpp"
#include "coeur/numero.hpp"
#include "coeur/vues_annuaire.hpp"
#include "commun/texte.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace quorlin::coeur::transferts {
namespace {

namespace commandes = moteur::commandes;
using actions::Actions;
using appel::Appel;
using appel::PhaseAppel;
using commun::erreur;

constexpr std::string_view APPEL_TERMINE = "Cet appel est déjà terminé.";
constexpr std::string_view PAS_ETABLI = "Appel pas encore établi.";
constexpr std::string_view AUCUN_TRANSFERT = "Aucun transfert en préparation.";
constexpr std::string_view PAS_APPELE = "Le collègue n'a pas encore été appelé.";
constexpr std::string_view ORIGINE_INCONNUE = "Appel d'origine inconnu.";
constexpr std::string_view TROIS_AU_PLUS =
    "La conférence réunit trois personnes au plus : terminez d'abord les autres appels.";
constexpr std::string_view AUCUNE_CONFERENCE = "Aucune conférence en cours.";
// A transfer note: three lines, 280 characters.
constexpr std::size_t LIGNES_MAX_NOTE = 3;
constexpr std::size_t CARACTERES_MAX_NOTE = 280;

constexpr std::string_view CIBLE_RESTREINTE =
    "Seulement vers un conseiller ou une agence du cabinet (Réglages › Transferts).";

// The pointer aims into the vector: use it under the lock, and not after a call is added to or
// removed from the list.
Appel* ouvert(std::vector<Appel>& appels, std::string_view id) { return appel::trouver_appel_ouvert(appels, id); }

// An absent number matches no prefix. The comparison is case-sensitive, on the start of the
// number.
bool commence_par(const std::optional<std::string>& numero, std::initializer_list<std::string_view> prefixes) {
    if (!numero) return false;
    return std::any_of(prefixes.begin(), prefixes.end(), [&](auto p) { return numero->starts_with(p); });
}

// Decides under the lock, then carries the actions out and publishes; an error changes nothing.
template <class F>
commun::Resultat<void> operer(const std::shared_ptr<coeur::Coeur>& coeur, F&& decider) {
    // Declared outside the locked block because the decision must outlive the lock: the actions
    // run and the state is published with the lock released. The empty error is overwritten before
    // it is read.
    commun::Resultat<Actions> decide = erreur("");
    {
        std::lock_guard verrou(coeur->verrou);
        decide = decider(coeur->etat);
    }
    if (!decide) return erreur(decide.erreur());
    actions::executer_actions(coeur, std::move(decide).valeur());
    etat_interface::publier_etat(*coeur);
    return {};
}

// Answers nothing when the target is allowed, the refusal text otherwise. The allowed numbers are
// the union of three lists: the switchboard's destinations, `destinataires_velmorand` and the
// transfer directory of the settings. The dialable form of the target must equal an entry exactly.
std::optional<std::string> verifier_cible_restreinte(const coeur::EtatCoeur& etat, std::string_view cible) {
    std::vector<std::string> numeros;
    for (const auto& d : vues_annuaire::destinataires_standard(etat)) numeros.push_back(d.numero);
    for (const auto& d : etat.destinataires_velmorand) numeros.push_back(d.numero);
    for (const auto& d : etat.reglages.annuaireTransfert) numeros.push_back(d.numero);
    if (const auto c = numero::cible_composable(cible))
        if (std::find(numeros.begin(), numeros.end(), *c) != numeros.end()) return std::nullopt;
    // With the three lists empty there is nothing to compare with, so a short number still passes:
    // three digits are accepted, ten are refused. As soon as one list has an entry this way is
    // closed, and a short number must be listed too.
    if (numeros.empty())
        if (const auto d = numero::chiffres_composables(cible); d && d->size() < 7) return std::nullopt;
    return std::string(CIBLE_RESTREINTE);
}

// The address a transfer goes to. A target is read as the dial box reads it: "nom@hote:port"
// is that address and a user name one on the account's domain, never the digits taken out of it.
commun::Resultat<std::string> uri_sip_de_saisie(const coeur::EtatCoeur& etat, std::string_view cible) {
    // Gives the address the other party will dial itself in a blind transfer.
    // `uri_cible_transfert` is its counterpart for a call this station dials, and may answer the
    // switchboard's own form of the address instead.
    auto lue = numero::cible_de_saisie(etat, cible);
    if (!lue) return erreur(lue.erreur());
    return numero::uri_sip_de_cible(etat, *lue);
}

}  // namespace

commun::Resultat<std::string> uri_cible_transfert(const coeur::EtatCoeur& etat, std::string_view cible) {
    auto lue = numero::cible_de_saisie(etat, cible);
    if (!lue) return erreur(lue.erreur());
    auto construite = numero::construire_cible_appel(etat, *lue);
    if (!construite) return erreur(construite.erreur());
    // A target reached through the switchboard keeps the address built for the call; the others
    // get the plain SIP address. An error in building refuses the target in both cases.
    if (construite->viaStandard) return construite->adresse;
    return numero::uri_sip_de_cible(etat, *lue);
}

std::optional<Actions> consulter_sans_le_moteur(coeur::EtatCoeur& etat, Appel& a) {
    auto& prepare = a.transfertPrepare;
    // The fallback applies to a preparation still in the engine's hands, with no consultation leg
    // yet, on a call that has not ended. A leg already present means the colleague has been
    // dialled, and dialling again would ring them twice.
    if (!prepare || !prepare->parMoteur || prepare->jambeConsultation || a.fin) return std::nullopt;
    auto adresse = uri_cible_transfert(etat, prepare->cible);
    if (!adresse) return std::nullopt;
    // Cleared once the address is known, so a target without an address leaves the preparation as
    // it was. From here a second fallback answers none, and `conclure_transfert_assiste` takes the
    // path where the program transfers the client itself.
    prepare->parMoteur = false;
    Actions actions;
    // The client is put on hold before the colleague is dialled. A client without an engine id
    // cannot be held, and then the dialling goes alone.
    if (a.idMoteur) actions.push_back(actions::Moteur{commandes::MettreEnAttente{*a.idMoteur, true}});
    actions.push_back(actions::Moteur{commandes::Numeroter{std::move(adresse).valeur()}});
    return actions;
}

commun::Resultat<Actions> preparer_transfert_assiste(coeur::EtatCoeur& etat, std::string_view id, std::string_view cible,
                                                     Instant maintenant, bool conference) {
    // The checks come before the first write to the call: a bad target, an ended call, a call
    // without an engine id or a second preparation leaves the state untouched.
    auto uri = uri_cible_transfert(etat, cible);
    if (!uri) return erreur(uri.erreur());
    auto* a = ouvert(etat.appels, id);
    if (!a) return erreur(std::string(APPEL_TERMINE));
    if (!a->idMoteur) return erreur(std::string(PAS_ETABLI));
    if (a->transfertPrepare) return erreur("Un transfert est déjà en préparation.");
    // The target is kept as given, because the conclusion and the fallback read it again, each
    // into its own form of address. The leg is empty until the colleague's call exists.
    // `parMoteur` is true for a call outside the switchboard and false for one through it.
    a->transfertPrepare = appel::TransfertPrepare{std::string(cible), std::nullopt, maintenant, !a->viaStandard, conference};
    a->phase = PhaseAppel::Transfert;
    // For a switchboard call the program does the consultation by itself: hold the client, then
    // place an ordinary call. Otherwise a single command leaves both steps to the engine.
    if (a->viaStandard)
        return Actions{actions::Moteur{commandes::MettreEnAttente{*a->idMoteur, true}},
                       actions::Moteur{commandes::Numeroter{*uri}}};
    return Actions{actions::Moteur{commandes::DebuterTransfertAssiste{*a->idMoteur, *uri}}};
}

// Accepts the id of either side. With calls [A, B], B having A as `appelOrigine` and A's
// preparation naming B as its leg, asking for A or for B gives client 0 and leg 1. Ended calls are
// not filtered out, and the indices hold only while the list keeps its order and size.
std::optional<PaireTransfert> trouver_paire_transfert(const std::vector<Appel>& appels, std::string_view id) {
    auto indice = [&](std::string_view cherche) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < appels.size(); ++i)
            if (appels[i].id == cherche) return i;
        return std::nullopt;
    };
    const auto i = indice(id);
    if (!i) return std::nullopt;
    PaireTransfert paire{*i, false, 0};
    if (appels[*i].appelOrigine) {
        const auto c = indice(*appels[*i].appelOrigine);
        // A leg whose client has left the list has no pair. An ordinary call without any transfer
        // does get one, with itself as client, so callers must still test `transfertPrepare`.
        if (!c) return std::nullopt;
        paire.client = *c;
    }
    const auto& prepare = appels[paire.client].transfertPrepare;
    // The leg index means something only when `jambeTrouvee` is true; otherwise it stays 0, which
    // is also a valid index.
    if (prepare && prepare->jambeConsultation)
        if (const auto j = indice(*prepare->jambeConsultation)) {
            paire.jambeTrouvee = true;
            paire.jambe = *j;
        }
    return paire;
}

commun::Resultat<Actions> conclure_transfert_assiste(coeur::EtatCoeur& etat, std::string_view id) {
    const auto paire = trouver_paire_transfert(etat.appels, id);
    if (!paire || !etat.appels[paire->client].transfertPrepare) return erreur(std::string(AUCUN_TRANSFERT));
    if (!paire->jambeTrouvee) return erreur(std::string(PAS_APPELE));
    auto& client = etat.appels[paire->client];
    auto& jambe = etat.appels[paire->jambe];
    // The engine started this transfer and knows both calls, so the leg's id is enough for it to
    // finish.
    if (client.transfertPrepare->parMoteur) {
        if (!jambe.idMoteur) return erreur(std::string(PAS_APPELE));
        return Actions{actions::Moteur{commandes::ExecuterTransfertAssiste{*jambe.idMoteur}}};
    }
    auto cible = uri_sip_de_saisie(etat, client.transfertPrepare->cible);
    if (!cible) return erreur(cible.erreur());
    // Both calls go through the switchboard and the colleague has answered: the client is
    // transferred while the consultation leg stays up. `transfertSecours` keeps the address so
    // that, if this is refused, `traiter_transfert_echoue` can hang up the leg and try once more.
    if (machine::hote_du_standard(etat, jambe.uriDistante) && client.viaStandard && !jambe.fin && jambe.decrocheLe) {
        if (!client.idMoteur) return erreur(std::string(ORIGINE_INCONNUE));
        client.transfertSecours = *cible;
        return Actions{actions::Moteur{commandes::TransfererAveugle{*client.idMoteur, *cible}}};
    }
    if (!client.idMoteur) return erreur(std::string(ORIGINE_INCONNUE));
    Actions actions;
    // Without the switchboard's help the leg is hung up first, then the client is sent to the same
    // target as a blind transfer. A leg without an engine id has nothing to hang up.
    if (jambe.idMoteur) actions.push_back(actions::Moteur{commandes::RaccrocherAppel{*jambe.idMoteur}});
    actions.push_back(actions::Moteur{commandes::TransfererAveugle{*client.idMoteur, *cible}});
    return actions;
}

// Needs at least two answered open calls, and `id` must be one of them: a ringing or ended call
// cannot ask for the conference.
commun::Resultat<Actions> demarrer_conference(std::vector<Appel>& appels, std::string_view id) {
    std::vector<Appel*> etablis;
    for (auto& a : appels)
        if (!a.fin && a.decrocheLe) etablis.push_back(&a);
    if (etablis.size() < 2 ||
        std::none_of(etablis.begin(), etablis.end(), [&](const Appel* a) { return a->id == id; }))
        return erreur("La conférence demande deux appels établis.");
    // Every open call counts here, ringing ones included. Two answered calls plus this station
    // make three people; two answered and one ringing make three open calls, which is refused.
    if (std::count_if(appels.begin(), appels.end(), [](const Appel& a) { return !a.fin; }) >= 3)
        return erreur(std::string(TROIS_AU_PLUS));
    Actions actions;
    for (auto* a : etablis) {
        // Calls on hold, or held for a transfer, are resumed before the engine is asked to join
        // them, so the join comes last in the list of actions.
        if ((a->phase == PhaseAppel::Attente || a->phase == PhaseAppel::Transfert) && a->idMoteur)
            actions.push_back(actions::Moteur{commandes::MettreEnAttente{*a->idMoteur, false}});
        a->phase = PhaseAppel::EnCours;
    }
    actions.push_back(actions::Moteur{commandes::ReunirAppels{}});
    return actions;
}

bool conference_acceptee(std::vector<Appel>& appels) {
    std::vector<Appel*> etablis;
    for (auto& a : appels)
        if (!a.fin && a.decrocheLe) etablis.push_back(&a);
    if (etablis.size() < 2) return false;
    bool change = false;
    // The exchange stands to the left of `||` so that it runs for each call. With `change` first,
    // evaluation would stop at the first changed call and leave the following ones unmarked.
    for (auto* a : etablis) change = !std::exchange(a->conference, true) || change;
    return change;
}

std::string texte_refus_transfert(std::string_view raison) {
    // SIP status codes become a short wording: 486 gives "occupé", 480 gives "sans réponse". A
    // code outside these lists, such as 503, or a reason without a code falls through to the start
    // of the raw text, cut at 60 characters.
    if (const auto code = machine::code_raison(raison)) {
        if (*code == "486" || *code == "600") return "occupé";
        if (*code == "408" || *code == "480" || *code == "487") return "sans réponse";
        if (*code == "603") return "refusé";
        if (*code == "404" || *code == "484") return "destinataire introuvable";
        if (*code == "405" || *code == "501" || *code == "403") return "transfert refusé par l'opérateur";
    }
    return std::string(commun::texte::premiers_caracteres(raison, 60));
}

Actions traiter_transfert_echoue(coeur::EtatCoeur& etat, std::string_view idMoteur, const std::optional<std::string>& raison) {
    auto* a = appel::trouver_appel_moteur(etat.appels, idMoteur);
    if (!a) return {};
    // `transfertEnCours` is the address of a blind transfer under way and comes first; failing
    // that, the target of the attended preparation is used. With neither, the prefix and station
    // tests below are false.
    std::optional<std::string> cible = a->transfertEnCours;
    if (!cible && a->transfertPrepare) cible = a->transfertPrepare->cible;
    const auto numero_cible = cible ? appel::extraire_numero_uri(*cible) : std::nullopt;
    const bool annuaire = commence_par(numero_cible, {"contact-", "transfert-", "astreinte-"});
    const bool nox = commence_par(numero_cible, {"nox-"});
    const bool poste = cible && machine::est_poste_du_cabinet(etat, *cible, a->organisation);
    std::string suffixe;
    if (raison) {
        // The order of the tests matters, from the most specific to the general. A 403 for a
        // "contact-" target on a switchboard call must meet the directory case before the plain
        // 403 case, which speaks of stations. The same 403 on a call outside the switchboard
        // reaches the general wording. A reason without a code fails the comparisons and ends
        // there too.
        const auto code = machine::code_raison(*raison);
        if (nox && code == "404")
            suffixe = " : Nox n'est pas disponible pour ce cabinet";
        else if (nox && code == "480")
            suffixe = " : Nox n'est pas disponible pour le moment (forfait ou réglage du cabinet)";
        else if (a->viaStandard && code && annuaire && *code == "404")
            suffixe = " (contact introuvable dans l'annuaire du cabinet de cet appel : retiré, ou d'un autre cabinet)";
        else if (a->viaStandard && code && annuaire && *code == "403")
            suffixe = " (transferts vers l'extérieur fermés)";
        else if (a->viaStandard && code && annuaire && *code == "503")
            suffixe = " (annuaire indisponible, réessayez)";
        else if (a->viaStandard && code && *code == "403")
            suffixe = poste ? " (transfert refusé par le standard)" : " (poste d'un autre cabinet)";
        else
            suffixe = fmt::format(" ({})", texte_refus_transfert(*raison));
    }
    Appel* o = nullptr;
    // Only an open call can come back to the user. When the failure concerns an ended one, nothing
    // changes and no message is shown.
    for (auto& x : etat.appels)
        if (!x.fin && x.idMoteur == idMoteur) {
            o = &x;
            break;
        }
    if (!o) return {};
    Actions actions;
    if (o->transfertSecours) {
        // The fallback address is taken out before use, so the retry happens once: a second
        // failure finds it empty and goes on to return the call. If the consultation leg is
        // already closed or has no engine id there is no retry, and the failure is handled at
        // once.
        const auto secours = *std::exchange(o->transfertSecours, std::nullopt);
        if (o->transfertPrepare && o->transfertPrepare->jambeConsultation)
            if (auto* jambe = ouvert(etat.appels, *o->transfertPrepare->jambeConsultation); jambe && jambe->idMoteur)
                return {actions::Moteur{commandes::RaccrocherAppel{*jambe->idMoteur}},
                        actions::Moteur{commandes::TransfererAveugle{std::string(idMoteur), secours}}};
    }
    // Tells a blind transfer from an attended one, and clears the mark so that a later failure is
    // not taken for this one. The phase test that follows catches the attended transfers, which do
    // not set this field here.
    const bool aveugle = std::exchange(o->transfertEnCours, std::nullopt).has_value();
    if (aveugle || o->phase == PhaseAppel::Transfert) {
        o->phase = PhaseAppel::Attente;
        o->transfertVers.reset();
        // The microphone is opened again along with the hold, in the state and in the engine, so
        // that the user is heard as soon as the call is resumed.
        if (o->muet) {
            o->muet = false;
            actions.push_back(actions::Moteur{commandes::CouperMicro{std::string(idMoteur), false}});
        }
        actions.push_back(actions::Moteur{commandes::MettreEnAttente{std::string(idMoteur), true}});
        if (aveugle)
            actions.push_back(actions::Notification{
                "Transfert sans réponse",
                fmt::format("{} vous revient : l'appel est en attente.", machine::libelle_correspondant(*o, "Le correspondant"))});
    }
    actions.push_back(actions::Message{fmt::format("Le transfert a échoué{}. L'appel vous revient, en attente.", suffixe)});
    return actions;
}

// ----- Transfer notes --------------------------------------------------------------------------

std::optional<std::string> normaliser_note_transfert(std::string_view note) {
    std::string lf;
    for (std::size_t i = 0; i < note.size(); ++i) {
        // Only a CR directly before a LF is dropped. A lone CR stays in the text and does not
        // split the line; it then meets the control-character filter below.
        if (note[i] == '\r' && i + 1 < note.size() && note[i + 1] == '\n') continue;
        lf.push_back(note[i]);
    }
    std::vector<std::string> lignes;
    std::string_view reste(lf);
    for (;;) {
        const auto fin = reste.find('\n');
        const auto piece = reste.substr(0, fin);
        std::string propre;
        for (std::size_t i = 0; i < piece.size();) {
            const auto debut = i;
            // `lire_caractere` moves `i` past one whole character, so the bytes from `debut` to
            // `i` are copied or skipped together and a multi-byte character is not cut.
            if (!commun::texte::est_controle(commun::texte::lire_caractere(piece, i)))
                propre.append(piece.substr(debut, i - debut));
        }
        // Blank lines disappear before the count: "a", an empty line, then "b" gives two lines
        // joined as "a" LF "b", and a note of three lines separated by blanks is still accepted.
        if (const auto rognee = commun::texte::rogner(propre); !rognee.empty()) lignes.emplace_back(rognee);
        // The last piece has no LF after it and is handled before this exit. The test must come
        // before `remove_prefix`: with `npos`, `fin + 1` wraps to 0 and the loop would not end.
        if (fin == std::string_view::npos) break;
        reste.remove_prefix(fin + 1);
    }
    if (lignes.empty() || lignes.size() > LIGNES_MAX_NOTE) return std::nullopt;
    std::string jointe;
    for (const auto& ligne : lignes) {
        if (!jointe.empty()) jointe.push_back('\n');
        jointe.append(ligne);
    }
    // Too long a note is refused whole, not shortened: if keeping the first 280 characters makes
    // the text smaller, there were more. The LF between lines count as characters.
    if (commun::texte::premiers_caracteres(jointe, CARACTERES_MAX_NOTE).size() != jointe.size()) return std::nullopt;
    return jointe;
}

// The caller must not hold the main lock, which is taken here.
std::optional<std::string> trouver_poste_destinataire(coeur::Coeur& coeur, std::string_view cible) {
    std::lock_guard verrou(coeur.verrou);
    const auto& etat = coeur.etat;
    if (!etat.adresse_standard) return std::nullopt;
    const auto hote = appel::extraire_domaine_uri(*etat.adresse_standard);
    const auto hote_cible = appel::extraire_domaine_uri(cible);
    if (!hote || !hote_cible || *hote != *hote_cible) return std::nullopt;
    auto numero = appel::extraire_numero_uri(cible);
    if (!numero) return std::nullopt;
    const auto destinataires = vues_annuaire::destinataires_standard(etat);
    // The destination must be a station, and its listed number must equal the target text in full;
    // the user part alone is returned.
    const bool poste = std::ranges::any_of(destinataires, [&](const coffre::reglages::Destinataire& d) {
        return d.genre == coffre::reglages::GenreDestinataire::Poste && d.numero == cible;
    });
    if (!poste) return std::nullopt;
    return numero;
}

// ----- Operations ------------------------------------------------------------------------------

commun::Resultat<std::string> lancer_transfert_assiste(const std::shared_ptr<coeur::Coeur>& coeur, std::string_view id,
                                                       std::string_view cible,
                                                       const std::optional<std::string>& note) {
    auto fait = operer(coeur, [&](coeur::EtatCoeur& etat) {
        return preparer_transfert_assiste(etat, id, cible, commun::temps::maintenant(), false);
    });
    if (!fait) return erreur(fait.erreur());
    // The note is looked at after the preparation has succeeded. One that does not tidy up, or
    // whose target is not a station of the office, is dropped without an error and the transfer
    // goes on.
    if (note)
        if (auto propre = normaliser_note_transfert(*note))
            if (auto poste = trouver_poste_destinataire(*coeur, cible)) {
                // The lock is taken again because `trouver_poste_destinataire` has released its
                // own. The note is filed under the call's id, so a new one replaces an earlier
                // note for the same call.
                std::lock_guard verrou(coeur->verrou);
                coeur->etat.lien.notes_transfert[std::string(id)] = {std::move(*poste), std::move(*propre)};
            }
    return std::string(id);
}

// `id` names the party to talk to next, the client or the colleague; the other one goes on hold.
commun::Resultat<void> basculer(const std::shared_ptr<coeur::Coeur>& coeur, std::string_view id) {
    return operer(coeur, [&](coeur::EtatCoeur& etat) -> commun::Resultat<Actions> {
        if (!ouvert(etat.appels, id)) return erreur(std::string(APPEL_TERMINE));
        const auto paire = trouver_paire_transfert(etat.appels, id);
        if (!paire) return erreur(std::string(APPEL_TERMINE));
        auto& client = etat.appels[paire->client];
        if (!client.transfertPrepare || !paire->jambeTrouvee)
            return erreur("Aucun conseiller en ligne : appelez d'abord un conseiller.");
        auto& jambe = etat.appels[paire->jambe];
        if (client.conference) return erreur("En conférence, tout le monde s'entend déjà.");
        if (client.fin || jambe.fin) return erreur(std::string(APPEL_TERMINE));
        // Until the colleague answers there is nobody to switch to, and cancelling is the way back
        // to the client.
        if (!jambe.decrocheLe)
            return erreur("Le conseiller n'a pas encore décroché : « Annuler » pour reprendre le client.");
        const bool vers_client = client.id == id;
        auto& cible = vers_client ? client : jambe;
        auto& autre = vers_client ? jambe : client;
        // Already talking to this party: success with no engine command, so a repeated click is
        // harmless to the hold state.
        if (cible.phase == PhaseAppel::EnCours) return Actions{};
        if (!cible.idMoteur || !autre.idMoteur) return erreur(std::string(PAS_ETABLI));
        cible.phase = PhaseAppel::EnCours;
        // The held party's phase tells which side it is. With client A and colleague B, choosing A
        // puts B in `Attente`; choosing B puts A in `Transfert`, the phase it had during the
        // preparation.
        autre.phase = vers_client ? PhaseAppel::Attente : PhaseAppel::Transfert;
        // Hold comes before resume, so the commands do not ask for both calls to be active at
        // once.
        return Actions{actions::Moteur{commandes::MettreEnAttente{*autre.idMoteur, true}},
                       actions::Moteur{commandes::MettreEnAttente{*cible.idMoteur, false}}};
    });
}

commun::Resultat<void> annuler_transfert_assiste(const std::shared_ptr<coeur::Coeur>& coeur, std::string_view id) {
    return operer(coeur, [&](coeur::EtatCoeur& etat) -> commun::Resultat<Actions> {
        const auto paire = trouver_paire_transfert(etat.appels, id);
        if (!paire || !etat.appels[paire->client].transfertPrepare) return erreur(std::string(AUCUN_TRANSFERT));
        auto& client = etat.appels[paire->client];
        // The preparation is moved out of the call but still read below. The indices of `paire`
        // remain valid since the call list itself is not changed.
        const auto prepare = *std::exchange(client.transfertPrepare, std::nullopt);
        Actions actions;
        // The engine drops its own transfer first, then the leg is hung up if still open, and the
        // client is taken off hold last.
        if (prepare.parMoteur) actions.push_back(actions::Moteur{commandes::AbandonnerTransfertAssiste{}});
        if (paire->jambeTrouvee) {
            const auto& jambe = etat.appels[paire->jambe];
            if (!jambe.fin && jambe.idMoteur) actions.push_back(actions::Moteur{commandes::RaccrocherAppel{*jambe.idMoteur}});
        }
        if (client.idMoteur) actions.push_back(actions::Moteur{commandes::MettreEnAttente{*client.idMoteur, false}});
        client.phase = PhaseAppel::EnCours;
        client.lieA.reset();
        return actions;
    });
}

commun::Resultat<void> finir_transfert_assiste(const std::shared_ptr<coeur::Coeur>& coeur, std::string_view id) {
    // The note reaches the switchboard before the call does, and only the station this transfer
    // goes to: one kept from a cancelled transfer to another station is dropped. Its failure
    // never stops the transfer.
    std::optional<coeur::NoteTransfertEnAttente> note;
    {
        // The lock covers only the search for the note. It is released before the note is sent,
        // and `operer` takes it again for the conclusion.
        std::lock_guard verrou(coeur->verrou);
        auto& notes = coeur->etat.lien.notes_transfert;
        if (const auto paire = trouver_paire_transfert(coeur->etat.appels, id)) {
            const auto& client = coeur->etat.appels[paire->client];
            const auto& prepare = client.transfertPrepare;
            if (prepare && client.viaStandard && !prepare->parMoteur)
                if (auto trouvee = notes.find(client.id); trouvee != notes.end()) {
                    // The note must be for the station this preparation targets; a target without
                    // a number matches none.
                    if (trouvee->second.poste == appel::extraire_numero_uri(prepare->cible))
                        note = std::move(trouvee->second);
                    // Erased whether it matched or not, so a note is not sent again by a later
                    // completion.
                    notes.erase(trouvee);
                }
        }
    }
    if (note)
        if (const auto envoyer = acces_standard::acces_standard().envoyer_note_transfert)
            envoyer(coeur, note->poste, note->note);
    return operer(coeur, [&](coeur::EtatCoeur& etat) { return conclure_transfert_assiste(etat, id); });
}

commun::Resultat<void> inviter(const std::shared_ptr<coeur::Coeur>& coeur, std::string_view id, std::string_view cible) {
    return operer(coeur, [&](coeur::EtatCoeur& etat) -> commun::Resultat<Actions> {
        if (auto refus = verifier_cible_restreinte(etat, cible)) return erreur(*refus);
        // The guest's call will be the second, so one open call is the limit here. A call waiting
        // or ringing elsewhere is enough to refuse.
        if (std::count_if(etat.appels.begin(), etat.appels.end(), [](const Appel& a) { return !a.fin; }) > 1)
            return erreur(std::string(TROIS_AU_PLUS));
        const auto* a = ouvert(etat.appels, id);
        if (!a) return erreur(std::string(APPEL_TERMINE));
        if (!a->decrocheLe) return erreur("Décrochez d'abord : l'invitation se fait pendant la conversation.");
        // Same preparation as an attended transfer, with its conference mark set.
        return preparer_transfert_assiste(etat, id, cible, commun::temps::maintenant(), true);
    });
}

commun::Resultat<void> conference(const std::shared_ptr<coeur::Coeur>& coeur, std::string_view id) {
    return operer(coeur, [&](coeur::EtatCoeur& etat) { return demarrer_conference(etat.appels, id); });
}

commun::Resultat<void> quitter_conference(const std::shared_ptr<coeur::Coeur>& coeur, std::string_view id) {
    return operer(coeur, [&](coeur::EtatCoeur& etat) -> commun::Resultat<Actions> {
        auto* a = ouvert(etat.appels, id);
        if (!a) return erreur(std::string(APPEL_TERMINE));
        if (!a->conference) return erreur(std::string(AUCUNE_CONFERENCE));
        std::string id_collegue;
        const auto paire = trouver_paire_transfert(etat.appels, id);
        // A colleague brought in by a preparation already forms a pair with the client. Two calls
        // joined by hand have no such link, and the other branch looks for the second conference
        // leg to build one.
        if (paire && etat.appels[paire->client].transfertPrepare && paire->jambeTrouvee) {
            if (etat.appels[paire->client].viaStandard)
                return erreur("Le standard ne prend pas encore le transfert : restez dans la conférence, ou retirez le conseiller.");
            id_collegue = etat.appels[paire->jambe].id;
        } else {
            Appel* autre = nullptr;
            for (auto& x : etat.appels)
                if (!x.fin && x.conference && x.id != id) {
                    autre = &x;
                    break;
                }
            if (!autre) return erreur(std::string(AUCUNE_CONFERENCE));
            // The incoming call is taken as the client. If the call given by `id` is outgoing, the
            // other one is the client, even when both are outgoing.
            Appel& client = a->sens == appel::SensAppel::Entrant ? *a : *autre;
            Appel& collegue = a->sens == appel::SensAppel::Entrant ? *autre : *a;
            client.transfertPrepare =
                appel::TransfertPrepare{collegue.uriDistante, collegue.id, commun::temps::maintenant(), false, false};
            // The conclusion is given the colleague's id and follows this link back to the client.
            // Without it the colleague's call would be taken for the client's, and no prepared
            // transfer would be found.
            collegue.appelOrigine = client.id;
            if (client.viaStandard)
                return erreur("Le standard ne prend pas encore le transfert : restez dans la conférence, ou retirez le conseiller.");
            id_collegue = collegue.id;
        }
        return conclure_transfert_assiste(etat, id_collegue);
    });
}

commun::Resultat<void> transferer_avant_reponse(const std::shared_ptr<coeur::Coeur>& coeur, std::string_view id,
                                                std::string_view cible) {
    return operer(coeur, [&](coeur::EtatCoeur& etat) -> commun::Resultat<Actions> {
        if (auto refus = verifier_cible_restreinte(etat, cible)) return erreur(*refus);
        auto uri = uri_sip_de_saisie(etat, cible);
        if (!uri) return erreur(uri.erreur());
        auto* a = ouvert(etat.appels, id);
        if (!a) return erreur(std::string(APPEL_TERMINE));
        // The counterpart of `preparer_transfert_aveugle`, which refuses a ringing call: each
        // state of the call has its own command.
        if (a->phase != PhaseAppel::Sonne) return erreur("L'appel ne sonne plus : utilisez « Transférer » pendant l'appel.");
        if (a->viaStandard)
            return erreur("Un appel du standard ne se transfère pas encore avant réponse : décrochez, ou laissez-le passer à l'IA.");
        if (!a->idMoteur) return erreur("Appel inconnu du moteur.");
        // The call is only accepted here. The address waits in `transfertApresReponse` until the
        // call is answered, and no transfer command leaves from this function.
        a->transfertApresReponse = *uri;
        a->refuse = true;
        a->transfertVers = std::string(cible);
        a->phase = PhaseAppel::Transfert;
        return Actions{actions::Moteur{commandes::Accepter{*a->idMoteur}}};
    });
}

commun::Resultat<Actions> preparer_transfert_aveugle(coeur::EtatCoeur& etat, std::string_view id,
                                                     std::string_view cible) {
    // The transferee dials this address itself: no transport or line of this station goes in it.
    auto uri = uri_sip_de_saisie(etat, cible);
    if (!uri) return erreur(uri.erreur());
    auto* a = ouvert(etat.appels, id);
    if (!a) return erreur(std::string(APPEL_TERMINE));
    if (!a->idMoteur) return erreur(std::string(PAS_ETABLI));
    if (a->phase == PhaseAppel::Sonne) return erreur(std::string(SONNE_ENCORE));
    // Its presence marks a blind transfer under way: `traiter_transfert_echoue` reads it to word
    // the failure, notify the user and put the call back on hold. `transfertVers` keeps the target
    // as given, not the address.
    a->transfertEnCours = *uri;
    a->transfertVers = std::string(cible);
    a->phase = PhaseAppel::Transfert;
    return Actions{actions::Moteur{commandes::TransfererAveugle{*a->idMoteur, *uri}}};
}

commun::Resultat<void> transferer_aveugle(const std::shared_ptr<coeur::Coeur>& coeur, std::string_view id,
                                          std::string_view cible) {
    return operer(coeur, [&](coeur::EtatCoeur& etat) { return preparer_transfert_aveugle(etat, id, cible); });
}

}  // namespace quorlin::coeur::transferts
