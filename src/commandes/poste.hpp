#pragma once
// The page's commands of the station's switchboard link: pairing from a code, the station's
// lines, the office's presence and the user's status.

#include "cadre/aiguillage.hpp"

namespace quorlin::commandes::poste {

using cadre::aiguillage::Arguments;
using cadre::aiguillage::ContexteCommande;
using cadre::aiguillage::ResultatCommande;

ResultatCommande appairer_poste(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande lignes_poste(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande basculer_ligne_poste(ContexteCommande& contexte, const Arguments& arguments);
// The office service: pairing from an address and a code, and a note on a call.
ResultatCommande appairer(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande envoyer_note(ContexteCommande& contexte, const Arguments& arguments);

// The office's presence and the user's own status.
ResultatCommande relire_presence(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande regler_statut(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande regler_presence(ContexteCommande& contexte, const Arguments& arguments);

// A shared station's occupants.
ResultatCommande occupants(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande identifier_occupant(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande changer_occupant(ContexteCommande& contexte, const Arguments& arguments);

// The guarded switchboard requests, the caller commands, conference and parking.
ResultatCommande api_poste(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande fiche_appelant(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande client_appelant(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande repondre_client(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande conference_ajouter(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande conference_annuler(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande parquer(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande parcage(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande reprendre_place(ContexteCommande& contexte, const Arguments& arguments);

}  // namespace quorlin::commandes::poste
