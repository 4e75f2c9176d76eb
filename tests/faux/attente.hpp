#pragma once
// How long a test waits for something to happen: for a window, an engine, a socket, a line of a
// page's journal. One bound for the whole suite, far above what the slowest event takes on a
// loaded two-core machine with the sanitizers on, so that only a real fault reaches it. A test
// waits for the event itself, never for a fixed delay; a check that something does not happen
// keeps its own short delay.

#include <chrono>
#include <functional>
#include <thread>

namespace quorlin::essais {

inline constexpr std::chrono::seconds ATTENTE_MAX{120};

// Polls `condition` every `pas`; false when `duree` ran out first. A condition that costs a
// process or a round trip takes a longer `pas`, so as not to load the machine it waits on.
inline bool attendre_que(const std::function<bool()>& condition, std::chrono::milliseconds duree = ATTENTE_MAX,
                         std::chrono::milliseconds pas = std::chrono::milliseconds(10)) {
    const auto fin = std::chrono::steady_clock::now() + duree;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= fin) return false;
        std::this_thread::sleep_for(pas);
    }
    return true;
}

}  // namespace quorlin::essais
