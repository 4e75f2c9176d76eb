#pragma once
// Strict reading of the JSON the library receives or restores: one value, white space around it
// allowed, nothing after it, a key given twice in one object refused (a reader that kept
// either copy could be shown one value and act on the other), and nesting bounded as everywhere
// outside input is read (commun/json_profondeur.hpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "chiffrement_perso/json_secret.hpp"

namespace quorlin::perso::lecture_json {

// The paths (keys from the root, "[]" for an array element) of the objects that are maps rather
// than records: in those an entry given twice keeps the later one.
using Chemin = json_secret::Chemin;
std::optional<nlohmann::json> lire_json_strict(std::string_view texte,
                                               const std::vector<Chemin>& dictionnaires = {});

// Integer members read exactly: a JSON integer (not a fraction, not 1.0) within the range.
template <class J>
std::optional<std::int64_t> entier(const J& valeur, std::int64_t min, std::int64_t max) {
    if (valeur.is_number_unsigned()) {
        const auto v = valeur.template get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(max) || static_cast<std::int64_t>(v) < min) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (valeur.is_number_integer()) {
        const auto v = valeur.template get<std::int64_t>();
        if (v < min || v > max) return std::nullopt;
        return v;
    }
    return std::nullopt;
}

}  // namespace quorlin::perso::lecture_json
