#pragma once
// A benchmark program's main that also prints, after the usual table, the ratio of each measure
// to its baseline in the same run (real times): what the benchmarks are read by, since absolute
// times change with the machine and its load.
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
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (!run.error_occurred)
                temps[run.benchmark_name()] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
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
