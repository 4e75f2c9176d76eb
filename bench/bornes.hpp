#pragma once
// How every bound of the benchmarks is judged, by the benchmark programs (ratios.hpp) and by the
// scripts (juger-borne): on the median of several rounds, each taking the measure and its
// reference one right after the other, so that both see the same load of the machine and one
// round disturbed by other work never makes the verdict. A round whose measure is missing or in
// error fails the bound: a bound is never passed for want of a figure.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace quorlin::bench {

// The rounds of a bound, unless QR_BENCH_TOURS asks for another number.
constexpr int TOURS_BORNE = 15;

inline int tours_borne() {
    const char* texte = std::getenv("QR_BENCH_TOURS");
    const int n = texte != nullptr ? std::atoi(texte) : 0;
    return n > 0 ? n : TOURS_BORNE;
}

// The median of `valeurs`, which holds at least one.
inline double mediane(std::vector<double> valeurs) {
    std::sort(valeurs.begin(), valeurs.end());
    const std::size_t n = valeurs.size();
    return n % 2 == 1 ? valeurs[n / 2] : (valeurs[n / 2 - 1] + valeurs[n / 2]) / 2;
}

struct Verdict {
    bool tenue = false;
    // The median, the lowest and the highest of the rounds, when every round has its value.
    std::optional<double> mediane, minimum, maximum;
};

// Each round's value (a ratio, a gap), or nothing where a measure of the round is missing or in
// error; the bound holds when every round has its value and their median is at most `limite`.
inline Verdict juger(const std::vector<std::optional<double>>& tours, double limite) {
    if (tours.empty() || std::any_of(tours.begin(), tours.end(), [](const auto& t) { return !t; })) return {};
    std::vector<double> valeurs;
    for (const auto& t : tours) valeurs.push_back(*t);
    const double m = mediane(valeurs);
    const auto [bas, haut] = std::minmax_element(valeurs.begin(), valeurs.end());
    return {m <= limite, m, *bas, *haut};
}

// One line for the verdict of `nom`: "borne <nom> : médiane de 15 tours 1.07 (de 1.04 à 1.12),
// dans la borne de 1.2", or what is missing.
inline void afficher_verdict(const std::string& nom, const Verdict& v, std::size_t tours, double limite,
                             const std::string& manque = {}) {
    if (!v.mediane) {
        std::printf("borne %s : %s, en échec sur la borne de %g\n", nom.c_str(),
                    manque.empty() ? "mesure absente ou en erreur" : manque.c_str(), limite);
        return;
    }
    std::printf("borne %s : médiane de %zu tours %.2f (de %.2f à %.2f), %s la borne de %g\n", nom.c_str(), tours,
                *v.mediane, *v.minimum, *v.maximum, v.tenue ? "dans" : "au-delà de", limite);
}

}  // namespace quorlin::bench
