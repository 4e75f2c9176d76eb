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

}  // namespace quorlin::commandes::messagerie
