#pragma once
// A benchmark program's main that also prints, after the usual table, the ratio of each measure
// to its baseline in the same run (real times): what the benchmarks are read by, since absolute
// times change with the machine and its load; and the ratios a measure works out itself.
//   QR_BENCH_MAIN({{"instantane_complet/500", "nlohmann_nu/500"}, ...})

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quorlin::bench {

struct Ratio {
    std::string mesure;
    std::string reference;
};

// The console table as usual, keeping each run's real time per iteration by name (with
// repetitions, the aggregates by theirs: "x/64/repeats:5_median").
class Releve final : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> temps;
    // The same in CPU time (the process's, for a measure that asks for it).
    std::map<std::string, double> temps_cpu;
    // The ratios a measure works out itself (its counters named "ratio_..."), by "name counter".
    std::map<std::string, double> ratios_propres;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            temps[run.benchmark_name()] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            temps_cpu[run.benchmark_name()] = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            for (const auto& [nom, compteur] : run.counters)
                if (nom.starts_with("ratio_")) ratios_propres[run.benchmark_name() + " " + nom] = compteur.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// The ratios whose two measures ran; the others are left out.
inline void afficher_ratios(const Releve& releve, const std::vector<Ratio>& ratios) {
    for (const auto& [mesure, reference] : ratios) {
        const auto m = releve.temps.find(mesure), r = releve.temps.find(reference);
        if (m == releve.temps.end() || r == releve.temps.end() || r->second <= 0) continue;
        std::printf("ratio %s / %s : %.2f\n", mesure.c_str(), reference.c_str(), m->second / r->second);
    }
    for (const auto& [nom, valeur] : releve.ratios_propres) std::printf("ratio %s : %.2f\n", nom.c_str(), valeur);
}

inline int executer(int argc, char** argv, const std::vector<Ratio>& ratios) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Releve releve;
    benchmark::RunSpecifiedBenchmarks(&releve);
    benchmark::Shutdown();
    afficher_ratios(releve, ratios);
    return 0;
}

}  // namespace quorlin::bench

#define QR_BENCH_MAIN(...)                                         \
    int main(int argc, char** argv) {                              \
        return ::quorlin::bench::executer(argc, argv, __VA_ARGS__); \
    }
