/*
 * Runs the periodic re-reading and re-sending as a plain sequence of calls on the core, repeated
 * until the core's tasks are told to stop.
 */
#include "cadre/rafraichissement.hpp"

#include "coeur/confort.hpp"
#include "standard/annuaire_standard.hpp"
#include "standard/occupant.hpp"
#include "standard/presence.hpp"
#include "velmorand/clients.hpp"
#include "velmorand/poste.hpp"

namespace quorlin::cadre::rafraichissement {

void passe_rafraichissement(const std::shared_ptr<coeur::coeur::Coeur>& coeur) {
    (void)standard::occupant::relire_occupants(coeur);
    velmorand::poste::actualiser_etat_poste(coeur);
    (void)standard::annuaire_standard::relire_annuaire(coeur);
    velmorand::clients::actualiser_membres_identification(*coeur);
    standard::presence::resynchroniser_presence(*coeur, true);
    coeur::confort::synchroniser_confort(*coeur, true);
}

void boucle_rafraichissement(std::shared_ptr<coeur::coeur::Coeur> coeur) {
    // The wait starts after the pass, so a pass of 40 s puts the next start 15 min 40 s after its
    // own.
    do passe_rafraichissement(coeur);
    while (!coeur->taches.attendre_arret(RYTHME_RAFRAICHISSEMENT));
}

}  // namespace quorlin::cadre::rafraichissement
