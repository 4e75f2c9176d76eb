#pragma once
// JSON that carries keys: the client's record (its seeds and MLS storage) and the saved space
// that holds it with the keys of its history's parts. Every buffer such a value, its text and its
// reading use is wiped before it is given back, as the MLS library does for its own secrets, so
// that loading or saving leaves no key in freed memory. The values are nlohmann's, over a wiping
// allocator and string; the text is read by a reader of our own, since nlohmann's keeps a plain
// copy of every token it reads (for its error messages) and frees it unwiped.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mls/octets.hpp"

namespace quorlin::perso::json_secret {

template <class T>
using Allocateur = mls::octets::AllocateurEffacant<T>;
using Chaine = std::basic_string<char, std::char_traits<char>, Allocateur<char>>;
using Json = nlohmann::basic_json<std::map, std::vector, Chaine, bool, std::int64_t, std::uint64_t, double, Allocateur>;
using JsonOrdonne =
    nlohmann::basic_json<nlohmann::ordered_map, std::vector, Chaine, bool, std::int64_t, std::uint64_t, double, Allocateur>;

// The keys from the root to an object, "[]" for an array element.
using Chemin = std::vector<std::string>;

// One value, white space around it and nothing after it, nesting bounded as every outside JSON
// is (commun/json_profondeur.hpp); the values and refusals of nlohmann's reader. A key given twice
// in one object is refused, except in the objects at `dictionnaires` (maps, not records), which
// keep the later entry.
std::optional<Json> lire_strict(std::string_view texte, const std::vector<Chemin>& dictionnaires = {});
// The same, every object keeping the later of two entries, as nlohmann's reader does.
std::optional<Json> lire(std::string_view texte);

// The bytes as URL-safe base64 without padding, in a wiping string.
Chaine base64_url(mls::Vue octets);

}  // namespace quorlin::perso::json_secret
