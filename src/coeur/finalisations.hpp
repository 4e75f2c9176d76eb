#pragma once
// Recordings being finalised (encoded and stored once their call has ended): the only work the
// program's exit waits for beyond its own bound, since cut short the call's recording is lost.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace quorlin::coeur::finalisations {

struct Finalisations {
    std::mutex verrou;
    std::condition_variable fin;
    std::size_t en_cours = 0;
};

// Never destroyed: a finalisation may still end while the process does.
inline Finalisations& finalisations() {
    static auto* f = new Finalisations;
    return *f;
}

// Counts one finalisation for as long as it lives.
class CompteFinalisation {
public:
    CompteFinalisation() {
        std::lock_guard garde(finalisations().verrou);
        ++finalisations().en_cours;
    }
    CompteFinalisation(const CompteFinalisation&) = delete;
    CompteFinalisation& operator=(const CompteFinalisation&) = delete;
    ~CompteFinalisation() {
        std::lock_guard garde(finalisations().verrou);
        --finalisations().en_cours;
        finalisations().fin.notify_all();
    }
};

// Waits at most `duree` for every finalisation under way to end: true when none is left.
inline bool attendre_finalisations(std::chrono::milliseconds duree) {
    std::unique_lock verrou(finalisations().verrou);
    return finalisations().fin.wait_for(verrou, duree, [] { return finalisations().en_cours == 0; });
}

}  // namespace quorlin::coeur::finalisations
