#pragma once
// Messages measured as they arrive: made in batches outside the timing (making one costs as much
// as opening it), then handed one by one, in order, to the measured step. A sender's ratchet moves
// on with every message and a receiver refuses one too far ahead, so they cannot be made all at
// once beforehand.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace quorlin::bench {

// `produire()` makes the next message; `traiter(message)` is the measured step, false when it
// refused the message, which ends the measure with an error; `apres(messages)`, outside the timing,
// is handed each batch once the measured step has read it.
template <class Produire, class Traiter, class Apres>
void mesurer_par_lots(benchmark::State& state, std::size_t lot, Produire produire, Traiter traiter, Apres apres) {
    std::vector<decltype(produire())> messages;
    std::size_t suivant = 0;
    // No more messages are made than the run reads: a message left unread would have the
    // receiver derive the keys it skipped at its next message, inside the measure.
    auto restants = static_cast<std::size_t>(state.max_iterations);
    for (auto _ : state) {
        if (suivant == messages.size()) {
            state.PauseTiming();
            apres(messages);
            messages.clear();
            suivant = 0;
            for (std::size_t i = 0; i < std::min(lot, restants); ++i) messages.push_back(produire());
            restants -= messages.size();
            state.ResumeTiming();
        }
        if (!traiter(messages[suivant++])) {
            state.SkipWithError("message refusé");
            break;
        }
    }
    messages.resize(suivant);
    apres(messages);
}

template <class Produire, class Traiter>
void mesurer_par_lots(benchmark::State& state, std::size_t lot, Produire produire, Traiter traiter) {
    mesurer_par_lots(state, lot, produire, traiter, [](const auto&) {});
}

}  // namespace quorlin::bench
