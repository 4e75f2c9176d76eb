#pragma once
// Small helpers shared by the MLS tests.

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mls/octets.hpp"

namespace quorlin::mls::essais {

inline Octets hex(std::string_view texte) { return octets::depuis_hex(texte).valeur(); }

// One file of the working group's test vectors (its suite-1 cases, kept in the repository), parsed.
inline nlohmann::json vecteurs(std::string_view nom) {
    std::ifstream fichier(std::string(QR_SOURCES) + "/tests/vecteurs-mls/" + std::string(nom));
    return nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(fichier), {}));
}

}  // namespace quorlin::mls::essais
