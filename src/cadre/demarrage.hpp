#pragma once
// The program's start: logger, task runtime, the constant context (built on a thread with a large
// stack), the desktop, the declared main window, then the main loop, in which the set-up step
// runs first and every window, menu and page event is handled afterwards. The exit handling runs
// when the loop ends.

#include "cadre/configuration.hpp"
#include "commun/resultat.hpp"

#include <optional>

namespace quorlin::cadre::demarrage {

// Builds the application context on a thread with an 8 MiB stack and waits for it; none when
// the building failed.
std::optional<configuration::ContexteApplication> construire_contexte_sur_fil();

// Runs the program; answers the process's exit code. Fatal errors end the process from inside.
int demarrer_application(int argc, char** argv);

}  // namespace quorlin::cadre::demarrage
