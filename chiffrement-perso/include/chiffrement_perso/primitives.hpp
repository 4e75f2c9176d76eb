#pragma once
// The few primitives the library needs beyond those of the MLS cipher suite: SHA-512, the check
// that an Ed25519 public key from outside is a usable point, and Argon2id.

#include <cstdint>

#include "chiffrement_perso/erreurs.hpp"
#include "mls/octets.hpp"

namespace quorlin::perso::primitives {

using mls::Octets;
using mls::Secret;
using mls::Vue;

Octets sha512(Vue donnees);

// True when the 32 bytes are the canonical encoding of a point of the Ed25519 curve whose order
// is not small: a key of order 1, 2, 4 or 8 would accept forged signatures over any text, and a
// non-canonical encoding would give one key two texts.
bool point_ed25519_acceptable(Vue cle);

// Argon2id, version 0x13, raw output. Refused parameters give an error (libargon2's wording).
commun::Resultat<Secret> argon2id(Vue mot_de_passe, Vue sel, Vue secret, Vue donnees_associees,
                          std::uint32_t memoire_kio, std::uint32_t passes,
                          std::uint32_t parallelisme, std::size_t longueur);

}  // namespace quorlin::perso::primitives
