#pragma once
// Byte strings written as text: standard base64 with padding, URL-safe base64 without padding
// (keys, signatures and proofs of the end-to-end library), and hexadecimal.
//
// Every decoder is strict, so each byte string has exactly one accepted text: no white space,
// no foreign character, no missing or extra padding, and unused trailing bits must be zero.
// Callers that need their own error map the failure; the text here is only a short word.

#include "commun/resultat.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::commun::base64 {

using Octets = std::vector<std::uint8_t>;

// Alphabet "A-Z a-z 0-9 + /", output padded with "=" to a multiple of 4 characters.
std::string encoder_base64(std::span<const std::uint8_t> octets);
std::string encoder_base64(std::string_view octets);
// Refuses a length that is not a multiple of 4, "=" anywhere but as the last one or two
// characters of the final group, and non-zero trailing bits.
Resultat<Octets> decoder_base64(std::string_view texte);

// Alphabet "A-Z a-z 0-9 - _", never padded: 32 bytes give 43 characters.
std::string encoder_base64_url(std::span<const std::uint8_t> octets);
std::string encoder_base64_url(std::string_view octets);
// Refuses "=", "+", "/", white space, a length whose remainder modulo 4 is 1, and non-zero
// trailing bits ("AA" is the byte 0x00, "AB" is refused). The empty text is the empty string.
Resultat<Octets> decoder_base64_url(std::string_view texte);

// Two lower-case digits per byte.
std::string encoder_hex(std::span<const std::uint8_t> octets);
std::string encoder_hex(std::string_view octets);
// Accepts upper- and lower-case digits; refuses an odd length and any other character
// (no "0x" prefix, no separators).
Resultat<Octets> decoder_hex(std::string_view texte);

}  // namespace quorlin::commun::base64
