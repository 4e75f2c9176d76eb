/*
 * Converts bytes to text and back through one shared encoder and one shared decoder for both
 * base64 alphabets, plus a separate pair for hexadecimal. The public functions choose the alphabet
 * and the padding; the standard decoder strips its padding first, so the shared one sees alphabet
 * characters alone. The reverse tables are built at compile time, and the functions keep no state
 * between calls.
 */
#include "commun/base64.hpp"

#include <array>

namespace quorlin::commun::base64 {

namespace {

constexpr std::string_view ALPHABET_STANDARD =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view ALPHABET_URL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view CHIFFRES_HEX = "0123456789abcdef";

// Lies outside the 6-bit values 0 to 63, so it cannot be mistaken for a decoded character.
constexpr std::uint8_t INVALIDE = 0xFF;

// Reverse table of an alphabet: the 6-bit value of each character, INVALIDE for the others.
constexpr std::array<std::uint8_t, 256> table_inverse(std::string_view alphabet) {
    std::array<std::uint8_t, 256> table{};
    table.fill(INVALIDE);
    // The cast matters where char is signed: a byte from 0x80 up would otherwise give a negative
    // index.
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr auto INVERSE_STANDARD = table_inverse(ALPHABET_STANDARD);
constexpr auto INVERSE_URL = table_inverse(ALPHABET_URL);

std::span<const std::uint8_t> en_octets(std::string_view texte) {
    return {reinterpret_cast<const std::uint8_t*>(texte.data()), texte.size()};
}

std::string encoder(std::span<const std::uint8_t> octets, std::string_view alphabet, bool remplir) {
    std::string sortie;
    // Rounds up to whole groups of three: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
    sortie.reserve((octets.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= octets.size(); i += 3) {
        const std::uint32_t bloc = (std::uint32_t{octets[i]} << 16) |
                                   (std::uint32_t{octets[i + 1]} << 8) | octets[i + 2];
        sortie += alphabet[(bloc >> 18) & 0x3F];
        sortie += alphabet[(bloc >> 12) & 0x3F];
        sortie += alphabet[(bloc >> 6) & 0x3F];
        sortie += alphabet[bloc & 0x3F];
    }
    const std::size_t reste = octets.size() - i;
    if (reste == 0) return sortie;
    // The missing bytes count as zero, which gives the zero trailing bits the decoder insists on.
    // "M" (77) yields the values 19 and 16, so "TQ", then "==" when padded.
    std::uint32_t bloc = std::uint32_t{octets[i]} << 16;
    if (reste == 2) bloc |= std::uint32_t{octets[i + 1]} << 8;
    sortie += alphabet[(bloc >> 18) & 0x3F];
    sortie += alphabet[(bloc >> 12) & 0x3F];
    if (reste == 2) sortie += alphabet[(bloc >> 6) & 0x3F];
    if (remplir) sortie.append(3 - reste, '=');
    return sortie;
}

// Decodes characters of one alphabet, no padding. A final group of 2 or 3 characters gives 1
// or 2 bytes; the bits it carries beyond them must be zero, so that no two texts decode to the
// same bytes.
Resultat<Octets> decoder_sans_remplissage(std::string_view texte,
                                          const std::array<std::uint8_t, 256>& inverse,
                                          const char* message) {
    // One character left over carries 6 bits, too few for a byte.
    if (texte.size() % 4 == 1) return erreur(message);
    Octets sortie;
    sortie.reserve(texte.size() / 4 * 3 + 2);
    std::uint32_t accumulateur = 0;
    int bits = 0;
    for (char c : texte) {
        const std::uint8_t valeur = inverse[static_cast<unsigned char>(c)];
        if (valeur == INVALIDE) return erreur(message);
        // The accumulator keeps just the bits not yet output. For "TWE" (19, 22, 4): 19, then 19 *
        // 64 + 22 = 1238, which outputs 1238 >> 4 = 77 and keeps 6; then 6 * 64 + 4 = 388, which
        // outputs 388 >> 2 = 97 and keeps 0. The result is "Ma".
        accumulateur = (accumulateur << 6) | valeur;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            sortie.push_back(static_cast<std::uint8_t>(accumulateur >> bits));
            accumulateur &= (1u << bits) - 1;
        }
    }
    // "TWF" would end with 389 & 3 = 1 left here and is refused, though its whole bytes are also
    // "Ma".
    if (accumulateur != 0) return erreur(message);
    return sortie;
}

int valeur_hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string encoder_base64(std::span<const std::uint8_t> octets) {
    return encoder(octets, ALPHABET_STANDARD, true);
}
std::string encoder_base64(std::string_view octets) { return encoder_base64(en_octets(octets)); }

Resultat<Octets> decoder_base64(std::string_view texte) {
    constexpr const char* MESSAGE = "base64 invalide";
    if (texte.size() % 4 != 0) return erreur(MESSAGE);
    // At most two "=", only at the very end; what precedes them must be free of "=", which the
    // alphabet check below enforces.
    std::size_t remplissage = 0;
    // With "A===" the loop stops after two, and the "=" left in "A=" fails the alphabet check.
    while (remplissage < 2 && remplissage < texte.size() &&
           texte[texte.size() - 1 - remplissage] == '=')
        ++remplissage;
    return decoder_sans_remplissage(texte.substr(0, texte.size() - remplissage), INVERSE_STANDARD,
                                    MESSAGE);
}

std::string encoder_base64_url(std::span<const std::uint8_t> octets) {
    return encoder(octets, ALPHABET_URL, false);
}
std::string encoder_base64_url(std::string_view octets) {
    return encoder_base64_url(en_octets(octets));
}

Resultat<Octets> decoder_base64_url(std::string_view texte) {
    return decoder_sans_remplissage(texte, INVERSE_URL, "base64 invalide");
}

std::string encoder_hex(std::span<const std::uint8_t> octets) {
    std::string sortie;
    sortie.reserve(octets.size() * 2);
    for (std::uint8_t o : octets) {
        sortie += CHIFFRES_HEX[o >> 4];
        sortie += CHIFFRES_HEX[o & 0x0F];
    }
    return sortie;
}
std::string encoder_hex(std::string_view octets) { return encoder_hex(en_octets(octets)); }

Resultat<Octets> decoder_hex(std::string_view texte) {
    constexpr const char* MESSAGE = "hexadécimal invalide";
    if (texte.size() % 2 != 0) return erreur(MESSAGE);
    Octets sortie;
    sortie.reserve(texte.size() / 2);
    for (std::size_t i = 0; i < texte.size(); i += 2) {
        const int haut = valeur_hex(texte[i]);
        // The even length checked above keeps i + 1 inside the text.
        const int bas = valeur_hex(texte[i + 1]);
        if (haut < 0 || bas < 0) return erreur(MESSAGE);
        // "4f" gives 4 << 4 | 15 = 79.
        sortie.push_back(static_cast<std::uint8_t>(haut << 4 | bas));
    }
    return sortie;
}

}  // namespace quorlin::commun::base64
