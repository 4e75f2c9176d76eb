#pragma once
// The cryptographic primitives the program shares, on OpenSSL's EVP interface: AES-256-GCM,
// SHA-256 and SHA-512, HMAC-SHA-256, HKDF-SHA256, Ed25519, the system's secure random source,
// constant-time comparison and wiping.
//
// Error texts name the operation and never carry key material or the data that failed.

#include "commun/resultat.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::commun::crypto {

using Octets = std::vector<std::uint8_t>;
using VueOctets = std::span<const std::uint8_t>;

// The bytes of a text as they stand (UTF-8 for our texts), for hashing or keying a text.
VueOctets octets_de(std::string_view texte);

// ---- Wiping and comparison -------------------------------------------------------------------

// Overwrites the bytes with zeros in a way the compiler cannot leave out.
void effacer(std::span<std::uint8_t> octets);
// Wipes the whole buffer of a text (a password), then empties it.
void effacer(std::string& texte);

// Equal length and equal bytes, in a time that depends on the length only. The length itself is
// not treated as secret.
bool egaux_temps_constant(VueOctets a, VueOctets b);

// Bytes that are wiped when they go: on destruction, on assignment over them and by vider().
// The buffer never grows, so no copy of the secret is left behind by a reallocation.
class OctetsSecrets {
public:
    OctetsSecrets() = default;
    explicit OctetsSecrets(std::size_t taille) : octets_(taille) {}
    explicit OctetsSecrets(VueOctets octets) : octets_(octets.begin(), octets.end()) {}
    // Takes the buffer itself: no unwiped copy stays behind.
    explicit OctetsSecrets(Octets&& octets) noexcept : octets_(std::move(octets)) {}
    OctetsSecrets(const OctetsSecrets& autre) : octets_(autre.octets_) {}
    OctetsSecrets(OctetsSecrets&& autre) noexcept : octets_(std::move(autre.octets_)) {
        autre.octets_.clear();
    }
    OctetsSecrets& operator=(const OctetsSecrets& autre);
    OctetsSecrets& operator=(OctetsSecrets&& autre) noexcept;
    ~OctetsSecrets() { vider(); }

    void vider() noexcept;

    std::uint8_t* data() { return octets_.data(); }
    const std::uint8_t* data() const { return octets_.data(); }
    std::size_t size() const { return octets_.size(); }
    bool empty() const { return octets_.empty(); }
    std::uint8_t& operator[](std::size_t i) { return octets_[i]; }
    std::uint8_t operator[](std::size_t i) const { return octets_[i]; }
    auto begin() const { return octets_.begin(); }
    auto end() const { return octets_.end(); }

    VueOctets vue() const { return octets_; }
    operator VueOctets() const { return octets_; }
    std::span<std::uint8_t> modifiable() { return octets_; }

private:
    Octets octets_;
};

// ---- Secure random source --------------------------------------------------------------------

// Fills `octets` from the system's secure random source. A broken random source is fatal: the
// process writes its line to standard error and ends, rather than make weak keys or nonces.
void remplir_aleatoire(std::span<std::uint8_t> octets);
Octets octets_aleatoires(std::size_t taille);
OctetsSecrets secret_aleatoire(std::size_t taille);

// ---- Hashes and MACs -------------------------------------------------------------------------

inline constexpr std::size_t TAILLE_SHA256 = 32;
inline constexpr std::size_t TAILLE_SHA512 = 64;

Octets sha256(VueOctets donnees);
Octets sha512(VueOctets donnees);

enum class AlgorithmeHachage { Sha256, Sha512 };

// A digest fed piece by piece; finir() answers it and starts over for the next one.
class Hachage {
public:
    explicit Hachage(AlgorithmeHachage algorithme);
    Hachage(Hachage&&) noexcept;
    Hachage& operator=(Hachage&&) noexcept;
    ~Hachage();

    Hachage& ajouter(VueOctets donnees);
    Octets finir();

private:
    struct Contexte;
    std::unique_ptr<Contexte> contexte_;
};

// HMAC-SHA-256 with a key of any length (longer than 64 bytes: hashed first, as HMAC says).
Octets hmac_sha256(VueOctets cle, VueOctets donnees);

// ---- HKDF-SHA256 -----------------------------------------------------------------------------

// The pseudo-random key of the extract step; an empty salt stands for 32 zero bytes.
OctetsSecrets hkdf_extraire(VueOctets sel, VueOctets materiau);
// The expand step: at most 255 × 32 bytes; `prk` at least 32 bytes.
Resultat<OctetsSecrets> hkdf_developper(VueOctets prk, VueOctets info, std::size_t longueur);
// Extract then expand.
Resultat<OctetsSecrets> hkdf_sha256(VueOctets sel, VueOctets materiau, VueOctets info,
                                    std::size_t longueur);

// ---- AES-256-GCM -----------------------------------------------------------------------------

inline constexpr std::size_t TAILLE_CLE_AES_256 = 32;
inline constexpr std::size_t TAILLE_NONCE_GCM = 12;
inline constexpr std::size_t TAILLE_ETIQUETTE_GCM = 16;

// Sealed form: the ciphertext (as long as the plaintext) followed by the 16-byte tag, the
// layout the encrypted local files store after their nonce. The nonce must never be reused
// with the same key; callers draw it from remplir_aleatoire.
Resultat<Octets> sceller_aes_256_gcm(VueOctets cle, VueOctets nonce, VueOctets clair,
                                     VueOctets donnees_associees = {});
// The same sealed form written into `sortie`, which must be exactly 16 bytes longer than the
// plaintext: a format that puts its own header in front seals in place, without a second copy
// of a large file.
Resultat<void> sceller_aes_256_gcm_dans(VueOctets cle, VueOctets nonce, VueOctets clair,
                                        std::span<std::uint8_t> sortie,
                                        VueOctets donnees_associees = {});
// Checks the tag before anything is answered; any mismatch (altered bytes, other key, other
// nonce or associated data, truncated or lengthened input) is an error and no plaintext leaks.
// Plaintext that is itself secret is kept by moving it into OctetsSecrets.
Resultat<Octets> ouvrir_aes_256_gcm(VueOctets cle, VueOctets nonce, VueOctets scelle,
                                    VueOctets donnees_associees = {});

// ---- Ed25519 ---------------------------------------------------------------------------------

inline constexpr std::size_t TAILLE_GRAINE_ED25519 = 32;
inline constexpr std::size_t TAILLE_CLE_PUBLIQUE_ED25519 = 32;
inline constexpr std::size_t TAILLE_SIGNATURE_ED25519 = 64;

struct PaireEd25519 {
    OctetsSecrets graine;   // the 32-byte private seed
    Octets publique;        // the 32-byte public key
};

// A new key pair from the secure random source.
PaireEd25519 generer_ed25519();
// The public key of a 32-byte seed, derived as Ed25519 prescribes.
Resultat<Octets> cle_publique_ed25519(VueOctets graine);
// The 64-byte signature of `message` by the key of `graine`.
Resultat<Octets> signer_ed25519(VueOctets graine, VueOctets message);
// Succeeds only for a valid signature of `message` by `publique`; a key or signature of the
// wrong size fails like a wrong signature.
Resultat<void> verifier_ed25519(VueOctets publique, VueOctets message, VueOctets signature);

}  // namespace quorlin::commun::crypto
