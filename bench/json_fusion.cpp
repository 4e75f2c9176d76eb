// A settings change laid over the settings: `fusionner_json` with a change of N keys over N
// keys, half of them shared, as a hostile page can send it. The time per key should not grow
// with N. Beside it, the same change laid with nlohmann's own merge patch on its sorted-map JSON
// (which keeps no key order, so it is the floor of what a merge costs).

#include "commun/json.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

#include "ratios.hpp"

namespace {

using quorlin::commun::json::Valeur;

Valeur cles(std::int64_t debut, std::int64_t n) {
    Valeur objet = Valeur::object();
    auto& membres = objet.get_ref<Valeur::object_t&>();
    for (std::int64_t i = debut; i < debut + n; ++i) {
        // Built in two steps: GCC 12 reports a false overlap on "k" + std::to_string(i) at -O2.
        std::string cle = "k";
        cle += std::to_string(i);
        membres.emplace_back(std::move(cle), i);
    }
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

void merge_patch_nu(benchmark::State& state) {
    const auto n = state.range(0);
    const auto cible = nlohmann::json::parse(cles(0, n).dump());
    const auto ajout = nlohmann::json::parse(cles(n / 2, n).dump());
    for (auto _ : state) {
        state.PauseTiming();
        nlohmann::json dans = cible;
        state.ResumeTiming();
        dans.merge_patch(ajout);
        benchmark::DoNotOptimize(dans);
    }
}
BENCHMARK(merge_patch_nu)->RangeMultiplier(8)->Range(1 << 7, 1 << 17);

}  // namespace

QR_BENCH_MAIN({{"fusionner/128", "merge_patch_nu/128"},
               {"fusionner/512", "merge_patch_nu/512"},
               {"fusionner/4096", "merge_patch_nu/4096"},
               {"fusionner/32768", "merge_patch_nu/32768"},
               {"fusionner/131072", "merge_patch_nu/131072"}})
