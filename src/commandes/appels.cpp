/*
 * Turns the page's call commands into changes of the call list and orders for the engine. A
 * command reads its arguments and obtains the core, then either hands over to the shared call and
 * transfer operations or runs a decision on the state. The decision functions take the state by
 * reference and do no locking, so their caller must hold the core's main lock. What they return is
 * a list of actions, carried out only once that lock is released, after which the new state is
 * published. Commands that bring a call back to life first check that a video meeting does not
 * hold the microphone.
 */
#include "commandes/appels.hpp"

#include "cadre/pont.hpp"
#include "coeur/appel.hpp"
#include "coeur/commandes_appel.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/numero.hpp"
#include "coeur/transferts.hpp"
#include "coeur/vues_annuaire.hpp"
#include "commandes/outils.hpp"
#include "commun/journaliseur.hpp"
#include "moteur/peripheriques.hpp"
#include "standard/notes_transfert.hpp"

#include <algorithm>
#include <exception>
#include <thread>

namespace quorlin::commandes::appels {
namespace {

// The journal target of the warning written when a hang-up is deferred.
constexpr std::string_view CIBLE = "quorlin_ruziz_lib::coeur::veille";

using coeur::actions::Actions;
using coeur::appel::Appel;
using coeur::appel::PhaseAppel;
using coeur::commandes_appel::trouver_appel;
namespace commandes = moteur::commandes;
namespace json = commun::json;
using outils::le_coeur;
using outils::nul_ou_refus;

commun::Erreur<std::string> refus(std::string_view texte) { return commun::erreur(std::string(texte)); }

// The open call with that id and an engine id.
commun::Resultat<Appel*> appel_etabli(std::vector<Appel>& appels, std::string_view id) {
    // The pointer leads into the vector itself, so it holds only while the main lock is held and
    // no call is added or removed.
    auto trouve = trouver_appel(appels, id);
    if (!trouve) return trouve;
    // A call can be in the list before the engine has given it an id. Refusing it here is what
    // lets the callers dereference idMoteur without a test of their own.
    if (!(*trouve)->idMoteur) return refus(PAS_ETABLI);
    return trouve;
}

// The end of every state change: the actions carried out (even none), the state published.
ResultatCommande finir(const std::shared_ptr<coeur::coeur::Coeur>& coeur, Actions actions) {
    // Call this with the main lock free. The actions go first, so the published state comes after
    // whatever carrying them out has changed.
    coeur::actions::executer_actions(coeur, std::move(actions));
    coeur::etat_interface::publier_etat(*coeur);
    return json::Valeur(nullptr);
}

// Decides on the calls under the main lock, then finishes; a refusal is answered as it is.
template <class Decision>
ResultatCommande decider_puis_finir(const std::shared_ptr<coeur::coeur::Coeur>& coeur, Decision decision) {
    // Declared outside the locked block so that the outcome outlives the lock; the empty list is a
    // placeholder the decision overwrites.
    commun::Resultat<Actions> decidees = Actions{};
    {
        std::lock_guard verrou(coeur->verrou);
        decidees = decision(coeur->etat);
    }
    // A refusal skips both the actions and the publication, so a decision must refuse before it
    // changes anything, or the page would not be told of the change.
    if (!decidees) return commun::erreur(std::move(decidees).erreur());
    return finir(coeur, std::move(decidees).valeur());
}

using coeur::commandes_appel::verifier_micro_pour_appeler;

// The body of a command on one call that resumes it: the microphone check, then the operation.
template <class Operation>
ResultatCommande apres_reprise(ContexteCommande& contexte, const Arguments& arguments, Operation operation) {
    const auto id = arguments.lire<std::string>("id");
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    // The check takes the main lock itself, so it runs before the operation and outside any locked
    // block.
    if (auto libre = verifier_micro_pour_reprise(**coeur, id); !libre) return commun::erreur(std::move(libre).erreur());
    return nul_ou_refus(operation(*coeur, id));
}

}  // namespace

// Moves a call between live and held, changing the phase at once and returning the matching engine
// orders. With call A live (engine id 1) and call B held (engine id 2), resuming B gives A the
// phase Attente and B the phase EnCours, and returns two orders: hold 1, then release 2.
commun::Resultat<Actions> decider_attente(std::vector<Appel>& appels, std::string_view id, bool active) {
    auto trouve = appel_etabli(appels, id);
    if (!trouve) return commun::erreur(std::move(trouve).erreur());
    Appel& a = **trouve;
    // Only a live call can be held; one in another phase, still ringing for instance, falls
    // through to the empty list at the end.
    if (active && a.phase == PhaseAppel::EnCours) {
        a.phase = PhaseAppel::Attente;
        return Actions{coeur::actions::Moteur{commandes::MettreEnAttente{*a.idMoteur, true}}};
    }
    if (!active && a.phase == PhaseAppel::Attente) {
        // One conversation at a time, as when a second call is answered: the call that was live is
        // held before this one comes back, or the user would be heard on both.
        Actions actions;
        // The call being resumed is skipped, as are ended calls and calls without an engine id,
        // for which no order could be addressed.
        for (auto& autre : appels)
            if (&autre != &a && !autre.fin && autre.phase == PhaseAppel::EnCours && autre.idMoteur) {
                autre.phase = PhaseAppel::Attente;
                actions.push_back(coeur::actions::Moteur{commandes::MettreEnAttente{*autre.idMoteur, true}});
            }
        a.phase = PhaseAppel::EnCours;
        // Added after the holds, so the order that reopens this call comes last in the list.
        actions.push_back(coeur::actions::Moteur{commandes::MettreEnAttente{*a.idMoteur, false}});
        return actions;
    }
    // The call is already in the wanted state, or in a phase that can be neither held nor resumed.
    // This counts as success without orders, and repeating a command is harmless.
    return Actions{};
}

// The phase is not looked at, so a held call can be muted too. The order is sent even when the
// flag already has that value.
commun::Resultat<Actions> regler_muet(std::vector<Appel>& appels, std::string_view id, bool actif) {
    auto trouve = appel_etabli(appels, id);
    if (!trouve) return commun::erreur(std::move(trouve).erreur());
    Appel& a = **trouve;
    a.muet = actif;
    return Actions{coeur::actions::Moteur{commandes::CouperMicro{*a.idMoteur, actif}}};
}

// Keeps the sixteen DTMF keys in their order and drops the rest, separators and lower-case letters
// included: "1 2-a#B" gives "12#B".
std::string touches_dtmf(std::string_view touches) {
    std::string gardees;
    for (char c : touches)
        if ((c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D')) gardees.push_back(c);
    return gardees;
}

commun::Resultat<Actions> decider_dtmf(std::vector<Appel>& appels, std::string_view id, std::string_view touches) {
    auto gardees = touches_dtmf(touches);
    // Tested before the call is looked up: a text without a single valid key succeeds and sends
    // nothing, even when the id matches no call.
    if (gardees.empty()) return Actions{};
    auto trouve = appel_etabli(appels, id);
    if (!trouve) return commun::erreur(std::move(trouve).erreur());
    return Actions{coeur::actions::Moteur{commandes::EnvoyerTonalites{*(*trouve)->idMoteur, std::move(gardees)}}};
}

// Accepts the offer to keep a call's recording. No engine id is needed, since only flags change
// and no order is sent.
commun::Resultat<void> conserver_enregistrement(std::vector<Appel>& appels, std::string_view id) {
    auto trouve = trouver_appel(appels, id);
    if (!trouve) return commun::erreur(std::move(trouve).erreur());
    Appel& a = **trouve;
    if (!a.enregistrementProposable) return refus(ENREGISTREMENT_NON_PROPOSE);
    a.conserverEnregistrement = true;
    a.enregistre = true;
    // Withdraws the offer, so a second request for the same call is refused with
    // ENREGISTREMENT_NON_PROPOSE.
    a.enregistrementProposable = false;
    return {};
}

// Picks the number from the organisation shown for the call, then prepares an ordinary blind
// transfer to it. The instant is a parameter, so the result depends only on what is passed in.
commun::Resultat<Actions> decider_transfert_nox(coeur::coeur::EtatCoeur& etat, std::string_view id,
                                                commun::temps::Instant maintenant) {
    std::optional<std::string> organisation;
    // The organisation is read from the call's view and copied out, because the views last only as
    // long as this loop. When no view has the id, it stays empty and the number is looked up
    // without one.
    for (const auto& vue : coeur::etat_interface::vues_appels(etat.appels, maintenant))
        if (vue.id == id) {
            organisation = vue.organisation;
            break;
        }
    const auto numero = coeur::vues_annuaire::numero_nox(etat, organisation);
    if (!numero) return refus(NOX_INJOIGNABLE);
    return coeur::transferts::preparer_transfert_aveugle(etat, id, *numero);
}

// Answers whether the hang-up was deferred: false means the network is there and the caller must
// hang up itself. The id is not checked against the open calls.
bool differer_raccrochage(coeur::coeur::EtatCoeur& etat, std::string_view id) {
    if (!etat.veille.sans_reseau) return false;
    auto& differes = etat.veille.raccrochages_differes;
    // Repeated clicks on the same call leave a single entry, and the answer is still true.
    if (std::find(differes.begin(), differes.end(), id) == differes.end()) differes.emplace_back(id);
    return true;
}

// Must be called with the main lock free, since it takes it to read the call's number.
commun::Resultat<void> verifier_micro_pour_reprise(coeur::coeur::Coeur& coeur, std::string_view id) {
    const bool pris = coeur::commandes_appel::micro_pris_par_visio(coeur);
    if (!pris) return {};
    // Stays false when the call is not open or has no number, so an unknown call gets no emergency
    // treatment.
    bool urgence = false;
    {
        std::lock_guard verrou(coeur.verrou);
        // The call pointer is used only under the lock; just the boolean leaves the block.
        if (const auto* a = coeur::appel::trouver_appel_ouvert(coeur.etat.appels, id); a != nullptr && a->numero)
            urgence = coeur::numero::est_numero_urgence(*a->numero);
    }
    return coeur::commandes_appel::verifier_micro_libre(pris, coeur::commandes_appel::ActionMicro::Reprendre, urgence);
}

// Hangs up at once without looking at the network; deferral is decided in raccrocher, before this
// is called.
commun::Resultat<void> raccrocher_appel(const std::shared_ptr<coeur::coeur::Coeur>& coeur, std::string_view id) {
    auto fait = decider_puis_finir(coeur, [&](coeur::coeur::EtatCoeur& etat) {
        return coeur::commandes_appel::terminer_appel(etat.appels, id);
    });
    if (!fait) return commun::erreur(std::move(fait).erreur());
    return {};
}

commun::Resultat<void> appliquer_muet(const std::shared_ptr<coeur::coeur::Coeur>& coeur, std::string_view id, bool muet) {
    auto fait = decider_puis_finir(coeur, [&](coeur::coeur::EtatCoeur& etat) { return regler_muet(etat.appels, id, muet); });
    if (!fait) return commun::erreur(std::move(fait).erreur());
    return {};
}

// ---- Page commands ----

ResultatCommande appeler(ContexteCommande& contexte, const Arguments& arguments) {
    const auto numero = arguments.lire<std::string>("numero");
    const auto ligne = arguments.lire<std::optional<std::string>>("ligne");
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    // A target with letters is an address; it never reaches the number rules, which would keep
    // only its digits.
    commun::Resultat<std::string> cible = std::string();
    {
        std::lock_guard verrou((*coeur)->verrou);
        cible = coeur::numero::cible_de_saisie((*coeur)->etat, numero);
    }
    if (!cible) return commun::erreur(std::move(cible).erreur());
    // Called after the lock is released, with the resolved target rather than the typed text.
    auto id = coeur::commandes_appel::composer_appel(*coeur, *cible, ligne);
    if (!id) return commun::erreur(std::move(id).erreur());
    // The page receives the new call's id, where the other commands mostly answer null.
    return json::Valeur(std::move(id).valeur());
}

ResultatCommande decrocher(ContexteCommande& contexte, const Arguments& arguments) {
    const auto id = arguments.lire<std::string>("id");
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    if (auto fait = coeur::commandes_appel::decrocher_appel(*coeur, id); !fait)
        return commun::erreur(std::move(fait).erreur());
    return json::Valeur(nullptr);
}

ResultatCommande raccrocher(ContexteCommande& contexte, const Arguments& arguments) {
    const auto id = arguments.lire<std::string>("id");
    auto trouve = le_coeur(contexte);
    if (!trouve) return commun::erreur(std::move(trouve).erreur());
    const auto& coeur = *trouve;
    bool differe = false;
    {
        std::lock_guard verrou(coeur->verrou);
        differe = differer_raccrochage(coeur->etat, id);
    }
    if (differe) {
        // Without network the engine could not carry the hang-up: it waits for the network's return.
        commun::journaliseur::journal_avert(CIBLE, "raccrochage demandé sans réseau : envoyé au retour du réseau");
        // The user is told because the command answers success although the call has not been hung
        // up yet.
        if (coeur->pont) coeur->pont->emettre_message(RACCROCHAGE_SANS_RESEAU);
        return json::Valeur(nullptr);
    }
    return nul_ou_refus(raccrocher_appel(coeur, id));
}

ResultatCommande attente(ContexteCommande& contexte, const Arguments& arguments) {
    const auto id = arguments.lire<std::string>("id");
    const auto active = arguments.lire<bool>("active");
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    // Only a resumption needs the microphone; putting a call on hold is allowed while a meeting
    // uses it.
    if (!active)
        if (auto libre = verifier_micro_pour_reprise(**coeur, id); !libre) return commun::erreur(std::move(libre).erreur());
    return decider_puis_finir(*coeur, [&](coeur::coeur::EtatCoeur& etat) { return decider_attente(etat.appels, id, active); });
}

ResultatCommande muet(ContexteCommande& contexte, const Arguments& arguments) {
    const auto id = arguments.lire<std::string>("id");
    const auto actif = arguments.lire<bool>("actif");
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return nul_ou_refus(appliquer_muet(*coeur, id, actif));
}

ResultatCommande dtmf(ContexteCommande& contexte, const Arguments& arguments) {
    const auto id = arguments.lire<std::string>("id");
    const auto touches = arguments.lire<std::string>("touches");
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return decider_puis_finir(*coeur, [&](coeur::coeur::EtatCoeur& etat) { return decider_dtmf(etat.appels, id, touches); });
}

ResultatCommande conserver_enregistrement(ContexteCommande& contexte, const Arguments& arguments) {
    const auto id = arguments.lire<std::string>("id");
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    // The return type is spelled out because the two returns have different types. The empty list
    // still leads to a publication, which shows the page the changed flags.
    return decider_puis_finir(*coeur, [&](coeur::coeur::EtatCoeur& etat) -> commun::Resultat<Actions> {
        if (auto garde = conserver_enregistrement(etat.appels, id); !garde) return commun::erreur(std::move(garde).erreur());
        return Actions{};
    });
}

ResultatCommande rafraichir_peripheriques(ContexteCommande& contexte, const Arguments&) {
    auto trouve = le_coeur(contexte);
    if (!trouve) return commun::erreur(std::move(trouve).erreur());
    const auto& coeur = *trouve;
    // The enumeration runs on a thread of its own, as the audio layer expects; a failure there
    // leaves empty lists.
    moteur::peripheriques::PeripheriquesAudio liste;
    // Exceptions are caught inside the thread, since one leaving it would end the program.
    std::thread enumeration([&liste] {
        try {
            liste = moteur::peripheriques::lister_peripheriques_audio();
        } catch (const std::exception&) {
            liste = {};
        }
    });
    // The thread writes to a local variable by reference, so it must have finished before the list
    // is read or goes out of scope. The command waits for it without holding the lock.
    enumeration.join();
    {
        std::lock_guard verrou(coeur->verrou);
        coeur->etat.peripheriques = std::move(liste);
    }
    coeur::etat_interface::publier_etat(*coeur);
    return json::Valeur(nullptr);
}

ResultatCommande transfert_avant_reponse(ContexteCommande& contexte, const Arguments& arguments) {
    const auto id = arguments.lire<std::string>("id");
    const auto cible = arguments.lire<std::string>("cible");
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return nul_ou_refus(coeur::transferts::transferer_avant_reponse(*coeur, id, cible));
}

ResultatCommande inviter(ContexteCommande& contexte, const Arguments& arguments) {
    const auto id = arguments.lire<std::string>("id");
    const auto cible = arguments.lire<std::string>("cible");
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    // Inviting places a new call, so the check looks at the target instead of an existing call's
    // id.
    if (auto libre = verifier_micro_pour_appeler(**coeur, cible); !libre) return commun::erreur(std::move(libre).erreur());
    return nul_ou_refus(coeur::transferts::inviter(*coeur, id, cible));
}

ResultatCommande quitter_conference(ContexteCommande& contexte, const Arguments& arguments) {
    const auto id = arguments.lire<std::string>("id");
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return nul_ou_refus(coeur::transferts::quitter_conference(*coeur, id));
}

ResultatCommande transfert_assiste_debut(ContexteCommande& contexte, const Arguments& arguments) {
    const auto id = arguments.lire<std::string>("id");
    const auto cible = arguments.lire<std::string>("cible");
    const auto note = arguments.lire<std::optional<std::string>>("note");
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    if (auto libre = verifier_micro_pour_appeler(**coeur, cible); !libre) return commun::erreur(std::move(libre).erreur());
    auto lance = coeur::transferts::lancer_transfert_assiste(*coeur, id, cible, note);
    if (!lance) return commun::erreur(std::move(lance).erreur());
    // Answers the id received, that of the call being transferred, and not one for the
    // consultation call.
    return json::Valeur(id);
}

ResultatCommande basculer(ContexteCommande& contexte, const Arguments& arguments) {
    // The microphone is checked before the switch, as it is for the other two commands that go
    // through apres_reprise.
    return apres_reprise(contexte, arguments, [](const auto& coeur, const std::string& id) {
        return coeur::transferts::basculer(coeur, id);
    });
}

ResultatCommande transfert_assiste_annuler(ContexteCommande& contexte, const Arguments& arguments) {
    return apres_reprise(contexte, arguments, [](const auto& coeur, const std::string& id) {
        return coeur::transferts::annuler_transfert_assiste(coeur, id);
    });
}

ResultatCommande transfert_assiste_finir(ContexteCommande& contexte, const Arguments& arguments) {
    const auto id = arguments.lire<std::string>("id");
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return nul_ou_refus(coeur::transferts::finir_transfert_assiste(*coeur, id));
}

ResultatCommande conference(ContexteCommande& contexte, const Arguments& arguments) {
    return apres_reprise(contexte, arguments, [](const auto& coeur, const std::string& id) {
        return coeur::transferts::conference(coeur, id);
    });
}

ResultatCommande transfert_aveugle(ContexteCommande& contexte, const Arguments& arguments) {
    const auto id = arguments.lire<std::string>("id");
    const auto cible = arguments.lire<std::string>("cible");
    const auto note = arguments.lire<std::optional<std::string>>("note");
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return nul_ou_refus(standard::notes_transfert::transfert_aveugle(*coeur, id, cible, note));
}

ResultatCommande transferer_a_nox(ContexteCommande& contexte, const Arguments& arguments) {
    const auto id = arguments.lire<std::string>("id");
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return decider_puis_finir(*coeur, [&](coeur::coeur::EtatCoeur& etat) {
        // The clock is read inside the decision, hence under the lock, just before the views are
        // built from it.
        return decider_transfert_nox(etat, id, commun::temps::maintenant());
    });
}

}  // namespace quorlin::commandes::appels
