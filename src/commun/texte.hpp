#pragma once
// Characters of UTF-8 texts as the program's cleaning rules see them: Unicode white space,
// trimming, words, and cuts counted in characters rather than bytes.
//
// Texts reaching these helpers come from the strict JSON reader or from our own code and so are
// valid UTF-8; a stray invalid byte is still handled (as one character that is neither white
// space nor a control), never read past the end.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::commun::texte {

// The character starting at `position` (advanced past it); U+FFFD for an invalid byte.
char32_t lire_caractere(std::string_view texte, std::size_t& position);

// Whether the bytes are UTF-8 as RFC 3629 defines it: no overlong form, no surrogate, nothing
// past U+10FFFF, no sequence cut short.
bool utf8_valide(std::string_view texte);

// The Unicode White_Space property: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool est_espace(char32_t c);

// The control characters U+0000 to U+001F and U+007F to U+009F.
bool est_controle(char32_t c);
// Whether one of them is in the text.
bool contient_controle(std::string_view texte);

// The text without white space at either end.
std::string_view rogner(std::string_view texte);

// The words of the text: the runs between white space, in order, none empty.
std::vector<std::string_view> mots(std::string_view texte);

// The first `n` characters of the text (the whole text when it is shorter).
std::string_view premiers_caracteres(std::string_view texte, std::size_t n);

// What a message may quote of an outside text: its first `n` characters, followed by "…" when
// the text is longer, so that a refusal never carries back a whole hostile input.
std::string extrait(std::string_view texte, std::size_t n);

// How many characters of an outside text a message quotes.
inline constexpr std::size_t CITATION_MAX = 40;

// The dialable characters of a text: white space trimmed at both ends, then, in order, every
// digit, "*" and "#", and a "+" only while nothing has been kept yet. None when what is kept is
// empty or only "+" signs.
std::optional<std::string> chiffres_composables(std::string_view texte);

}  // namespace quorlin::commun::texte
