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

// The opening of such a sealed form fed piece by piece: the plaintext of each piece comes out as
// it goes in, and only `verifier`, given the tag at the end, tells whether the whole was genuine;
// nothing that came out may be trusted or kept before it answers true.
class OuvertureAesGcm {
public:
    static Resultat<OuvertureAesGcm> commencer(VueOctets cle, VueOctets nonce);
    OuvertureAesGcm(OuvertureAesGcm&&) noexcept;
    OuvertureAesGcm& operator=(OuvertureAesGcm&&) noexcept;
    ~OuvertureAesGcm();

    // Writes the plaintext of `chiffre` into `sortie`, which is as long.
    void dechiffrer(VueOctets chiffre, std::span<std::uint8_t> sortie);
    // True when the 16-byte tag matches everything fed; nothing may be fed after it.
    bool verifier(VueOctets etiquette);

private:
    struct Contexte;
    explicit OuvertureAesGcm(std::unique_ptr<Contexte> contexte);
    std::unique_ptr<Contexte> contexte_;
};

// The plaintext of `chiffre`, the bytes found at `position` of a GCM ciphertext sealed under
// `cle` and `nonce`, read again without its tag: only for a ciphertext whose tag was checked
// before (its counter-mode stream is recomputed from that position, up to 64 GiB in).
Resultat<void> dechiffrer_tranche_aes_256_gcm(VueOctets cle, VueOctets nonce, std::uint64_t position,
                                               VueOctets chiffre, std::span<std::uint8_t> sortie);

}  // namespace quorlin::commun::crypto
