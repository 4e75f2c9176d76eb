#pragma once
// The page's commands of the personal space (end-to-end messaging): opening it, messages and
// search, synchronisation, conversation membership, call keys and the local wipe.

#include "cadre/aiguillage.hpp"

namespace quorlin::commandes::perso {

using cadre::aiguillage::Arguments;
using cadre::aiguillage::ContexteCommande;
using cadre::aiguillage::ResultatCommande;

ResultatCommande e2e_ouvrir(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande e2e_ouvrir_session(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande e2e_effacer_local(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande e2e_envoyer(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande e2e_historique(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande e2e_chercher(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande e2e_synchroniser_long(ContexteCommande& contexte, const Arguments& arguments);
// Every waiting pass of the long synchronisation is of one kind; a replaced one answers a pass
// that brought nothing, after which the page's loop starts its next pass.
extern const cadre::aiguillage::AttenteLongue ATTENTE_SYNCHRONISATION;
ResultatCommande e2e_synchroniser(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande e2e_creer(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande e2e_ajouter(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande e2e_retirer(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande e2e_completer_groupes(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande e2e_cle_appel(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande e2e_cle_appel_synchronisee(ContexteCommande& contexte, const Arguments& arguments);

}  // namespace quorlin::commandes::perso
