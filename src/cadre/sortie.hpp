#pragma once
// What the program does when the application exits (the tray's "Quitter" or any other end of the
// main loop): it must not leave a video call open at the switchboard nor a SIP engine running
// without its owner, and it stops in order: the core's tasks are told to stop and every network
// wait of the process is cut, the calls end with their history lines and their recordings handed
// over, and the tasks (the recording jobs among them) are waited for before the page bridge closes
// and the window host and the application go. Each step has a fixed bound so that closing never
// hangs; the windows are gone before it starts (the window host hides them when its loop ends).

#include <chrono>

namespace quorlin::cadre::application {
class Application;
}

namespace quorlin::cadre::sortie {

// How long the engine has to exit after "quit" before it is killed.
inline constexpr std::chrono::milliseconds ATTENTE_MOTEUR{1500};
// The whole clean-up's bound, counted from its start: the video hang-up (1.5 s), the engine's
// stop (2.5 s) and the orphans' (1.5 s). Network waits are cut at once, so the core's tasks end
// within it.
inline constexpr std::chrono::milliseconds BORNE_SORTIE{5500};
// A recording being finalised (encoded and stored) is the only work that may hold the exit past
// that bound, by this much at most: cut short, the call's recording would be lost.
inline constexpr std::chrono::milliseconds ATTENTE_ENREGISTREMENT{10000};

// On the main thread, after the main loop has ended. True when every task of the core has ended
// and the bridge is closed: the window host and the application may then go. False when a task
// outlived its bound: it may still reach them, so they must stay until the process ends.
bool sur_sortie_application(application::Application& application);

}  // namespace quorlin::cadre::sortie
