/*
 * Applies the engine's events to the list of calls and returns, in order, the actions that follow:
 * engine commands, office-service events, messages and notifications. traiter_evenement_appel
 * picks a handler by event type; the handler finds its call by engine id, changes it and collects
 * actions instead of carrying them out. Ended calls can remain in the list with `fin` set, so some
 * searches skip them and others rely on them. Two instants in the state link separate events: the
 * last switchboard registration, which can hold back a close, and the last replaced call, which
 * can make the next one be answered at once.
 */
#include "coeur/machine.hpp"

#include "coeur/fin_appel.hpp"
#include "coeur/numero.hpp"
#include "coeur/qualite.hpp"
#include "coeur/transferts.hpp"
#include "coeur/vues_annuaire.hpp"
#include "commun/texte.hpp"
#include "moteur/depots.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <variant>

namespace quorlin::coeur::machine {
namespace {

namespace p = moteur::protocole;
namespace commandes = moteur::commandes;
using actions::Actions;
using appel::Appel;
using appel::PhaseAppel;
using appel::SensAppel;
using vues_annuaire::minuscules;

// The bound is included: a replacement that rings 2000 ms after the close is still answered, one
// at 2001 ms rings normally.
constexpr auto DELAI_DECROCHAGE_AUTO = std::chrono::milliseconds(2000);
// How long after a switchboard registration the close of a ringing call is still held back in
// appel_clos.
constexpr auto DELAI_FERMETURE_RETENUE = std::chrono::milliseconds(8000);

// Finds ended calls too. The handlers that create calls use this to ignore a repeated event, which
// would otherwise add a second call with the same engine id.
std::optional<std::size_t> index_moteur(const std::vector<Appel>& appels, std::string_view id) {
    for (std::size_t i = 0; i < appels.size(); ++i)
        if (appels[i].idMoteur == id) return i;
    return std::nullopt;
}

// Skips ended calls, so a second close for the same engine id finds nothing and does not end the
// call twice.
std::optional<std::size_t> index_moteur_ouvert(const std::vector<Appel>& appels, std::string_view id) {
    for (std::size_t i = 0; i < appels.size(); ++i)
        if (appels[i].idMoteur == id && !appels[i].fin) return i;
    return std::nullopt;
}

// False when the event names no account or no switchboard address is noted yet; such a call is
// then handled as a personal one.
bool sur_standard(const coeur::EtatCoeur& etat, const std::optional<std::string>& compte) {
    return compte && etat.aor_standard && appel::meme_adresse_sip(*compte, *etat.aor_standard);
}

// An answered call that the switchboard replaced within the last two seconds is answered again at
// once, but only for the same party on the switchboard account: any other caller who happens to
// ring then must not be put through unasked.
bool decrochage_attendu(const coeur::EtatCoeur& etat, Instant attendu, std::string_view uri, bool surStandard) {
    if (!surStandard) return false;
    const auto partie = appel::normaliser_adresse_sip(uri);
    // The noted instant singles out the replaced call by its end time, because appel_clos notes
    // and closes with the same `maintenant`. A call that ended at another moment does not match,
    // even from the same party.
    for (const auto& a : etat.appels)
        if (a.fin == attendu && a.viaStandard && a.decrocheLe && a.raisonFin && a.raisonFin->ends_with(" replaced") &&
            appel::normaliser_adresse_sip(a.uriDistante) == partie)
            return true;
    return false;
}

// Creates the call, then takes one of three ways: answer at once as the successor of a replaced
// call, refuse as busy, or let it ring with a notification.
Actions appel_entrant(coeur::EtatCoeur& etat, const std::string& idMoteur, const std::string& uri,
                      const std::optional<std::string>& nomAffiche, Instant maintenant, bool surStandard) {
    if (index_moteur(etat.appels, idMoteur)) return {};
    // Taken out of the state whatever the outcome, so the expectation serves a single new call.
    // The test for a repeated event comes first so that a duplicate does not use it up.
    const auto attendu = std::exchange(etat.decrochage_attendu_le, std::nullopt);
    if (attendu && maintenant >= *attendu && maintenant - *attendu <= DELAI_DECROCHAGE_AUTO &&
        decrochage_attendu(etat, *attendu, uri, surStandard)) {
        auto& a = appel::creer_appel(etat, false, uri, std::nullopt, nomAffiche, maintenant);
        a.idMoteur = idMoteur;
        // The card shows the call as under way at once, but `decrocheLe` stays empty until the
        // engine confirms, so that appel_etabli still does its work. No notification is made,
        // since the user has nothing to answer.
        a.phase = PhaseAppel::EnCours;
        Actions actions{actions::Moteur{commandes::Accepter{idMoteur}},
                        fin_appel::construire_evenement_appel(etat, a, "SONNE", maintenant)};
        if (a.numero) actions.push_back(actions::IdentifierAppelant{a.id, *a.numero});
        return actions;
    }
    // Worked out before the new call joins the list. Calls that only ring do not count as busy, so
    // a second caller can ring beside the first.
    const bool occupe = std::any_of(etat.appels.begin(), etat.appels.end(), [](const Appel& a) {
        return !a.fin && (a.phase == PhaseAppel::Numerotation || a.phase == PhaseAppel::EnCours ||
                          a.phase == PhaseAppel::Attente || a.phase == PhaseAppel::Transfert);
    });
    auto& a = appel::creer_appel(etat, false, uri, std::nullopt, nomAffiche, maintenant);
    a.idMoteur = idMoteur;
    const bool refus_occupe = occupe && !etat.double_appel;
    Actions actions;
    if (refus_occupe || etat.ne_pas_deranger) {
        a.refuseALArrivee = true;
        // Only a busy line marks the call refused and busy. With do-not-disturb and no other call
        // both flags are false, though the engine is told to refuse in either case.
        a.refuse = a.occupe = refus_occupe;
        if (refus_occupe) a.phase = PhaseAppel::Termine;
        actions.push_back(actions::Moteur{commandes::RefuserOccupe{idMoteur}});
    }
    actions.push_back(fin_appel::construire_evenement_appel(etat, a, "SONNE", maintenant));
    if (a.numero) actions.push_back(actions::IdentifierAppelant{a.id, *a.numero});
    // A call refused on arrival still gives its "SONNE" event and caller lookup above, but must
    // not alert the user.
    if (!a.refuseALArrivee) actions.push_back(actions::NotifierAppelEntrant{a.id, a.nom, a.numero});
    return actions;
}

Actions appel_entrant_sur_compte(coeur::EtatCoeur& etat, const std::string& idMoteur, const std::string& uri,
                                 const std::optional<std::string>& nomAffiche, const std::string& compte,
                                 Instant maintenant) {
    const bool standard = sur_standard(etat, compte);
    auto actions = appel_entrant(etat, idMoteur, uri, nomAffiche, maintenant, standard);
    // The call may already have existed: only a call created by this event takes the account's marks.
    const auto i = index_moteur(etat.appels, idMoteur);
    // A created call gives at least its "SONNE" event, so an empty list means the id was already
    // known. Its marks may have been set since and must not be overwritten.
    if (!i || actions.empty()) return actions;
    auto& a = etat.appels[*i];
    a.viaStandard = standard;
    if (standard) {
        // Without a displayed name, a known extension gets its label, marked as coming from the
        // directory. A displayed name is kept, with the switchboard noted as its source.
        if (!a.nom) {
            if (a.numero)
                if (auto l = etat.libelle_par_poste.find(*a.numero); l != etat.libelle_par_poste.end()) {
                    a.nom = fmt::format("Poste {}", l->second);
                    a.nomAnnuaire = true;
                    a.sourceNom.reset();
                }
        } else {
            a.sourceNom = appel::SourceNom::Standard;
        }
        // First the number read from the address, then its label if the extension is known; an
        // unknown number stays as it is.
        a.transferePar = appel::lire_transfere_par(uri);
        if (a.transferePar)
            if (auto l = etat.libelle_par_poste.find(*a.transferePar); l != etat.libelle_par_poste.end())
                a.transferePar = l->second;
    } else {
        // These details are kept for switchboard calls only, so a call on another account has them
        // cleared.
        a.agenceAppelee.reset();
        a.organisation.reset();
        a.logicielNom.reset();
        a.transferePar.reset();
    }
    return actions;
}

// Moves an existing card to the new ring instead of creating a second call, so the call keeps its
// own id, start and any request to answer. Only an open, incoming switchboard call whose engine id
// is among the replaced ones qualifies.
Actions sonnerie_remplacante(coeur::EtatCoeur& etat, const p::AppelEntrantRemplacant& e, Instant maintenant) {
    if (index_moteur(etat.appels, e.idMoteur)) return {};
    if (sur_standard(etat, e.compte))
        for (auto& a : etat.appels) {
            if (a.sens != SensAppel::Entrant || !a.viaStandard || a.fin || !a.idMoteur ||
                std::find(e.sonneriesRemplacees.begin(), e.sonneriesRemplacees.end(), *a.idMoteur) ==
                    e.sonneriesRemplacees.end())
                continue;
            // Copied before the id is overwritten, because the hang-up command below must name the
            // old ring.
            const auto ancien = *a.idMoteur;
            a.idMoteur = e.idMoteur;
            a.uriDistante = e.uriDistante;
            // The close held back belonged to the old ring; left in place, it would still mark the
            // continuing call as waiting to be closed.
            a.fermetureDifferee.reset();
            Actions actions{actions::Moteur{commandes::RaccrocherRemplace{ancien}}};
            // The user's answer, given or only requested on the old ring, is carried over so that
            // nobody has to answer twice.
            if (a.decrocheLe || a.decrochageDemande) actions.push_back(actions::Moteur{commandes::Accepter{e.idMoteur}});
            actions.push_back(actions::SonnerieRattachee{a.id});
            return actions;
        }
    // No card matched, so the ring is treated as a new call, with the account's marks when the
    // event names an account.
    if (e.compte) return appel_entrant_sur_compte(etat, e.idMoteur, e.uriDistante, e.nomAffiche, *e.compte, maintenant);
    return appel_entrant(etat, e.idMoteur, e.uriDistante, e.nomAffiche, maintenant, false);
}

Actions appel_sortant(coeur::EtatCoeur& etat, const p::AppelSortant& e, Instant maintenant) {
    if (index_moteur(etat.appels, e.idMoteur)) return {};
    // A call dialled from here is in the list before the engine gives it an id. The first open
    // outgoing one without an id takes it; legs that have an origin are left out.
    for (auto& a : etat.appels)
        if (a.sens == SensAppel::Sortant && !a.idMoteur && !a.fin && !a.appelOrigine) {
            a.idMoteur = e.idMoteur;
            // A hang-up requested before the id was known could not be sent then, so it is sent
            // now.
            if (a.raccrocherDesId) return {actions::Moteur{commandes::RaccrocherAppel{e.idMoteur}}};
            return {};
        }
    // No call was waiting for an id, so the engine opened this leg itself. It is added to the list
    // and, if a transfer is prepared without a consultation leg, tied to that client.
    auto& jambe = appel::creer_appel(etat, true, e.uriDistante, std::nullopt, std::nullopt, maintenant);
    jambe.idMoteur = e.idMoteur;
    const auto id_jambe = jambe.id;
    for (auto& client : etat.appels)
        if (!client.fin && client.transfertPrepare && !client.transfertPrepare->jambeConsultation) {
            client.transfertPrepare->jambeConsultation = id_jambe;
            client.lieA = id_jambe;
            // The new leg was added last, so it is the back of the list. Both sides get the link,
            // so the other party can be found from either one.
            auto& j = etat.appels.back();
            j.appelOrigine = client.id;
            j.lieA = client.id;
            break;
        }
    return {};
}

Actions appel_etabli(coeur::EtatCoeur& etat, const std::string& idMoteur, Instant maintenant) {
    const auto i = index_moteur(etat.appels, idMoteur);
    // A repeated event is ignored, which keeps the first answer time and prevents a second
    // "DECROCHE" event.
    if (!i || etat.appels[*i].decrocheLe) return {};
    auto& a = etat.appels[*i];
    a.decrocheLe = appel::horodater_rfc3339(maintenant);
    // The call was answered only to be passed on. The microphone is cut before the blind transfer
    // so that the caller does not hear this side, and the early return leaves the recording and
    // conference steps out.
    if (a.transfertApresReponse) {
        const auto cible = *std::exchange(a.transfertApresReponse, std::nullopt);
        a.muet = true;
        a.transfertEnCours = cible;
        return {fin_appel::construire_evenement_appel(etat, a, "DECROCHE", maintenant),
                actions::Moteur{commandes::CouperMicro{idMoteur, true}},
                actions::Moteur{commandes::TransfererAveugle{idMoteur, cible}}};
    }
    // A call put on hold before this event stays on hold.
    if (a.phase != PhaseAppel::Attente) a.phase = PhaseAppel::EnCours;
    // 2 only offers the recording, 1 leaves it off, and any other value records the call and keeps
    // the result.
    switch (etat.enregistrement_effectif) {
        case 2: a.enregistrementProposable = true; break;
        case 1: break;
        default: a.enregistre = a.conserverEnregistrement = true;
    }
    Actions actions{fin_appel::construire_evenement_appel(etat, a, "DECROCHE", maintenant)};
    // An answered consultation leg may complete a prepared three-way call. A failure to start it
    // becomes a message, and the leg stays answered.
    if (a.appelOrigine) {
        const auto origine = *a.appelOrigine;
        const auto* client = appel::trouver_appel_ouvert(etat.appels, origine);
        if (client && client->transfertPrepare && client->transfertPrepare->conference) {
            auto conf = transferts::demarrer_conference(etat.appels, origine);
            if (!conf)
                actions.push_back(actions::Message{conf.erreur()});
            else
                for (auto& x : *conf) actions.push_back(std::move(x));
        }
    }
    return actions;
}

Actions appel_clos(coeur::EtatCoeur& etat, const p::AppelClos& e, Instant maintenant) {
    const auto i = index_moteur_ouvert(etat.appels, e.idMoteur);
    if (!i) return {};
    auto& a = etat.appels[*i];
    // A ring closed shortly after a switchboard registration may be about to be replaced, so its
    // close is only noted. For a call ringing since 10:00:00 and a registration at 10:00:05, a
    // close at 10:00:12 (7 s) is held back and one at 10:00:14 (9 s) ends the call. A registration
    // older than the call, or a start time that cannot be read, holds nothing back.
    if (etat.inscription_standard_le) {
        const auto debut = commun::temps::lire_rfc3339(a.debut);
        const auto inscription = *etat.inscription_standard_le;
        if (debut && inscription >= *debut && maintenant >= inscription &&
            maintenant - inscription <= DELAI_FERMETURE_RETENUE && !a.fermetureDifferee &&
            a.sens == SensAppel::Entrant && a.viaStandard && a.phase == PhaseAppel::Sonne && !a.decrocheLe &&
            !a.refuse && !a.refuseALArrivee) {
            a.fermetureDifferee = appel::FermetureDifferee{maintenant, e.raison};
            // The call stays open with its reason and instant stored, so sonnerie_remplacante can
            // still find it and give it a new engine id.
            return {};
        }
    }
    // Once a close is held back, a further one changes nothing, so the first reason and instant
    // remain.
    if (a.fermetureDifferee) return {};
    // Starts the short period in which appel_entrant may answer the replacement by itself. An
    // unanswered call does not start it, since nobody had agreed to talk.
    if (e.raison && e.raison->size() > 8 && e.raison->ends_with(" replaced") && a.decrocheLe)
        etat.decrochage_attendu_le = maintenant;
    Actions actions;
    // Explains the failure only when the user did not hang up first and the engine gave a reason.
    // The texts of this branch are the switchboard's; the next branch covers other accounts.
    if (a.sens == SensAppel::Sortant && !a.decrocheLe && !a.raccrocherDesId &&
        (a.composeViaStandard || hote_du_standard(etat, a.uriDistante)) && e.raison) {
        const std::string numero = a.numero.value_or("");
        const auto d = numero::chiffres_composables(numero);
        // The kind of number is 2 when chiffres_composables gives back as many characters as the
        // number has, 1 for a known extension and 0 for the rest. It changes the wording of a 403
        // alone.
        const int genre = d && d->size() == numero.size() ? 2 : est_poste_du_cabinet(etat, numero, std::nullopt) ? 1 : 0;
        // True from two open, answered calls dialled through the switchboard. The failing call is
        // not answered, so it does not count itself.
        const auto deux = std::count_if(etat.appels.begin(), etat.appels.end(), [](const Appel& x) {
                              return !x.fin && x.composeViaStandard && x.decrocheLe;
                          }) > 1;
        if (auto texte = texte_refus_sortant(*e.raison, genre, deux, etat.sorties_fermees))
            actions.push_back(actions::Message{
                fmt::format("Appel vers {} non abouti : {}", libelle_correspondant(a, "le correspondant"), *texte)});
    } else if (a.sens == SensAppel::Sortant && !a.decrocheLe && !a.raccrocherDesId && e.raison) {
        // Through the personal account: the callee's side said why, in its SIP code.
        if (const auto motif = fin_appel::motif_echec(*e.raison)) {
            const std::string_view texte = *motif == "inconnu"  ? "correspondant inconnu"
                                           : *motif == "occupé" ? "correspondant occupé"
                                           : *motif == "refusé" ? "appel refusé"
                                                                 : "correspondant injoignable";
            actions.push_back(actions::Message{fmt::format("Appel vers {} non abouti : {} ({}).",
                                                           libelle_correspondant(a, "le correspondant"), texte,
                                                           commun::texte::rogner(*e.raison))});
        }
    }
    // Skipped when the silence was already signalled during the call, so the user is not told
    // twice.
    if (a.decrocheLe && !a.silenceSignale && est_perte_voix(e.raison))
        actions.push_back(actions::Message{fmt::format(
            "Appel avec {} terminé : plus aucune voix reçue depuis 30 s (connexion perdue).",
            libelle_correspondant(a, "votre correspondant"))});
    // Closing comes last, so the messages above are built from the call as it was and precede the
    // actions of its end.
    for (auto& x : fin_appel::clore_appel(etat, *i, e.raison, maintenant)) actions.push_back(std::move(x));
    return actions;
}

// Each report replaces the previous one, so the grade follows the latest loss, jitter and round
// trip rather than an average. An unknown id is ignored.
void qualite(coeur::EtatCoeur& etat, const p::MesuresRtcp& m, Instant maintenant) {
    const auto i = index_moteur(etat.appels, m.idMoteur);
    if (!i) return;
    auto& a = etat.appels[*i];
    a.derniereMesure = maintenant;
    a.mesures = appel::Mesures{m.perte, m.gigue, m.rtt};
    a.qualite = qualite::noter_qualite(*a.mesures);
}

// Whether the engine named a file of the folder it was given for recordings: any other path
// (outside it, or climbing out of it) is not ours to attach or delete.
bool dans_dossier(const std::filesystem::path& dossier, std::string_view chemin) {
    if (dossier.empty()) return false;
    std::error_code erreur;
    // Resolves links and ".." in both paths before they are compared, and also accepts a file that
    // does not exist yet. Comparing the raw texts would let "rec/../x" pass as being inside "rec".
    const auto base = std::filesystem::weakly_canonical(dossier, erreur);
    if (erreur) return false;
    const auto cible = std::filesystem::weakly_canonical(std::filesystem::path(chemin), erreur);
    if (erreur || !cible.is_absolute()) return false;
    const auto relatif = cible.lexically_relative(base);
    // Only direct entries of the folder pass. With the folder /rec, /rec/a.wav gives "a.wav" and
    // is accepted, /rec/x/a.wav has a parent and is refused, /rec itself gives "." and /tmp/a.wav
    // gives "../tmp/a.wav", both refused.
    return !relatif.empty() && *relatif.begin() != ".." && *relatif.begin() != "." &&
           relatif.parent_path().empty();
}

std::optional<appel::VoieEnregistrement> voie_fichier(std::string_view chemin) {
    const auto nom = moteur::depots::lire_nom_depot(chemin);
    if (!nom) return std::nullopt;
    return nom->voie == moteur::depots::Voie::Enc ? appel::VoieEnregistrement::Enc : appel::VoieEnregistrement::Dec;
}

// The answered open call a recording file of side `voie` belongs to. A name carrying an engine
// call id belongs to the call of that id alone: two calls may share a remote address (withheld
// numbers, one caller twice, a number dialled bare), and a held call set up again opens new files
// while the other call is the most recently answered. Without an id, the call whose remote
// address the name carries, else the most recently answered that has no file of that side yet.
std::optional<std::size_t> appel_du_fichier(const coeur::EtatCoeur& etat, std::string_view chemin,
                                            appel::VoieEnregistrement voie) {
    const auto nom = moteur::depots::lire_nom_depot(chemin);
    std::vector<std::size_t> candidats;
    for (std::size_t i = 0; i < etat.appels.size(); ++i)
        if (!etat.appels[i].fin && etat.appels[i].decrocheLe) candidats.push_back(i);
    // An id that matches no candidate empties the list, so the file gets no call at all rather
    // than the wrong one.
    if (nom && nom->appel)
        std::erase_if(candidats, [&](std::size_t i) {
            const auto& id = etat.appels[i].idMoteur;
            return !id || moteur::depots::id_dans_nom(*id) != *nom->appel;
        });
    if (candidats.empty()) return std::nullopt;
    std::optional<std::string> adresse;
    if (nom && !nom->appel && nom->adresse) adresse = appel::normaliser_adresse_sip(*nom->adresse);
    std::vector<std::size_t> meme;
    if (adresse)
        for (auto i : candidats)
            if (appel::normaliser_adresse_sip(etat.appels[i].uriDistante) == *adresse) meme.push_back(i);
    // With these two lines, the calls sharing the file's address are used if there are any,
    // otherwise all candidates.
    std::vector<std::size_t> reservoir = meme.size() > 1 ? meme : candidats;
    if (meme.size() == 1) reservoir = meme;
    // The list must not be empty, which holds because `candidats` was checked above. Answer times
    // are compared as stored, and on a tie the later call in the list wins.
    auto plus_recent = [&](const std::vector<std::size_t>& liste) {
        std::size_t choisi = liste.front();
        for (auto i : liste)
            if (*etat.appels[i].decrocheLe >= *etat.appels[choisi].decrocheLe) choisi = i;
        return choisi;
    };
    std::vector<std::size_t> libres;
    for (auto i : reservoir) {
        const auto& f = etat.appels[i].fichiersEnregistrement;
        if (std::none_of(f.begin(), f.end(), [&](const auto& x) { return x.voie == voie; })) libres.push_back(i);
    }
    // Say A was answered at 10:00 and B at 10:05, and B already has a file of this side: a file
    // without id or address then goes to A. If both have one, B gets a further file.
    return plus_recent(libres.empty() ? reservoir : libres);
}

Actions enregistrement_ouvert(coeur::EtatCoeur& etat, const std::string& chemin, const std::filesystem::path& dossier) {
    // The folder check has to come first, because a file without a call is deleted below.
    if (!dans_dossier(dossier, chemin)) return {};
    const auto voie = voie_fichier(chemin);
    // A name that cannot be read is ignored and its file left in place; only a readable recording
    // name without a call leads to deletion.
    if (!voie) return {};
    const auto choisi = appel_du_fichier(etat, chemin, *voie);
    if (!choisi) {
        std::error_code ignore;
        std::filesystem::remove(chemin, ignore);
        return {actions::Message{"Un fichier audio sans appel a été effacé."}};
    }
    etat.appels[*choisi].fichiersEnregistrement.push_back({std::filesystem::path(chemin), *voie});
    return {};
}

// The engine could not write a call's recording (the folder unreachable, the disk full): the user
// is told, as the call's recording holds less than the call, or nothing.
// The engine tells of a failure while the call is up (a full disk, the folder removed): the card
// stops saying that the call records, since nothing more of it reaches the files.
Actions enregistrement_echoue(coeur::EtatCoeur& etat, const std::string& chemin) {
    // An unreadable side counts as Enc, which only matters for choosing between several calls. If
    // no call is found, the user is still told, in general words.
    const auto choisi = appel_du_fichier(etat, chemin, voie_fichier(chemin).value_or(appel::VoieEnregistrement::Enc));
    if (choisi) etat.appels[*choisi].enregistre = false;
    const std::string correspondant =
        choisi ? libelle_correspondant(etat.appels[*choisi], "votre correspondant") : "votre correspondant";
    return {actions::Message{
        fmt::format("L'enregistrement de l'appel avec {} a échoué : son fichier audio n'a pas pu être écrit.", correspondant)}};
}

// Searches ended calls as well, since files may be closed after the call. The path must equal the
// one noted at opening, and a repeated event adds nothing to the set. verifier_enregistrement_pret
// then decides whether the recording can be handed over.
Actions enregistrement_ferme(coeur::EtatCoeur& etat, const std::string& chemin, Instant maintenant) {
    const std::filesystem::path p(chemin);
    for (std::size_t i = 0; i < etat.appels.size(); ++i) {
        auto& a = etat.appels[i];
        if (std::any_of(a.fichiersEnregistrement.begin(), a.fichiersEnregistrement.end(),
                        [&](const auto& f) { return f.chemin == p; })) {
            a.fichiersFermes.insert(p);
            return fin_appel::verifier_enregistrement_pret(etat.appels, i, maintenant);
        }
    }
    return {};
}

// Merges the lambdas into one visitor with an overload per event type. std::visit needs a match
// for each alternative, so a new event without a handler fails to compile instead of being lost.
template <class... F>
struct Surcharge : F... {
    using F::operator()...;
};

}  // namespace

// False when either host cannot be determined, so an unknown address is not taken for the
// switchboard's.
bool hote_du_standard(const coeur::EtatCoeur& etat, std::string_view uri) {
    const auto domaine = appel::extraire_domaine_transport(etat);
    const auto hote = appel::extraire_domaine_uri(uri);
    return domaine && hote && *hote == domaine->hote;
}

// Takes the first word if it has three characters: "486 Busy Here" gives "486", while "Connection
// reset" gives nothing. Callers compare it with the codes they know.
std::optional<std::string> code_raison(std::string_view raison) {
    const auto m = commun::texte::mots(raison);
    if (m.empty() || m.front().size() != 3) return std::nullopt;
    return std::string(m.front());
}

// `genre` is the kind of number worked out in appel_clos. A reason without a code, or with a code
// not listed, gives nothing, and no message is then shown.
std::optional<std::string> texte_refus_sortant(std::string_view raison, int genre, bool deuxAppels, bool sortiesFermees) {
    const auto code = code_raison(raison);
    if (!code) return std::nullopt;
    const auto bas = minuscules(raison);
    // Tested before the general 503 below, which would otherwise report missing lines when the
    // subscription's limit is the cause.
    if (*code == "503" && (bas.find("simultan") != std::string::npos || bas.find("limite d") != std::string::npos))
        return "limite d'appels sortants simultanés de votre abonnement atteinte.";
    if (*code == "403") {
        if (genre == 0) return "poste d'un autre cabinet.";
        if (genre == 2)
            return sortiesFermees
                       ? "appels vers l'extérieur pas encore ouverts par le cabinet. Les urgences restent joignables."
                       : "numéro non autorisé depuis le standard (surtaxé ou étranger) ou ligne d'un autre cabinet.";
        return "appel refusé par le standard.";
    }
    if (*code == "484") return "numéro incomplet.";
    // The same code can come from this side's own limit, so two calls already under way change the
    // explanation.
    if (*code == "486" || *code == "600") return deuxAppels ? "vous avez déjà deux appels en cours." : "occupé.";
    if (*code == "480" || *code == "408") return "pas de réponse.";
    if (*code == "404") return "numéro introuvable.";
    if (*code == "488") return "format audio refusé.";
    if (*code == "503") return "aucune ligne du cabinet disponible pour appeler.";
    if (*code == "401" || *code == "407")
        return "le standard refuse les identifiants de ce poste (refaites l'appairage).";
    if (*code == "603") return "refusé.";
    return std::nullopt;
}

// The reason is put in lower case first, so the engine's capitals do not matter. A call closed
// without a reason is not a loss of voice.
bool est_perte_voix(const std::optional<std::string>& raison) {
    if (!raison) return false;
    const auto bas = minuscules(*raison);
    return bas.find("rtp stream error") != std::string::npos || bas.find("rtp timeout") != std::string::npos;
}

bool est_poste_du_cabinet(const coeur::EtatCoeur& etat, std::string_view numero,
                          const std::optional<std::string>& organisation) {
    std::string cle(numero);
    // A full SIP address is reduced to its number, since the table is keyed by extension; if no
    // number can be read, the empty key is looked up.
    if (numero.size() > 3 && numero.starts_with("sip:")) cle = appel::extraire_numero_uri(numero).value_or("");
    const auto poste = etat.cabinet_par_poste.find(cle);
    if (poste == etat.cabinet_par_poste.end()) return false;
    if (!organisation || etat.cabinet_par_organisation.empty()) return true;
    const auto org = etat.cabinet_par_organisation.find(*organisation);
    // Only an organisation known to belong to another practice gives false. An unknown one, like a
    // missing one above, leaves the extension counted as the practice's own.
    return org == etat.cabinet_par_organisation.end() || org->second == poste->second;
}

std::string libelle_correspondant(const Appel& appel, std::string_view repli) {
    if (appel.nom) return *appel.nom;
    if (appel.numero) return *appel.numero;
    return std::string(repli);
}

// Ends the open calls once the engine has stopped. Commands to the engine are dropped because
// nothing is left to receive them; the other actions, such as events and messages, are kept.
Actions fermer_appels_moteur(coeur::EtatCoeur& etat, Instant maintenant) {
    Actions actions;
    for (std::size_t i = 0; i < etat.appels.size(); ++i)
        if (!etat.appels[i].fin)
            for (auto& x : fin_appel::clore_appel(etat, i, std::string("moteur SIP arrêté"), maintenant))
                if (!std::holds_alternative<actions::Moteur>(x)) actions.push_back(std::move(x));
    return actions;
}

// Hands over the recordings still waiting, without the engine's closing events. Calls still open
// are skipped, so they must be ended first, as fermer_appels_moteur does, for their recordings to
// be included.
Actions remettre_enregistrements(std::vector<Appel>& appels) {
    Actions actions;
    for (auto& a : appels) {
        if (!a.fin || a.enregistrementRemis || a.fichiersEnregistrement.empty()) continue;
        // Marking the files closed is what makes the recording ready: the call's own end is passed
        // as the current time, so no delay has elapsed that could do it.
        for (const auto& f : a.fichiersEnregistrement) a.fichiersFermes.insert(f.chemin);
        for (auto& x : fin_appel::verifier_enregistrement_pret(appels, static_cast<std::size_t>(&a - appels.data()),
                                                                *a.fin))
            actions.push_back(std::move(x));
    }
    return actions;
}

Actions traiter_evenement_appel(coeur::EtatCoeur& etat, p::EvenementMoteur evenement, Instant maintenant,
                                const std::filesystem::path& dossier_enregistrements) {
    // Serves events that only change members of one call. An unknown engine id is ignored, and no
    // action results.
    auto pour_appel = [&](const std::string& id, auto&& f) -> Actions {
        if (auto i = index_moteur(etat.appels, id)) f(etat.appels[*i]);
        return {};
    };
    return std::visit(
        Surcharge{
            [&](p::InscriptionCompte& e) -> Actions {
                // An attempt under way counts as well as a completed one, a failure does not.
                // appel_clos measures its holding period from this instant.
                if (sur_standard(etat, e.compte) && (e.inscrit || e.enCours)) etat.inscription_standard_le = maintenant;
                return {};
            },
            [&](p::AppelEntrant& e) { return appel_entrant(etat, e.idMoteur, e.uriDistante, e.nomAffiche, maintenant, false); },
            [&](p::AppelEntrantSurCompte& e) {
                return appel_entrant_sur_compte(etat, e.idMoteur, e.uriDistante, e.nomAffiche, e.compte, maintenant);
            },
            [&](p::AppelEntrantRemplacant& e) { return sonnerie_remplacante(etat, e, maintenant); },
            [&](p::AppelSortant& e) { return appel_sortant(etat, e, maintenant); },
            // The callee's phone rings: the page says so at once rather than "dialling".
            [&](p::AppelSonne& e) {
                return pour_appel(e.idMoteur, [](Appel& a) {
                    // A late ringing event must not mark a call that has already moved past
                    // dialling.
                    if (a.sens == SensAppel::Sortant && a.phase == PhaseAppel::Numerotation) a.sonnerieDistante = true;
                });
            },
            [&](p::TransfertDemande&) -> Actions { return {}; },
            [&](p::EvenementIgnore&) -> Actions { return {}; },
            [&](p::AppelEtabli& e) { return appel_etabli(etat, e.idMoteur, maintenant); },
            [&](p::AppelClos& e) { return appel_clos(etat, e, maintenant); },
            [&](p::AttenteDistante& e) { return pour_appel(e.idMoteur, [](Appel& a) { a.attenteDistante = true; }); },
            [&](p::RepriseDistante& e) { return pour_appel(e.idMoteur, [](Appel& a) { a.attenteDistante = false; }); },
            [&](p::VoixChiffree& e) {
                const auto domaine = appel::extraire_domaine_transport(etat);
                const bool tls = domaine && domaine->transport == "tls";
                // The mark is set only for a switchboard call while the switchboard's transport is
                // TLS; for any other call this event clears it.
                return pour_appel(e.idMoteur, [&](Appel& a) { a.chiffre = a.viaStandard && tls; });
            },
            [&](p::TransfertEchoue& e) { return transferts::traiter_transfert_echoue(etat, e.idMoteur, e.raison); },
            [&](p::MesuresRtcp& e) -> Actions {
                qualite(etat, e, maintenant);
                return {};
            },
            [&](p::EnregistrementOuvert& e) { return enregistrement_ouvert(etat, e.chemin, dossier_enregistrements); },
            [&](p::EnregistrementFerme& e) { return enregistrement_ferme(etat, e.chemin, maintenant); },
            [&](p::EnregistrementEchoue& e) { return enregistrement_echoue(etat, e.chemin); },
            [&](p::MessagerieVocale& e) -> Actions { return {actions::Messagerie{e.nouveaux}}; },
            [&](p::MoteurArrete&) { return fermer_appels_moteur(etat, maintenant); },
        },
        evenement);
}

}  // namespace quorlin::coeur::machine
