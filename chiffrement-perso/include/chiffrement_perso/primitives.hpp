#pragma once
// The few primitives the library needs beyond those of the MLS cipher suite: SHA-512 and
// Argon2id.

#include <cstdint>

#include "chiffrement_perso/erreurs.hpp"
#include "mls/octets.hpp"

namespace quorlin::perso::primitives {

using mls::Octets;
using mls::Secret;
using mls::Vue;

Octets sha512(Vue donnees);

// Argon2id, version 0x13, raw output. Refused parameters give an error (libargon2's wording).
commun::Resultat<Secret> argon2id(Vue mot_de_passe, Vue sel, Vue secret, Vue donnees_associees,
                          std::uint32_t memoire_kio, std::uint32_t passes,
                          std::uint32_t parallelisme, std::size_t longueur);

}  // namespace quorlin::perso::primitives
