#pragma once
// The program's start: logger, task runtime, the constant context (built on a thread with a large
// stack), the desktop, the declared main window, then the main loop, in which the set-up step
// runs first and every window, menu and page event is handled afterwards. The exit handling runs
// when the loop ends.

#include "cadre/configuration.hpp"
#include "commun/resultat.hpp"

#include <optional>
#include <string_view>

namespace quorlin::cadre::demarrage {

// Builds the application context on a thread with an 8 MiB stack and waits for it; none when
// the building failed.
std::optional<configuration::ContexteApplication> construire_contexte_sur_fil();

// What the user can do about a start-up failure, shown with it in its window: the credential
// store's failures ask for the desktop's keyring to be unlocked; anything else, to start again and
// look at the journal.
std::string_view conseil_echec_demarrage(std::string_view erreur);

// Runs the program; answers the process's exit code. Fatal errors end the process from inside.
int demarrer_application(int argc, char** argv);

}  // namespace quorlin::cadre::demarrage
