#pragma once
// What the program does when the application exits (the tray's "Quitter" or any other end of the
// main loop): it must not leave a video call open at the switchboard nor a SIP engine running
// without its owner. Each step has a fixed bound so that closing never hangs.

namespace quorlin::cadre::application {
class Application;
}

namespace quorlin::cadre::sortie {

// On the main thread, after the main loop has ended.
void sur_sortie_application(application::Application& application);

}  // namespace quorlin::cadre::sortie
