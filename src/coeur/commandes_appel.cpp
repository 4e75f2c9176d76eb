/*
 * Places, answers and ends calls, and keeps track of a microphone that a video room can hold.
 * Placing and answering first test the microphone, then take the main lock for a decision that
 * updates the call list and collects engine actions; the lock is released before those actions run
 * and the state is published. Deferred hang-ups take the same path, one call at a time, without
 * the microphone test. The microphone has a lock of its own, which is never held together with the
 * main one here.
 */
#include "coeur/commandes_appel.hpp"

#include "coeur/appel.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/numero.hpp"
#include "coeur/vues_annuaire.hpp"
#include "commun/journaliseur.hpp"
#include "commun/texte.hpp"
#include "standard/modeles/annuaire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace quorlin::coeur::commandes_appel {
namespace {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::coeur::veille";

using appel::Appel;
using appel::PhaseAppel;
using commun::journaliseur::journal_avert;
namespace commandes = moteur::commandes;

// The error names no value type, so one helper serves functions that return different Resultat
// types. The text is copied, so the error does not depend on the view it came from.
commun::Erreur<std::string> refus(std::string_view texte) { return commun::erreur(std::string(texte)); }

// Only `fin` decides: a ringing or held call is still open and takes one of the APPELS_OUVERTS_MAX
// places.
bool ouvert(const Appel& a) { return !a.fin; }

// Every other established call goes on hold before a new call takes the line.
void mettre_autres_en_attente(std::vector<Appel>& appels, const Appel* sauf, actions::Actions& actions) {
    for (auto& a : appels) {
        // With A established, B already on hold and C being answered (`sauf`), only A gets an
        // action. A call without an engine id is skipped because the command has nothing to name.
        if (&a == sauf || !ouvert(a) || a.phase != PhaseAppel::EnCours || !a.idMoteur) continue;
        actions.push_back(actions::Moteur{commandes::MettreEnAttente{*a.idMoteur, true}});
        // The phase changes as soon as the hold is queued, so another decision taken before the
        // engine reacts does not queue a second hold for the same call.
        a.phase = PhaseAppel::Attente;
    }
}

bool commence_par_sip(std::string_view cible) {
    // Leading blanks are skipped, so " sip:12@host" counts. A blank text gives npos, which must be
    // tested before substr, since substr throws on a position past the end.
    const auto debut = cible.find_first_not_of(" \t\r\n\f\v");
    return debut != std::string_view::npos && cible.substr(debut).starts_with("sip:");
}

// The account and switchboard checks of a placed call.
commun::Resultat<void> verifier_placement(const coeur::EtatCoeur& etat, std::string_view cible, bool urgence) {
    const bool sip = commence_par_sip(cible);
    if (etat.compte_sip_configure) {
        // A personal account carries plain numbers itself; only a "sip:" target can need the
        // switchboard.
        if (!sip) return {};
    } else {
        // Without a personal account the switchboard has to carry the call, so there is nothing to
        // check further when none is configured.
        if (!etat.standard.configure) return refus(POSTE_NON_RELIE);
        const auto& annuaire = etat.lien.annuaire;
        // Closed outgoing calls and a line out of service concern ordinary outside numbers. An
        // emergency number, a "sip:" target and a station with no directory loaded skip both
        // tests.
        if (!urgence && !sip && annuaire) {
            if (annuaire->sortie.actifs == false) return refus(SORTIES_FERMEES);
            const auto* ligne = vues_annuaire::ligne_sortante_choisie(annuaire->sortie, etat.reglages.ligneSortante);
            // Finding no line is not a refusal at this point; only a line that was found and is
            // marked unavailable is.
            if (ligne != nullptr && !ligne->disponible) return refus(LIGNE_HORS_SERVICE);
        }
    }
    // Two kinds of call get this far: those of a station without a personal account, and "sip:"
    // targets of a station that has one.
    if (etat.standard.configure && etat.standard.etat != coeur::EtatInscription::Inscrit && etat.adresse_standard &&
        (!etat.compte_sip_configure || sip))
        return refus(STANDARD_INJOIGNABLE);
    return {};
}

// Restores the call line of the state whatever way the creation step leaves.
struct LigneTemporaire {
    std::optional<std::string>& ligne;
    std::optional<std::string> avant;
    // `ligne` refers into the state, so the object must live and die under the main lock. The old
    // value is saved before the body replaces it; without a chosen line the state keeps its own,
    // and the destructor writes the same value back.
    LigneTemporaire(std::optional<std::string>& l, const std::optional<std::string>& choisie)
        : ligne(l), avant(l) {
        if (choisie) ligne = choisie;
    }
    ~LigneTemporaire() { ligne = std::move(avant); }
    // A copy would have its own destructor and would restore the line a second time, at another
    // moment.
    LigneTemporaire(const LigneTemporaire&) = delete;
    LigneTemporaire& operator=(const LigneTemporaire&) = delete;
};

}  // namespace

commun::Resultat<Appel*> trouver_appel(std::vector<Appel>& appels, std::string_view id) {
    if (auto* a = appel::trouver_appel_ouvert(appels, id)) return a;
    return refus(APPEL_TERMINE);
}

commun::Resultat<actions::Actions> terminer_appel(std::vector<Appel>& appels, std::string_view id) {
    auto trouve = trouver_appel(appels, id);
    if (!trouve) return commun::erreur(std::move(trouve).erreur());
    Appel& a = **trouve;
    if (!a.idMoteur) {
        a.raccrocherDesId = true;
        // An empty list is still a success, so raccrocher_differes goes on to publish instead of
        // logging a failure.
        return actions::Actions{};
    }
    if (a.phase == PhaseAppel::Sonne) {
        a.refuse = true;
        return actions::Actions{actions::Moteur{commandes::RefuserOccupe{*a.idMoteur}}};
    }
    return actions::Actions{actions::Moteur{commandes::RaccrocherAppel{*a.idMoteur}}};
}

commun::Resultat<actions::Actions> decider_decrochage(std::vector<Appel>& appels, std::string_view id) {
    auto trouve = trouver_appel(appels, id);
    if (!trouve) return commun::erreur(std::move(trouve).erreur());
    Appel& a = **trouve;
    if (!a.idMoteur) return refus(APPEL_INCONNU_MOTEUR);
    actions::Actions actions;
    // A call that stopped ringing before the lock was taken gives an empty success, so
    // decrocher_appel reports no error.
    if (a.phase != PhaseAppel::Sonne) return actions;
    // The holds are queued ahead of Accepter, so the list frees the line before it takes the new
    // call.
    mettre_autres_en_attente(appels, &a, actions);
    actions.push_back(actions::Moteur{commandes::Accepter{*a.idMoteur}});
    a.decrochageDemande = true;
    return actions;
}

// Each refusal comes before mettre_autres_en_attente, the first lasting change to the state. A new
// check belongs above that point: below it, a refusal would leave calls marked as held while the
// actions that hold them are thrown away.
commun::Resultat<Composition> decider_composition(coeur::EtatCoeur& etat, std::string_view numero,
                                                  const std::optional<std::string>& ligne,
                                                  commun::temps::Instant maintenant) {
    // Judged on the number as given, before the extension rewrite can turn it into a "sip:"
    // address.
    const bool urgence = numero::est_numero_urgence(numero);

    // The chosen line must be one of this station's outgoing lines.
    std::optional<std::string> ligne_choisie;
    // A blank line counts as no choice, and the state's own line then applies.
    if (ligne && !commun::texte::rogner(*ligne).empty()) {
        const std::string rognee(commun::texte::rogner(*ligne));
        const auto& annuaire = etat.lien.annuaire;
        // Without a directory no line can be recognised, so any named line is refused.
        const bool connue = annuaire && std::any_of(annuaire->sortie.lignes.begin(), annuaire->sortie.lignes.end(),
                                                    [&](const auto& l) { return l.etablissement == rognee; });
        if (!connue || !standard::modeles::annuaire::est_identifiant_annuaire(rognee)) return refus(LIGNE_ETRANGERE);
        ligne_choisie = rognee;
    }

    // An office extension is dialled on the switchboard's host.
    std::string cible(numero);
    // With "12" among the known extensions, " 12 " becomes "sip:12@host". If no host can be read
    // from the switchboard's address, the target stays as typed.
    const std::string numero_rogne(commun::texte::rogner(numero));
    if (etat.libelle_par_poste.contains(numero_rogne) && etat.adresse_standard)
        if (auto hote = appel::extraire_domaine_uri(*etat.adresse_standard))
            cible = fmt::format("sip:{}@{}", numero_rogne, *hote);

    if (auto place = verifier_placement(etat, cible, urgence); !place) return commun::erreur(std::move(place).erreur());

    const auto t = numero::cible_composable(cible);
    // Only a "sip:" target is looked up among the switchboard's contacts; the first entry with the
    // same address gives the name, and without a match it stays empty.
    std::optional<std::string> nom;
    if (t && t->starts_with("sip:"))
        for (const auto& d : vues_annuaire::destinataires_standard(etat))
            if (d.numero == *t) {
                nom = d.nom;
                break;
            }

    // Holds the chosen line in the state until the function returns, so both
    // construire_cible_appel and creer_appel run with it, and the refusals below restore the old
    // one too.
    LigneTemporaire ligne_appel(etat.ligne_appel, ligne_choisie);
    if (!t) return refus(numero::NUMERO_INVALIDE);
    auto construite = numero::construire_cible_appel(etat, *t);
    if (!construite) return commun::erreur(std::move(construite).erreur());
    // With four calls open, 4 >= 4 refuses a fifth. count_if returns a signed number, hence the
    // cast.
    if (std::count_if(etat.appels.begin(), etat.appels.end(), ouvert) >= static_cast<long>(APPELS_OUVERTS_MAX))
        return refus(QUATRE_APPELS);

    Composition composition;
    // No call is spared, because the new one does not exist yet; creating it first would call for
    // passing it as `sauf`.
    mettre_autres_en_attente(etat.appels, nullptr, composition.actions);
    std::optional<std::string> numero_appel = t->starts_with("sip:") ? appel::extraire_numero_uri(*t) : *t;
    auto& nouvel = appel::creer_appel(etat, true, construite->adresse, std::move(numero_appel), std::move(nom), maintenant);
    nouvel.viaStandard = construite->viaStandard;
    nouvel.composeViaStandard = construite->viaStandard;
    composition.id = nouvel.id;
    composition.actions.push_back(actions::Moteur{commandes::Numeroter{construite->adresse}});
    return composition;
}

commun::Resultat<std::string> composer_appel(const std::shared_ptr<coeur::Coeur>& coeur, std::string_view numero,
                                             const std::optional<std::string>& ligne) {
    if (auto libre = verifier_micro_libre(micro_pris_par_visio(*coeur), ActionMicro::Appeler,
                                          numero::est_numero_urgence(numero));
        !libre)
        return commun::erreur(std::move(libre).erreur());
    Composition composition;
    {
        // The lock covers the decision alone. The block ends before executer_actions and
        // publier_etat, and a refusal leaves through the early return with nothing run or
        // published.
        std::lock_guard verrou(coeur->verrou);
        auto decidee = decider_composition(coeur->etat, numero, ligne, commun::temps::maintenant());
        if (!decidee) return commun::erreur(std::move(decidee).erreur());
        composition = std::move(decidee).valeur();
    }
    actions::executer_actions(coeur, std::move(composition.actions), composition.id);
    etat_interface::publier_etat(*coeur);
    return composition.id;
}

commun::Resultat<void> decrocher_appel(const std::shared_ptr<coeur::Coeur>& coeur, std::string_view id) {
    // The emergency flag plays no part in answering, so false is passed.
    if (auto libre = verifier_micro_libre(micro_pris_par_visio(*coeur), ActionMicro::Repondre, false); !libre)
        return libre;
    actions::Actions actions;
    {
        std::lock_guard verrou(coeur->verrou);
        auto decidees = decider_decrochage(coeur->etat.appels, id);
        if (!decidees) return commun::erreur(std::move(decidees).erreur());
        actions = std::move(decidees).valeur();
    }
    actions::executer_actions(coeur, std::move(actions));
    etat_interface::publier_etat(*coeur);
    return {};
}

commun::Resultat<void> verifier_micro_pour_appeler(coeur::Coeur& coeur, std::string_view cible) {
    return verifier_micro_libre(micro_pris_par_visio(coeur), ActionMicro::Appeler, numero::est_numero_urgence(cible));
}

bool micro_pris_par_visio(coeur::Coeur& coeur) {
    std::lock_guard verrou(coeur.micro_visio.verrou);
    return coeur.micro_visio.valeur.actif;
}

commun::Resultat<void> verifier_micro_libre(bool pris, ActionMicro action, bool urgence) {
    if (!pris) return {};
    // A new ActionMicro value needs its own case: without one it would reach the final return and
    // be let through.
    switch (action) {
    case ActionMicro::Repondre:
        return refus("Une visio est ouverte et tient le micro : quittez la visio pour répondre.");
    case ActionMicro::Appeler:
        if (urgence) return {};
        return refus("Une visio est ouverte et tient le micro : quittez la visio pour appeler.");
    case ActionMicro::Reprendre:
        if (urgence) return {};
        return refus("Une visio est ouverte et tient le micro : quittez la visio pour reprendre l'appel.");
    }
    return {};
}

std::uint64_t prendre_micro_visio(coeur::Coeur& coeur) {
    std::lock_guard verrou(coeur.micro_visio.verrou);
    coeur.micro_visio.valeur.actif = true;
    // The number tells rooms apart, so that a release can name the one it belongs to.
    return ++coeur.micro_visio.valeur.salle;
}

void liberer_micro_visio(coeur::Coeur& coeur, std::optional<std::uint64_t> salle) {
    std::lock_guard verrou(coeur.micro_visio.verrou);
    // If room 1 lets go after room 2 has taken the microphone, 1 differs from 2 and the microphone
    // stays taken.
    if (!salle || *salle == coeur.micro_visio.valeur.salle) coeur.micro_visio.valeur.actif = false;
}

void raccrocher_differes(const std::shared_ptr<coeur::Coeur>& coeur, std::vector<std::string> ids,
                         std::chrono::milliseconds attente) {
    // The wait comes before any lock is taken, so other work on the state goes on meanwhile.
    std::this_thread::sleep_for(attente);
    for (const auto& id : ids) {
        commun::Resultat<actions::Actions> decidees = actions::Actions{};
        {
            // The lock is taken afresh for each call, and released before its actions run and the
            // state is published.
            std::lock_guard verrou(coeur->verrou);
            decidees = terminer_appel(coeur->etat.appels, id);
        }
        if (!decidees) {
            journal_avert(CIBLE, "raccrochage différé impossible : {}", decidees.erreur());
            continue;
        }
        actions::executer_actions(coeur, std::move(decidees).valeur());
        etat_interface::publier_etat(*coeur);
    }
}

}  // namespace quorlin::coeur::commandes_appel
