// Judges a bound for the scripts the way the benchmark programs judge theirs (bornes.hpp):
//   juger-borne NOM LIMITE TOURS < valeurs
// reads one value per round, one a line ("-" for a round whose measure is missing), prints the
// verdict and exits 1 when the bound fails: median beyond LIMITE, or fewer than TOURS values.

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "../bornes.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage : juger-borne NOM LIMITE TOURS < valeurs\n";
        return 2;
    }
    const double limite = std::strtod(argv[2], nullptr);
    const auto tours = static_cast<std::size_t>(std::strtoul(argv[3], nullptr, 10));
    std::vector<std::optional<double>> valeurs;
    for (std::string ligne; std::getline(std::cin, ligne);) {
        char* fin = nullptr;
        const double v = std::strtod(ligne.c_str(), &fin);
        valeurs.push_back(fin != ligne.c_str() && *fin == '\0' ? std::optional(v) : std::nullopt);
    }
    while (valeurs.size() < tours) valeurs.push_back(std::nullopt);
    const auto verdict = quorlin::bench::juger(valeurs, limite);
    quorlin::bench::afficher_verdict(argv[1], verdict, valeurs.size(), limite);
    return verdict.tenue ? 0 : 1;
}
