/*
 * Declares fifteen page command handlers with one shared signature, which lets the command table
 * store their addresses side by side. A changed signature here must be matched by the table's
 * handler type.
 */
#pragma once
// The page's commands of device security: identity confirmation, the device key, the application
// lock code, the account-service session and its requests.

#include "cadre/aiguillage.hpp"

namespace quorlin::commandes::securite {

using cadre::aiguillage::Arguments;
using cadre::aiguillage::ContexteCommande;
using cadre::aiguillage::ResultatCommande;

// These two work through the native services alone, without the core.
ResultatCommande biometrie_etat(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande biometrie_confirmer(ContexteCommande& contexte, const Arguments& arguments);

// Signing is the only one of the four that reads page arguments: a required challenge and an
// optional reason.
ResultatCommande cle_appareil_creer(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande cle_appareil_etat(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande cle_appareil_signer(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande cle_appareil_effacer(ContexteCommande& contexte, const Arguments& arguments);

// The former code is optional when setting or removing, so a first code can be sent without one.
ResultatCommande code_app_definir(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande code_app_verifier(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande code_app_effacer(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande code_app_etat(ContexteCommande& contexte, const Arguments& arguments);

// All five need the core; the export also needs the native services.
ResultatCommande v2_session(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande v2_session_etat(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande v2_requete(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande v2_lire_piece(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande v2_telecharger_export(ContexteCommande& contexte, const Arguments& arguments);

}  // namespace quorlin::commandes::securite
