/*
 * Converts bytes to base64url text without padding, and back. Both directions rest on one
 * alphabet: the encoder indexes it directly, the decoder goes through a reverse table built from
 * it at compile time. The decoder accepts only the exact text the encoder would produce for the
 * same bytes, and answers FormatInvalide for anything else.
 */
#include "chiffrement_perso/encodage.hpp"

#include <array>
#include <cstdint>

namespace quorlin::perso::encodage {

namespace {

constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Characters outside the alphabet stay at -1, '=' included, so padded text is refused.
constexpr std::array<std::int8_t, 256> table_inverse() {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (std::size_t i = 0; i < ALPHABET.size(); ++i)
        table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr auto INVERSE = table_inverse();

}  // namespace

std::string encoder_base64_url(Vue octets) {
    std::string texte;
    // Exact length without padding: 1, 2 or 3 bytes give 2, 3 or 4 characters.
    texte.reserve((octets.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= octets.size(); i += 3) {
        std::uint32_t n = (octets[i] << 16) | (octets[i + 1] << 8) | octets[i + 2];
        texte += ALPHABET[(n >> 18) & 63];
        texte += ALPHABET[(n >> 12) & 63];
        texte += ALPHABET[(n >> 6) & 63];
        texte += ALPHABET[n & 63];
    }
    const std::size_t reste = octets.size() - i;
    if (reste == 1) {
        std::uint32_t n = octets[i] << 16;
        texte += ALPHABET[(n >> 18) & 63];
        texte += ALPHABET[(n >> 12) & 63];
    } else if (reste == 2) {
        std::uint32_t n = (octets[i] << 16) | (octets[i + 1] << 8);
        texte += ALPHABET[(n >> 18) & 63];
        texte += ALPHABET[(n >> 12) & 63];
        texte += ALPHABET[(n >> 6) & 63];
    }
    return texte;
}

std::string encoder_base64_url(std::string_view octets) { return encoder_base64_url(mls::octets::vue(octets)); }

erreurs::ResultatPerso<Octets> decoder_base64_url(std::string_view texte) {
    const auto refus = [] { return erreur(erreurs::FormatInvalide{"base64"}); };
    // A lone last character holds 6 bits, too few for a byte.
    if (texte.size() % 4 == 1) return refus();
    Octets octets;
    octets.reserve(texte.size() * 3 / 4);
    std::uint32_t accumulateur = 0;
    int bits = 0;
    for (char c : texte) {
        // A plain char may be negative; the cast keeps the index within 0 to 255.
        const std::int8_t valeur = INVERSE[static_cast<unsigned char>(c)];
        if (valeur < 0) return refus();
        accumulateur = (accumulateur << 6) | static_cast<std::uint32_t>(valeur);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            octets.push_back(static_cast<std::uint8_t>(accumulateur >> bits));
            // Drops the bits already written: "QQ" gives 1040, writes 65 and leaves 0, while "QR"
            // leaves 1 and is refused below.
            accumulateur &= (1u << bits) - 1;
        }
    }
    // The bits left over carry no data; they must be zero so that no second text decodes to the
    // same bytes.
    if (accumulateur != 0) return refus();
    return octets;
}

}  // namespace quorlin::perso::encodage
