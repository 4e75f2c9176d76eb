#pragma once
// The tray icon and its menu, and the main window's events. The program lives in the
// notification area: closing the main window only hides it, and the menu's "Quitter" is the way
// out.

#include "commun/resultat.hpp"
#include "plateforme/bureau.hpp"

#include <string_view>

namespace quorlin::cadre::application {
class Application;
}

namespace quorlin::cadre::plateau {

// "afficher", the check item "npd" (marked when do-not-disturb is on), a separator, "quitter".
plateforme::bureau::DescriptionPlateau description_plateau(bool ne_pas_deranger);

// Builds the tray with its menu handler and registers the "npd" item with the application.
commun::Resultat<void> construire_plateau(application::Application& application,
                                          bool ne_pas_deranger);

// The menu's handler, on the main thread: "quitter" ends the application with code 0,
// "afficher" brings the main window forward, "npd" switches do-not-disturb; anything else does
// nothing.
void sur_menu_plateau(application::Application& application, std::string_view identifiant);

// The main window's handler: a close request is refused and the window hidden instead.
bool sur_evenement_fenetre_principale(application::Application& application,
                                      plateforme::bureau::EvenementFenetre evenement);

}  // namespace quorlin::cadre::plateau
