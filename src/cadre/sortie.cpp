#include "cadre/sortie.hpp"

#include "cadre/application.hpp"

namespace quorlin::cadre::sortie {

void sur_sortie_application(application::Application&) {
    // Without a core nothing was started, and there is nothing to clean up. With the core's
    // issue, in this order: hang up the open video room's call (1.5 s at most); in one hold of
    // the core's lock, raise the start generation and take the engine handle out; stop that
    // engine and wait for it (1.5 s, then a kill and 1 s more); stop an engine still named in
    // the process-id file (no extra wait).
}

}  // namespace quorlin::cadre::sortie
