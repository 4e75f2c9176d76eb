#pragma once
// The cryptographic primitives of cipher suite 0x0001
// (MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519) over OpenSSL: SHA-256, HMAC, HKDF,
// AES-128-GCM, X25519, Ed25519 and the system's random source.

#include <cstddef>
#include <memory>

#include "mls/octets.hpp"

struct evp_pkey_st;

namespace quorlin::mls::primitives {

inline constexpr std::size_t NH = 32;                       // hash and KDF output
inline constexpr std::size_t NK = 16;                       // AEAD key
inline constexpr std::size_t NN = 12;                       // AEAD nonce
inline constexpr std::size_t NT = 16;                       // AEAD tag
inline constexpr std::size_t TAILLE_CLE_DH = 32;            // X25519 keys and shared secret
inline constexpr std::size_t TAILLE_GRAINE = 32;            // Ed25519 private seed
inline constexpr std::size_t TAILLE_CLE_VERIFICATION = 32;  // Ed25519 public key
inline constexpr std::size_t TAILLE_SIGNATURE = 64;         // Ed25519 signature

Octets hacher(Vue donnees);
Octets mac(Vue cle, Vue donnees);
Secret extraire(Vue sel, Vue materiau);
Secret etendre(Vue prk, Vue info, std::size_t longueur);

// AES-128-GCM: the ciphertext followed by its 16-byte tag.
Octets sceller(Vue cle, Vue nonce, Vue aad, Vue clair);
Resultat<Octets> ouvrir(Vue cle, Vue nonce, Vue aad, Vue chiffre);
// The same for a plaintext that is key material.
Resultat<Secret> ouvrir_secret(Vue cle, Vue nonce, Vue aad, Vue chiffre);

Octets aleatoire(std::size_t n);
Secret secret_aleatoire(std::size_t n);

struct Paire {
    Secret privee;
    Octets publique;
};

// X25519
Paire generer_dh();
Resultat<Octets> publique_dh(Vue privee);
// Refuses a peer key that yields the all-zero secret.
Resultat<Secret> echanger_dh(Vue privee, Vue publique);

// Ed25519, the private key being its 32-byte seed.
Paire generer_signature();
Resultat<Octets> publique_signature(Vue graine);
Resultat<Octets> signer(Vue graine, Vue message);
// An Ed25519 private key ready to sign: expanding the seed costs as much as the signature, so a
// member who signs often keeps one. Copies share the key, which OpenSSL wipes when the last goes.
class CleSignature {
public:
    // Refuses a seed of the wrong size.
    static Resultat<CleSignature> depuis_graine(Vue graine);
    Octets signer(Vue message) const;

private:
    std::shared_ptr<evp_pkey_st> cle_;
};
// Refuses a public key that `point_ed25519_acceptable` refuses.
Resultat<void> verifier(Vue publique, Vue message, Vue signature);
// True when the 32 bytes are the canonical encoding of a point of the Ed25519 curve whose order
// is not small: a key of order 1, 2, 4 or 8 would accept forged signatures over any text, and a
// non-canonical encoding would give one key two texts.
bool point_ed25519_acceptable(Vue cle);

}  // namespace quorlin::mls::primitives
