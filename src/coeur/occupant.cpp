/*
 * Ends a shared station's refused occupant session: the stored entry is erased, the state is
 * changed under the main lock, and the station link is woken and the state published once that
 * lock is released.
 */
#include "coeur/occupant.hpp"

#include "coeur/client_standard.hpp"
#include "coeur/etat_interface.hpp"
#include "coffre/comptes.hpp"

namespace quorlin::coeur::occupant {

bool terminer_session_occupant(coeur::Coeur& coeur) {
    if (!coeur.coffre) return false;
    const auto compte = coffre::comptes::lire_compte_standard(*coeur.coffre);
    if (!compte || !client_standard::prendre_refus_occupant(compte->utilisateur)) return false;
    // The token itself left the relay client's table with the refused reply.
    (void)coeur.coffre->effacer(coffre::coffre::entrees::OCCUPANT_POSTE);
    {
        std::lock_guard verrou(coeur.verrou);
        auto& occupant = coeur.etat.lien.occupant;
        // The occupant must exist to carry the end message, so it is created if absent and only
        // its person is emptied; oublier_donnees_poste drops it whole.
        if (!occupant) occupant.emplace();
        occupant->personne.reset();
        occupant->fin = std::string(FIN_SESSION);
        oublier_messages_poste(coeur.etat);
    }
    coeur.signal_lien_standard.reveiller();
    etat_interface::publier_etat(coeur);
    return true;
}

void oublier_messages_poste(coeur::EtatCoeur& etat) {
    auto& lien = etat.lien;
    lien.messages_poste.clear();
    lien.curseurs_messages.clear();
    lien.releves_appliques.clear();
    lien.fil_notifie.reset();
    ++lien.revision_messages_poste;
}

}  // namespace quorlin::coeur::occupant
