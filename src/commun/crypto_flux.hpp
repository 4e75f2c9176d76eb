#pragma once
// AES-256-GCM sealing of a plaintext too large to hold whole (commun/crypto.hpp holds the rest).

#include "commun/crypto.hpp"

#include <memory>
#include <span>

namespace quorlin::commun::crypto {

// The same sealing fed piece by piece, for a plaintext too large to hold whole: each piece's
// ciphertext comes out as it goes in, and the tag at the end; joined, they are exactly what
// sceller_aes_256_gcm gives for the whole plaintext.
class ScellementAesGcm {
public:
    // The key and nonce rules of sceller_aes_256_gcm.
    static Resultat<ScellementAesGcm> commencer(VueOctets cle, VueOctets nonce);
    ScellementAesGcm(ScellementAesGcm&&) noexcept;
    ScellementAesGcm& operator=(ScellementAesGcm&&) noexcept;
    ~ScellementAesGcm();

    // Writes the ciphertext of `clair` into `sortie`, which is as long.
    void chiffrer(VueOctets clair, std::span<std::uint8_t> sortie);
    // The 16-byte tag; nothing may be sealed after it.
    Octets finir();

private:
    struct Contexte;
    explicit ScellementAesGcm(std::unique_ptr<Contexte> contexte);
    std::unique_ptr<Contexte> contexte_;
};

}  // namespace quorlin::commun::crypto
