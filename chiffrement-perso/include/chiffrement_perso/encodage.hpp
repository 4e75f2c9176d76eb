#pragma once
// Every byte string the library writes as text (keys, signatures, proofs, secrets, the MLS
// storage, the scannable code) uses URL-safe base64 without padding, and only that.

#include <string>
#include <string_view>

#include "chiffrement_perso/erreurs.hpp"
#include "mls/octets.hpp"

namespace quorlin::perso::encodage {

using mls::Octets;
using mls::Vue;

// Alphabet "A-Z a-z 0-9 - _", no "=": 32 bytes give 43 characters, 64 give 86.
std::string encoder_base64_url(Vue octets);
std::string encoder_base64_url(std::string_view octets);

// Strict: "=", "+", "/", white space or any other foreign character, a length whose remainder
// modulo 4 is 1, and non-zero unused bits in the last character are refused, so each byte string
// has exactly one accepted text. Refusal: FormatInvalide "base64".
erreurs::ResultatPerso<Octets> decoder_base64_url(std::string_view texte);

}  // namespace quorlin::perso::encodage
