// mls-vecteurs FILE…: checks the MLS library against files of the MLS working group's test
// vectors and prints, per file, how many cases passed, failed and were skipped. Exits non-zero
// when a case fails or a file cannot be read.

#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "mls/vecteurs.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage : mls-vecteurs FICHIER…\n";
        return 2;
    }
    bool echec = false;
    for (int i = 1; i < argc; ++i) {
        std::ifstream fichier(argv[i], std::ios::binary);
        std::string texte((std::istreambuf_iterator<char>(fichier)),
                          std::istreambuf_iterator<char>());
        nlohmann::json cas = nlohmann::json::parse(texte, nullptr, false);
        if (!fichier || cas.is_discarded()) {
            std::cout << fmt::format("{}: illisible\n", argv[i]);
            echec = true;
            continue;
        }
        auto bilan = quorlin::mls::vecteurs::verifier(cas);
        std::cout << fmt::format("{}: {} passed, {} failed, {} skipped\n", argv[i], bilan.reussis,
                                 bilan.echoues, bilan.ignores);
        for (const auto& note : bilan.notes) std::cout << "  " << note << '\n';
        echec = echec || bilan.echoues != 0;
    }
    return echec ? 1 : 0;
}
