#pragma once
// The page's reports and requests about the switchboard messaging that the station link relies
// on: whether the messaging view is in the foreground, whether the window has focus, which thread
// is shown, and the requests to poll the messages or the video calls at once.

#include "cadre/aiguillage.hpp"
#include "coeur/coeur.hpp"

#include <optional>
#include <string>

namespace quorlin::commandes::messagerie {

using cadre::aiguillage::Arguments;
using cadre::aiguillage::ContexteCommande;
using cadre::aiguillage::ResultatCommande;

// A change of the foreground ends the polls' waits: the link polls the feed held open in the
// foreground, slowly otherwise.
void messagerie_premier_plan(coeur::coeur::Coeur& coeur, bool visible);
void fenetre_active(coeur::coeur::Coeur& coeur, bool active);
void fil_affiche(coeur::coeur::Coeur& coeur, std::optional<std::string> fil);
// Clears the notified thread and the thread to open, and publishes.
void oublier_fil_notifie(coeur::coeur::Coeur& coeur);

// ---- Page commands ----
ResultatCommande messagerie_premier_plan(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande fenetre_active(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande fil_affiche(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande oublier_fil_notifie(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande relire_messages(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande relire_visio(ContexteCommande& contexte, const Arguments& arguments);

// The messaging view: availability, the kept messages in their page form, the presence feed,
// the unread count, the last error and the revision. Copied under the lock, written after.
commun::json::Valeur vue_messagerie(coeur::coeur::Coeur& coeur);
ResultatCommande messagerie(ContexteCommande& contexte, const Arguments& arguments);

ResultatCommande envoyer_message(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande envoyer_vocal(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande envoyer_piece(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande marquer_messages_lus(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande prendre_message(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande reagir_message(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande modifier_message(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande supprimer_message(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande sms_patient(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande lire_piece(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande lire_vocal(ContexteCommande& contexte, const Arguments& arguments);
// Saves the attachment among the user's downloads; the full path of the new file.
ResultatCommande enregistrer_piece(ContexteCommande& contexte, const Arguments& arguments);
// Calls back the caller of a call message through the switchboard's call-back target.
ResultatCommande rappeler_patient(ContexteCommande& contexte, const Arguments& arguments);

}  // namespace quorlin::commandes::messagerie
