/*
 * Walks UTF-8 text one character at a time and builds checking, trimming, splitting and cutting on
 * that single step. The loops hand a byte position to lire_caractere, which moves it on by at
 * least one byte even over malformed input, so they end on whatever they are given. Results
 * returned as string_view point into the caller's text and must not outlive it.
 */
#include "commun/texte.hpp"

namespace quorlin::commun::texte {

// Requires position < texte.size(), as the first byte is read unchecked. That byte gives the
// length and the top bits, and each following byte adds six: E2 82 AC gives 0x2, then 0x82, then
// U+20AC.
char32_t lire_caractere(std::string_view texte, std::size_t& position) {
    const auto octet = [&](std::size_t i) { return static_cast<unsigned char>(texte[i]); };
    const unsigned char premier = octet(position);
    std::size_t longueur = 0;
    char32_t c = 0;
    if (premier < 0x80) {
        ++position;
        return premier;
    } else if (premier >= 0xC2 && premier <= 0xDF) {
        longueur = 2;
        c = premier & 0x1F;
    } else if (premier >= 0xE0 && premier <= 0xEF) {
        longueur = 3;
        c = premier & 0x0F;
    } else if (premier >= 0xF0 && premier <= 0xF4) {
        longueur = 4;
        c = premier & 0x07;
    } else {
        // Lands here for a stray continuation byte, for C0 and C1, which could only start overlong
        // forms, and for F5 upwards, which would pass U+10FFFF.
        ++position;
        return U'\uFFFD';
    }
    if (position + longueur > texte.size()) {
        ++position;
        return U'\uFFFD';
    }
    for (std::size_t i = 1; i < longueur; ++i) {
        const unsigned char suite = octet(position + i);
        if ((suite & 0xC0) != 0x80) {
            // Skips the first byte only, so what follows is read afresh: E2 41 42 gives U+FFFD,
            // "A", "B".
            ++position;
            return U'\uFFFD';
        }
        c = (c << 6) | (suite & 0x3F);
    }
    // Smallest value that needs each length, indexed by length. E0 80 AF decodes to 0x2F, below
    // 0x800, and is refused as overlong.
    const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < minimum[longueur] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++position;
        return U'\uFFFD';
    }
    position += longueur;
    return c;
}

bool utf8_valide(std::string_view texte) {
    for (std::size_t position = 0; position < texte.size();) {
        const std::size_t avant = position;
        // An invalid byte reads as U+FFFD one byte long; the character itself takes three.
        if (lire_caractere(texte, position) == U'\uFFFD' && position - avant != 3) return false;
    }
    return true;
}

bool est_espace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool est_controle(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view rogner(std::string_view texte) {
    // These starting values mean that no character has been kept yet; a blank text leaves them so
    // and gives an empty view.
    std::size_t debut = texte.size();
    std::size_t fin = 0;
    for (std::size_t position = 0; position < texte.size();) {
        const std::size_t avant = position;
        if (!est_espace(lire_caractere(texte, position))) {
            if (debut == texte.size()) debut = avant;
            fin = position;
        }
    }
    return debut < fin ? texte.substr(debut, fin - debut) : std::string_view{};
}

std::vector<std::string_view> mots(std::string_view texte) {
    std::vector<std::string_view> resultat;
    std::size_t debut = 0;
    bool dans_mot = false;
    for (std::size_t position = 0; position < texte.size();) {
        const std::size_t avant = position;
        const bool espace = est_espace(lire_caractere(texte, position));
        if (espace && dans_mot) resultat.push_back(texte.substr(debut, avant - debut));
        if (!espace && !dans_mot) debut = avant;
        dans_mot = !espace;
    }
    // A word that runs to the end of the text has no white space after it to close it.
    if (dans_mot) resultat.push_back(texte.substr(debut));
    return resultat;
}

std::string_view premiers_caracteres(std::string_view texte, std::size_t n) {
    std::size_t position = 0;
    for (std::size_t compte = 0; compte < n && position < texte.size(); ++compte)
        lire_caractere(texte, position);
    return texte.substr(0, position);
}

bool contient_controle(std::string_view texte) {
    for (std::size_t position = 0; position < texte.size();)
        if (est_controle(lire_caractere(texte, position))) return true;
    return false;
}

std::string extrait(std::string_view texte, std::size_t n) {
    const std::string_view debut = premiers_caracteres(texte, n);
    // Sizes are in bytes: an equal size means the cut removed nothing, so no "…" is added.
    if (debut.size() == texte.size()) return std::string(texte);
    return std::string(debut) + "…";
}

std::optional<std::string> chiffres_composables(std::string_view texte) {
    std::string garde;
    // Going byte by byte is enough here, since the bytes of a multi-byte character are all 0x80 or
    // more and match none of these. "+33 (0)1" gives "+3301".
    for (char c : rogner(texte)) {
        if ((c >= '0' && c <= '9') || c == '*' || c == '#' || (c == '+' && garde.empty()))
            garde.push_back(c);
    }
    if (garde.find_first_not_of('+') == std::string::npos) return std::nullopt;
    return garde;
}

}  // namespace quorlin::commun::texte
