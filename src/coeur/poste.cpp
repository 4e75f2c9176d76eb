/*
 * Clears what belongs to one switchboard account and rebuilds the lookup tables that calls use.
 * Forgetting empties the link's data first and then recomputes the tables, so they fall back to
 * what the settings alone give. The recomputation expects its caller to hold the main lock, while
 * the other two functions take it themselves and must be called without it.
 */
#include "coeur/poste.hpp"

#include "coeur/acces_standard.hpp"
#include "coeur/construction.hpp"
#include "coffre/comptes.hpp"
#include "coeur/vues_annuaire.hpp"

#include <system_error>

namespace quorlin::coeur::poste {

void oublier_donnees_poste(coeur::Coeur& coeur) {
    std::error_code ignore;
    std::filesystem::remove(coeur.demarrage.dossier / std::string(construction::FICHIER_ANNUAIRE), ignore);
    {
        std::lock_guard verrou(coeur.verrou);
        auto& etat = coeur.etat;
        auto& lien = etat.lien;
        lien.annuaire.reset();
        lien.annuaire_version.clear();
        lien.annuaire_etag.reset();
        lien.annuaire_schema = 0;
        lien.presence.reset();
        lien.derniere_presence_envoyee.reset();
        lien.occupant.reset();
        lien.organisations_sans_presence.clear();
        lien.lignes_actives.clear();
        // The next account's polls start without a cursor, and what they find first is not news;
        // the previous person's messages go with them.
        lien.messages_poste.clear();
        ++lien.revision_messages_poste;
        lien.erreur_messagerie_poste.reset();
        lien.fil_notifie.reset();
        lien.fil_a_ouvrir.reset();
        lien.fil_affiche.reset();
        lien.messagerie_poste_disponible = false;
        lien.curseurs_messages.clear();
        lien.organisation_poste.reset();
        lien.releves_appliques.clear();
        // A poll task still running for an organisation the next account no longer lists ends at
        // its next turn; one it lists is started afresh.
        lien.organisations_relevees.clear();
        lien.fenetre_active = false;
        // Emptied here because recalculer_index_annuaire only adds to this table, whereas it
        // clears the two station tables itself.
        etat.cabinet_par_organisation.clear();
        recalculer_index_annuaire(etat);
    }
    if (coeur.coffre) {
        // The account must still be in the vault at this point: its user name tells whose token to
        // forget. Without an account only the stored entry is erased.
        if (const auto compte = coffre::comptes::lire_compte_standard(*coeur.coffre))
            if (const auto oublier = acces_standard::acces_standard().oublier_jeton_occupant)
                oublier(compte->utilisateur);
        (void)coeur.coffre->effacer(coffre::coffre::entrees::OCCUPANT_POSTE);
    }
}

void recalculer_index_annuaire(coeur::EtatCoeur& etat) {
    // These resets come before the directory test, so that with no directory no line is named,
    // outgoing calls are open and the settings' recording choice applies.
    etat.ligne_appel.reset();
    etat.sorties_fermees = false;
    etat.enregistrement_effectif = static_cast<std::uint8_t>(etat.reglages.enregistrement);
    etat.cabinet_par_poste.clear();
    etat.libelle_par_poste.clear();
    const auto& annuaire = etat.lien.annuaire;
    if (!annuaire) return;

    const auto& sortie = annuaire->sortie;
    // When the directory gives no default line, the chosen one is always named.
    if (const auto* ligne = vues_annuaire::ligne_sortante_choisie(sortie, etat.reglages.ligneSortante))
        if (!sortie.parDefaut || ligne->etablissement != *sortie.parDefaut) etat.ligne_appel = ligne->etablissement;
    // Only an explicit "no" from the switchboard closes outgoing calls.
    etat.sorties_fermees = sortie.actifs == false;

    bool politique = false;
    for (const auto& cabinet : annuaire->cabinets) {
        if (!politique && cabinet.enregistrement) {
            etat.enregistrement_effectif = static_cast<std::uint8_t>(*cabinet.enregistrement);
            politique = true;
        }
        if (cabinet.organisation) etat.cabinet_par_organisation[*cabinet.organisation] = cabinet.cabinet;
        // A station listed under two offices ends with the last one's office and name, while for
        // the recording policy the first office wins.
        for (const auto& p : cabinet.postes) {
            etat.cabinet_par_poste[p.cible] = cabinet.cabinet;
            etat.libelle_par_poste[p.cible] = p.nom;
        }
    }

    // A running call named after a station takes the station's new name.
    for (auto& appel : etat.appels) {
        // Ended calls keep the name they had. For example, a running call to 204 shown as "Poste
        // Accueil" becomes "Poste Bureau" once 204 is named "Bureau"; a name without that prefix
        // is left alone.
        if (appel.fin || !appel.nomAnnuaire || !appel.numero || !appel.nom || !appel.nom->starts_with("Poste "))
            continue;
        if (auto l = etat.libelle_par_poste.find(*appel.numero); l != etat.libelle_par_poste.end())
            appel.nom = "Poste " + l->second;
    }
}

bool verifier_delai_ecoule(coeur::Coeur& coeur, std::uint64_t secondes) {
    const auto instant = coeur.horloge->instant_ms().value_or(0);
    std::lock_guard verrou(coeur.verrou);
    auto& dernier = coeur.etat.lien.dernier_controle_poste;
    // With 60 seconds asked and a check recorded at 10000 ms, 69999 ms gives 59 and is refused,
    // 70000 ms passes. An instant earlier than the recorded one also passes, so a clock set back
    // cannot block the check.
    if (dernier && instant >= *dernier && (instant - *dernier) / 1000 < secondes) return false;
    dernier = instant;
    return true;
}

}  // namespace quorlin::coeur::poste
