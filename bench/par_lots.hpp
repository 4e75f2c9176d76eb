#pragma once
// Messages measured as they arrive: made in batches outside the timing (making one costs as much
// as opening it), then handed one by one, in order, to the measured step. A sender's ratchet moves
// on with every message and a receiver refuses one too far ahead, so they cannot be made all at
// once beforehand.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

namespace quorlin::bench {

// `produire()` makes the next message; `traiter(message)` is the measured step, false when it
// refused the message, which ends the measure with an error.
template <class Produire, class Traiter>
void mesurer_par_lots(benchmark::State& state, std::size_t lot, Produire produire, Traiter traiter) {
    std::vector<decltype(produire())> messages;
    std::size_t suivant = 0;
    for (auto _ : state) {
        if (suivant == messages.size()) {
            state.PauseTiming();
            messages.clear();
            suivant = 0;
            for (std::size_t i = 0; i < lot; ++i) messages.push_back(produire());
            state.ResumeTiming();
        }
        if (!traiter(messages[suivant++])) {
            state.SkipWithError("message refusé");
            break;
        }
    }
}

}  // namespace quorlin::bench
