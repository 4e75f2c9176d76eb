#pragma once
// The device key on a PKCS#11 token, through p11-kit: an EC P-256 key pair generated on the token
// (private half sensitive and never extractable), found again by its label, used to sign a
// SHA-256 digest, destroyed. Each operation loads the modules, opens its own session, logs in
// with the token's user PIN, and closes everything again.

#include "commun/crypto.hpp"
#include "commun/resultat.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quorlin::natif::jeton_pkcs11 {

using commun::crypto::Octets;
using commun::crypto::VueOctets;

struct SourceJeton {
    std::optional<std::string> module;  // none: the modules registered with p11-kit
    std::string etiquette;              // the token's label
    std::string pin;                    // its user PIN
    std::string etiquette_cle;          // the key's label on it
};

// Whether the token is there and the PIN opens it.
bool jeton_present(const SourceJeton& source);

// The uncompressed public point (65 bytes, 04 X Y) of a new key pair, replacing any key of that
// label; an error when the token is absent or refuses.
commun::Resultat<Octets> generer_cle(const SourceJeton& source);

// The key's public point; none when the token holds no key of that label (or is absent).
commun::Resultat<std::optional<Octets>> lire_point_public(const SourceJeton& source);

// r‖s (64 bytes) over the 32-byte digest.
commun::Resultat<Octets> signer_condensat(const SourceJeton& source, VueOctets condensat);

// Destroys every object of that label; true when there was one.
commun::Resultat<bool> detruire_cle(const SourceJeton& source);

}  // namespace quorlin::natif::jeton_pkcs11
