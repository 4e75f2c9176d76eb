#pragma once
// Phone numbers as the station dials them.

#include <optional>
#include <string>
#include <string_view>

namespace quorlin::coeur::numero {

// The dialable characters of a text: white space trimmed at both ends, then, in order, every
// digit, "*" and "#", and a "+" only while nothing has been kept yet. None when what is kept is
// empty or only "+" signs.
std::optional<std::string> chiffres_composables(std::string_view texte);

}  // namespace quorlin::coeur::numero
