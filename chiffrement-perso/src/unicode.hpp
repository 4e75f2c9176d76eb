#pragma once
// The few Unicode services the library needs (ICU underneath): code points of a UTF-8 text,
// White_Space, letters and digits, lower case and canonical decomposition.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::perso::unicode {

// The code points of a UTF-8 text; an ill-formed sequence reads as U+FFFD.
std::vector<char32_t> points(std::string_view texte);
// Whether the bytes are well-formed UTF-8 (no overlong form, no surrogate, nothing cut short).
bool bien_forme(std::string_view texte);
std::string en_utf8(const std::vector<char32_t>& points);
void ajouter_utf8(std::string& texte, char32_t point);

bool est_espace(char32_t point);               // Unicode White_Space
bool est_lettre_ou_chiffre(char32_t point);    // Alphabetic, or numeric (Nd, Nl, No)

std::string minuscules(std::string_view texte);     // full lower-case mappings, no locale
std::string decomposer_nfd(std::string_view texte);  // canonical decomposition, ordered marks

// The code point that ends just before byte `position`, or starts at it; none at the text's ends.
std::optional<char32_t> point_avant(std::string_view texte, std::size_t position);
std::optional<char32_t> point_a(std::string_view texte, std::size_t position);

}  // namespace quorlin::perso::unicode
