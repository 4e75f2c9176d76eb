// A settings change laid over the settings: `fusionner_json` with a change of N keys over N
// keys, half of them shared, as a hostile page can send it. The time per key should not grow
// with N.

#include "commun/json.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using quorlin::commun::json::Valeur;

Valeur cles(std::int64_t debut, std::int64_t n) {
    Valeur objet = Valeur::object();
    auto& membres = objet.get_ref<Valeur::object_t&>();
    for (std::int64_t i = debut; i < debut + n; ++i) membres.emplace_back("k" + std::to_string(i), i);
    return objet;
}

void fusionner(benchmark::State& state) {
    const auto n = state.range(0);
    const Valeur cible = cles(0, n);
    const Valeur ajout = cles(n / 2, n);
    for (auto _ : state) {
        state.PauseTiming();
        Valeur dans = cible;
        Valeur depuis = ajout;
        state.ResumeTiming();
        quorlin::commun::json::fusionner_json(dans, std::move(depuis));
        benchmark::DoNotOptimize(dans);
    }
    state.SetComplexityN(n);
}
BENCHMARK(fusionner)->RangeMultiplier(8)->Range(1 << 7, 1 << 17)->Complexity();

}  // namespace

BENCHMARK_MAIN();
