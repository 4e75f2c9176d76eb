#pragma once
// The page's commands that hand the account's master key on: linking a new device (its waiting
// side, and the listing, admission and refusal on a device that holds the key), and the backup
// with its recovery code. Every one that can put the master key in other hands waits for the
// user's identity confirmation first, and is refused where none can be asked.

#include "cadre/aiguillage.hpp"

namespace quorlin::commandes::perso_liaison {

using cadre::aiguillage::Arguments;
using cadre::aiguillage::ContexteCommande;
using cadre::aiguillage::ResultatCommande;

ResultatCommande e2e_attente_ajout(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande e2e_demandes_ajout(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande e2e_autoriser_appareil(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande e2e_refuser_appareil(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande e2e_nouveau_code(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande e2e_sauvegarder(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande e2e_restaurer(ContexteCommande& contexte, const Arguments& arguments);

// The QR pictures of the texts carried between two screens (the linking text, a contact's
// verification text): drawn for the other screen to scan, and read from a picture the user picks.
// The text read goes to the command that checks it, as a typed or pasted text would.
ResultatCommande dessiner_qr(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande lire_qr_image(ContexteCommande& contexte, const Arguments& arguments);

}  // namespace quorlin::commandes::perso_liaison
