/*
 * Helpers for byte strings: wiping, comparison of secrets and conversion to and from hexadecimal.
 */
#include "mls/octets.hpp"

#include <openssl/crypto.h>

#include <charconv>

namespace quorlin::mls::octets {

void effacer(void* p, std::size_t n) noexcept {
    // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
    // away.
    if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

bool Secret::operator==(const Secret& autre) const noexcept { return egaux(vue(), autre.vue()); }

bool egaux(Vue a, Vue b) noexcept {
    if (a.size() != b.size()) return false;
    // The comparison time does not depend on where the bytes differ; only a length mismatch
    // returns early.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hex(Vue octets) {
    static constexpr char CHIFFRES[] = "0123456789abcdef";
    std::string texte;
    texte.reserve(octets.size() * 2);
    for (std::uint8_t o : octets) {
        texte.push_back(CHIFFRES[o >> 4]);
        texte.push_back(CHIFFRES[o & 0x0f]);
    }
    return texte;
}

Resultat<Octets> depuis_hex(std::string_view texte) {
    if (texte.size() % 2 != 0) return erreur("hexadécimal de longueur impaire");
    Octets octets(texte.size() / 2);
    for (std::size_t i = 0; i < octets.size(); ++i) {
        const char* debut = texte.data() + 2 * i;
        auto [fin, probleme] = std::from_chars(debut, debut + 2, octets[i], 16);
        // Both digits must be consumed: "4g" parses as 4 but stops after one character, so it is
        // refused.
        if (probleme != std::errc{} || fin != debut + 2)
            return erreur("caractère hexadécimal invalide");
    }
    return octets;
}

}  // namespace quorlin::mls::octets
