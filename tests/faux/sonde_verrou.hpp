#pragma once
// Whether another thread could take a lock right now: the probe of a test that checks the code
// under test does not hold a lock while it waits on something slow (the vault, the disk).

#include <future>
#include <mutex>

namespace quorlin::faux {

inline bool verrou_libre(std::mutex& verrou) {
    return std::async(std::launch::async, [&verrou] {
               if (!verrou.try_lock()) return false;
               verrou.unlock();
               return true;
           }).get();
}

}  // namespace quorlin::faux
