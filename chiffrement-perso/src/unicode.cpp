/*
 * Wraps ICU's UTF-8 macros, property lookups and string transforms behind standard C++ types.
 * Decoding a whole text goes through one loop, `parcourir`, whose callback decides what an
 * ill-formed sequence means: `points` replaces it and goes on, `bien_forme` stops there.
 * Lower-casing and decomposition instead convert to ICU's UTF-16 string and back. The functions
 * share no state.
 */
#include "unicode.hpp"

#include <stdexcept>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace quorlin::perso::unicode {

namespace {

// Reads the text's code points in order, each given to `f` (negative for an ill-formed sequence)
// until `f` answers false; false when it stopped early.
template <class F>
bool parcourir(std::string_view texte, F&& f) {
    const auto* octets = reinterpret_cast<const std::uint8_t*>(texte.data());
    const auto longueur = static_cast<std::int32_t>(texte.size());
    std::int32_t i = 0;
    while (i < longueur) {
        UChar32 c;
        // Moves `i` on by at least one byte even over an ill-formed sequence, so the loop ends;
        // `longueur` keeps a sequence cut short from being read past the view's end.
        U8_NEXT(octets, i, longueur, c);
        if (!f(c)) return false;
    }
    return true;
}

}  // namespace

std::vector<char32_t> points(std::string_view texte) {
    std::vector<char32_t> sortie;
    // A code point takes at least one byte, so the byte count is an upper bound: "é" reserves two
    // places and fills one.
    sortie.reserve(texte.size());
    parcourir(texte, [&](UChar32 c) {
        sortie.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
        return true;
    });
    return sortie;
}

bool bien_forme(std::string_view texte) {
    return parcourir(texte, [](UChar32 c) { return c >= 0; });
}

void ajouter_utf8(std::string& texte, char32_t point) {
    std::uint8_t tampon[U8_MAX_LENGTH];
    std::int32_t n = 0;
    UBool erreur = false;
    // The buffer holds the longest encoding, so an error here means a surrogate or a value above
    // U+10FFFF. U+20AC writes E2 82 AC and leaves `n` at 3.
    U8_APPEND(tampon, n, U8_MAX_LENGTH, static_cast<UChar32>(point), erreur);
    if (erreur) throw std::logic_error("point de code hors Unicode");
    texte.append(reinterpret_cast<const char*>(tampon), static_cast<std::size_t>(n));
}

std::string en_utf8(const std::vector<char32_t>& points) {
    std::string texte;
    texte.reserve(points.size());
    for (char32_t p : points) ajouter_utf8(texte, p);
    return texte;
}

bool est_espace(char32_t point) {
    return u_hasBinaryProperty(static_cast<UChar32>(point), UCHAR_WHITE_SPACE);
}

bool est_lettre_ou_chiffre(char32_t point) {
    const auto c = static_cast<UChar32>(point);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(c);
    // Catches numbers that are not Alphabetic, such as "7" or "½".
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string minuscules(std::string_view texte) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(texte.data(),
                                                                         static_cast<std::int32_t>(texte.size())));
    // The root locale keeps language rules out: "I" gives "i" even on a Turkish system.
    u.toLower(icu::Locale::getRoot());
    std::string sortie;
    u.toUTF8String(sortie);
    return sortie;
}

std::string decomposer_nfd(std::string_view texte) {
    UErrorCode code = U_ZERO_ERROR;
    // ICU owns this shared instance; it must not be deleted.
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(code);
    if (U_FAILURE(code)) throw std::runtime_error("ICU : NFD indisponible");
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(texte.data(),
                                                                         static_cast<std::int32_t>(texte.size())));
    icu::UnicodeString d = nfd->normalize(u, code);
    if (U_FAILURE(code)) throw std::runtime_error("ICU : décomposition");
    std::string sortie;
    d.toUTF8String(sortie);
    return sortie;
}

std::optional<char32_t> point_avant(std::string_view texte, std::size_t position) {
    if (position == 0) return std::nullopt;
    const auto* octets = reinterpret_cast<const std::uint8_t*>(texte.data());
    auto i = static_cast<std::int32_t>(position);
    UChar32 c;
    // Reads backwards from `position`, which must not exceed the text's size. In "aé", 3 gives
    // "é", while 2 falls inside it and gives U+FFFD.
    U8_PREV(octets, 0, i, c);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::optional<char32_t> point_a(std::string_view texte, std::size_t position) {
    if (position >= texte.size()) return std::nullopt;
    const auto* octets = reinterpret_cast<const std::uint8_t*>(texte.data());
    auto i = static_cast<std::int32_t>(position);
    UChar32 c;
    U8_NEXT(octets, i, static_cast<std::int32_t>(texte.size()), c);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

}  // namespace quorlin::perso::unicode
