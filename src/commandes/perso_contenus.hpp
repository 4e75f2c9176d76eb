#pragma once
// The page's commands on what the personal space's messages carry and whom they come from: the
// safety codes and key changes of contacts, encrypted attachments, and the moderation of incoming
// messages with the proofs of a report.

#include "cadre/aiguillage.hpp"

namespace quorlin::commandes::perso_contenus {

using cadre::aiguillage::Arguments;
using cadre::aiguillage::ContexteCommande;
using cadre::aiguillage::ResultatCommande;

ResultatCommande e2e_code_securite(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande e2e_scanner_code(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande e2e_marquer_verifie(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande e2e_accepter_nouvelle_cle(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande e2e_annuler_remplacement(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande e2e_envoyer_piece(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande e2e_lire_piece(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande e2e_enregistrer_piece(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande e2e_moderer(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande e2e_image_sensible(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande e2e_preuves_signalement(ContexteCommande& contexte, const Arguments& arguments);

}  // namespace quorlin::commandes::perso_contenus
