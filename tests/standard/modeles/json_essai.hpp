#pragma once
// A JSON text of the test read as the switchboard's records are read.

#include "commun/json.hpp"

#include <string_view>

namespace quorlin::postes::essai {

inline commun::json::Valeur analyser(std::string_view texte) { return commun::json::analyser(texte).valeur(); }

}  // namespace quorlin::postes::essai
