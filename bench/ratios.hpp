#pragma once
// A benchmark program's main that also prints, after the usual table, the ratio of each measure
// to its baseline in the same run (real times): what the benchmarks are read by, since absolute
// times change with the machine and its load; and the ratios a measure works out itself. The
// bounds a program is held to are judged after, in CPU time, on rounds of their own (bornes.hpp):
// the program fails when one is exceeded, or when its measure is missing or in error.
//   QR_BENCH_MAIN({{"instantane_complet/500", "nlohmann_nu/500"}, ...})
//   return bench::executer(argc, argv, ratios, {{bench::Ratio::somme({"m/8"}, {"r/8", "verif"}), 1.2}});

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bornes.hpp"

namespace quorlin::bench {

// The time of `mesures` to that of `references`, each summed (most often one measure each).
struct Ratio {
    std::vector<std::string> mesures;
    std::vector<std::string> references;

    Ratio(std::string mesure, std::string reference) : mesures{std::move(mesure)}, references{std::move(reference)} {}
    static Ratio somme(std::vector<std::string> mesures, std::vector<std::string> references) {
        Ratio r({}, {});
        r.mesures = std::move(mesures);
        r.references = std::move(references);
        return r;
    }
    std::string nom() const {
        const auto somme = [](const std::vector<std::string>& noms) {
            std::string texte;
            for (const auto& n : noms) texte += (texte.empty() ? "" : " + ") + n;
            return noms.size() > 1 ? "(" + texte + ")" : texte;
        };
        return somme(mesures) + " / " + somme(references);
    }
};

// A ratio in CPU time that must not exceed `limite`.
struct Borne {
    Ratio ratio;
    double limite;
};

// Each run's times per iteration by name (with repetitions, the aggregates by theirs:
// "x/64/repeats:5_median"), and the names of the runs in error.
struct Temps {
    std::map<std::string, double> temps;
    // The same in CPU time (the process's, for a measure that asks for it).
    std::map<std::string, double> temps_cpu;
    // The ratios a measure works out itself (its counters named "ratio_..."), by "name counter".
    std::map<std::string, double> ratios_propres;
    std::set<std::string> erreurs;

    void garder(const std::vector<benchmark::BenchmarkReporter::Run>& runs) {
        for (const auto& run : runs) {
            if (run.error_occurred) {
                erreurs.insert(run.benchmark_name());
                continue;
            }
            temps[run.benchmark_name()] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            temps_cpu[run.benchmark_name()] = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            for (const auto& [nom, compteur] : run.counters)
                if (nom.starts_with("ratio_")) ratios_propres[run.benchmark_name() + " " + nom] = compteur.value;
        }
    }
    // The ratio in real or CPU time, or nothing when one of its measures is missing.
    std::optional<double> valeur(const Ratio& ratio, bool cpu) const {
        const auto& t = cpu ? temps_cpu : temps;
        const auto somme = [&](const std::vector<std::string>& noms) -> std::optional<double> {
            double total = 0;
            for (const auto& n : noms) {
                const auto trouve = t.find(n);
                if (trouve == t.end()) return std::nullopt;
                total += trouve->second;
            }
            return total;
        };
        const auto m = somme(ratio.mesures), r = somme(ratio.references);
        if (!m || !r || *r <= 0) return std::nullopt;
        return *m / *r;
    }
};

// The console table as usual, keeping the times.
class Releve final : public benchmark::ConsoleReporter, public Temps {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        garder(runs);
        ConsoleReporter::ReportRuns(runs);
    }
};

// The times of a bound's rounds, kept without printing.
class Enregistreur final : public benchmark::BenchmarkReporter, public Temps {
public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override { garder(runs); }
};

// The ratios whose two measures ran; the others are left out.
inline void afficher_ratios(const Temps& releve, const std::vector<Ratio>& ratios) {
    for (const auto& ratio : ratios)
        if (const auto v = releve.valeur(ratio, false)) std::printf("ratio %s : %.2f\n", ratio.nom().c_str(), *v);
    for (const auto& [nom, valeur] : releve.ratios_propres) std::printf("ratio %s : %.2f\n", nom.c_str(), valeur);
}

// The filter that runs exactly the benchmark `nom`.
inline std::string filtre_exact(const std::string& nom) {
    std::string filtre = "^";
    for (char c : nom) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) filtre += '\\';
        filtre += c;
    }
    return filtre + "$";
}

// The allocator keeps the memory the program frees, every block taken from its heap. A measure's
// setup is made anew at each run of it, and a round's runs are short: memory given back to the
// system when the last run ended would be faulted in again by the first iterations, inside the
// timing, at a cost that swells with the machine's load, so that a round would time the heap
// warming up rather than the work. Kept, what the table's runs mapped serves every later run: both
// sides of a round are timed on their steady work.
inline void garder_memoire() {
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

// The CPU time each measure of a round runs for, in place of the table's half second: a round of
// short measures sees one moment of the machine's load, which a round of half-second ones spread
// over seconds did not, so that a compiler starting on the other cores between a measure and its
// reference moved whole rounds.
constexpr double DUREE_TOUR = 0.05;

// Sets how long each following run lasts, as the command line's --benchmark_min_time does, and
// has the runs write no output file: the library opens the --benchmark_out file afresh at every
// run, emptying it, and it holds the table. `programme` is kept by the library as the program's
// name for as long as the program runs.
inline void fixer_duree_runs(char* programme, double secondes) {
    std::string duree = "--benchmark_min_time=" + std::to_string(secondes);
    std::string sans_fichier = "--benchmark_out=";
    char* arguments[] = {programme, duree.data(), sans_fichier.data(), nullptr};
    int n = 3;
    benchmark::Initialize(&n, arguments);
}

// Judges each bound on rounds of its own measures, the rounds of all bounds taken in turn so that
// a burst of other work on the machine falls on few rounds of each; prints a verdict per
// bound. A bound some of whose measures the table lacks (left out by the filter, or in error) is
// not measured again and fails. Returns 1 when a bound fails. `programme` is the program's name,
// its argv[0].
inline int juger_bornes(char* programme, const Temps& table, const std::vector<Borne>& bornes) {
    const int tours = tours_borne();
    fixer_duree_runs(programme, DUREE_TOUR);
    std::vector<std::string> manques(bornes.size());
    for (std::size_t i = 0; i < bornes.size(); ++i)
        for (const auto* noms : {&bornes[i].ratio.mesures, &bornes[i].ratio.references})
            for (const auto& n : *noms)
                if (manques[i].empty() && !table.temps_cpu.contains(n))
                    manques[i] = (table.erreurs.contains(n) ? "mesure en erreur : " : "mesure absente : ") + n;
    std::vector<std::vector<std::optional<double>>> valeurs(bornes.size());
    for (int tour = 0; tour < tours; ++tour)
        for (std::size_t i = 0; i < bornes.size(); ++i) {
            if (!manques[i].empty()) continue;
            // The measure first in one round, its reference first in the next: neither always
            // runs on caches the other warmed.
            const auto& [premiers, seconds] = tour % 2 == 0 ? std::pair(&bornes[i].ratio.mesures, &bornes[i].ratio.references)
                                                            : std::pair(&bornes[i].ratio.references, &bornes[i].ratio.mesures);
            Enregistreur enregistreur;
            for (const auto* noms : {premiers, seconds})
                for (const auto& nom : *noms) benchmark::RunSpecifiedBenchmarks(&enregistreur, filtre_exact(nom));
            valeurs[i].push_back(enregistreur.valeur(bornes[i].ratio, true));
            if (!valeurs[i].back()) manques[i] = "mesure absente ou en erreur au tour " + std::to_string(tour + 1);
        }
    int code = 0;
    for (std::size_t i = 0; i < bornes.size(); ++i) {
        const Verdict verdict = manques[i].empty() ? juger(valeurs[i], bornes[i].limite) : Verdict{};
        afficher_verdict(bornes[i].ratio.nom() + ", CPU", verdict, valeurs[i].size(), bornes[i].limite, manques[i]);
        if (!verdict.tenue) code = 1;
    }
    return code;
}

// Runs the benchmarks the command line asks for, prints the ratios, judges the bounds; returns the
// program's exit code. Listing the benchmarks judges nothing.
inline int executer(int argc, char** argv, const std::vector<Ratio>& ratios, const std::vector<Borne>& bornes = {}) {
    bool liste = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        liste = liste || a == "--benchmark_list_tests" || a == "--benchmark_list_tests=true" || a == "--benchmark_list_tests=1";
    }
    garder_memoire();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Releve releve;
    benchmark::RunSpecifiedBenchmarks(&releve);
    afficher_ratios(releve, ratios);
    const int code = liste ? 0 : juger_bornes(argv[0], releve, bornes);
    benchmark::Shutdown();
    return code;
}

}  // namespace quorlin::bench

#define QR_BENCH_MAIN(...)                                         \
    int main(int argc, char** argv) {                              \
        return ::quorlin::bench::executer(argc, argv, __VA_ARGS__); \
    }
