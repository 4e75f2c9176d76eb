#pragma once
// Strict reading of the JSON the library receives or restores: one value, white space around it
// allowed, nothing after it, and a key given twice in one object refused (a reader that kept
// either copy could be shown one value and act on the other).

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorlin::chiffrement_perso::lecture_json {

std::optional<nlohmann::json> lire_json_strict(std::string_view texte);

// Integer members read exactly: a JSON integer (not a fraction, not 1.0) within the range.
std::optional<std::int64_t> entier(const nlohmann::json& valeur, std::int64_t min, std::int64_t max);

}  // namespace quorlin::chiffrement_perso::lecture_json
