#pragma once
// What the program does when the application exits (the tray's "Quitter" or any other end of the
// main loop): it must not leave a video call open at the switchboard nor a SIP engine running
// without its owner, and it stops in order: the core's tasks are told to stop, the calls end with
// their history lines and their recordings handed over, and the tasks (the recording jobs among
// them) are waited for before the page bridge closes and the window host and the application go.
// Each step has a fixed bound so that closing never hangs.

#include <chrono>

namespace quorlin::cadre::application {
class Application;
}

namespace quorlin::cadre::sortie {

// How long the engine has to exit after "quit" before it is killed.
inline constexpr std::chrono::milliseconds ATTENTE_MOTEUR{1500};
// How long the core's tasks (a recording being encoded and stored among them) have to end.
inline constexpr std::chrono::milliseconds ATTENTE_TACHES{10000};

// On the main thread, after the main loop has ended. True when every task of the core has ended
// and the bridge is closed: the window host and the application may then go. False when a task
// outlived its bound: it may still reach them, so they must stay until the process ends.
bool sur_sortie_application(application::Application& application);

}  // namespace quorlin::cadre::sortie
