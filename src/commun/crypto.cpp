/*
 * Wraps OpenSSL for hashing, HMAC, HKDF, AES-256-GCM and Ed25519, and takes random bytes from the
 * kernel. Failures split in two: input the caller got wrong, or data that does not authenticate,
 * comes back as an error through `refus`, while a library failure on checked input logs and aborts
 * through `defaillance`. The algorithms are fetched once and shared; each operation builds its own
 * context, released by a smart pointer. The piecewise classes keep such a context between calls,
 * so their calls must follow the order start, data, end.
 */
#include "commun/crypto.hpp"
#include "commun/crypto_flux.hpp"

#include "commun/journaliseur.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace quorlin::commun::crypto {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::commun::crypto";

namespace {

using commun::journaliseur::Journaliseur;
using commun::journaliseur::Niveau;

// The cipher takes int lengths: long inputs go through in pieces.
constexpr std::size_t MORCEAU = std::size_t{1} << 30;

// Calls f(start, length) over [0, taille) in pieces of at most MORCEAU; false as soon as f is.
template <class F>
bool par_morceaux(std::size_t taille, F f) {
    // An empty input never calls `f` and counts as success. For 2.5 GiB the pieces are 1, 1 and
    // 0.5 GiB, each within the range of int.
    for (std::size_t debut = 0; debut < taille; debut += MORCEAU)
        if (!f(debut, static_cast<int>(std::min(MORCEAU, taille - debut)))) return false;
    return true;
}

// A failure of the library itself on valid input (no memory, a provider missing): nothing
// sensible can go on, and carrying on without encryption or randomness would be worse.
[[noreturn]] void defaillance(std::string_view operation) {
    ERR_clear_error();
    Journaliseur(2).ecrire(Niveau::Erreur, CIBLE, operation);
    std::abort();
}

// An expected refusal (bad tag, wrong sizes): the library's error queue is emptied so that it
// does not reach another user of OpenSSL on this thread (the HTTP client reads it).
Erreur<std::string> refus(const char* texte) {
    ERR_clear_error();
    return erreur(texte);
}

// OpenSSL may refuse a null pointer even with a zero length.
const unsigned char* pointeur(VueOctets octets) {
    // Static, so the address stays valid after the return; with a zero length its byte is not part
    // of the input.
    static const unsigned char vide = 0;
    return octets.empty() ? &vide : octets.data();
}

template <class T, void (*Liberer)(T*)>
struct Liberateur {
    // unique_ptr calls this for a non-null pointer only, so a failed allocation needs no special
    // case here.
    void operator()(T* p) const { Liberer(p); }
};
using CtxHachage = std::unique_ptr<EVP_MD_CTX, Liberateur<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CtxChiffre =
    std::unique_ptr<EVP_CIPHER_CTX, Liberateur<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using CtxMac = std::unique_ptr<EVP_MAC_CTX, Liberateur<EVP_MAC_CTX, EVP_MAC_CTX_free>>;
using CtxKdf = std::unique_ptr<EVP_KDF_CTX, Liberateur<EVP_KDF_CTX, EVP_KDF_CTX_free>>;
using Cle = std::unique_ptr<EVP_PKEY, Liberateur<EVP_PKEY, EVP_PKEY_free>>;

// Fetched once for the process: an implicit fetch on every call costs a lookup under a lock,
// and the safety-number fingerprints run thousands of SHA-512 in a row.
struct Algorithmes {
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA2-512", nullptr);
    EVP_CIPHER* aes_256_gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_KDF* hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
};

const Algorithmes& algorithmes() {
    // The static initialiser runs once even when several threads arrive together. The instance is
    // never deleted, so pointers taken from it stay valid for the life of the process. One missing
    // algorithm aborts here, which is why callers use the fields without a null check.
    static const Algorithmes* const instance = [] {
        auto* a = new Algorithmes();
        if (!a->sha256 || !a->sha512 || !a->aes_256_gcm || !a->hmac || !a->hkdf)
            defaillance("algorithmes cryptographiques indisponibles");
        return a;
    }();
    return *instance;
}

const EVP_MD* empreinte(AlgorithmeHachage algorithme) {
    // Any value other than Sha256 selects SHA-512: a new member of the enumeration needs its own
    // case here.
    return algorithme == AlgorithmeHachage::Sha256 ? algorithmes().sha256 : algorithmes().sha512;
}

Octets hacher(const EVP_MD* md, VueOctets donnees) {
    Octets resultat(static_cast<std::size_t>(EVP_MD_get_size(md)));
    if (EVP_Digest(pointeur(donnees), donnees.size(), resultat.data(), nullptr, md, nullptr) != 1)
        defaillance("hachage");
    return resultat;
}

OSSL_PARAM parametre_octets(const char* nom, VueOctets octets) {
    // The parameter stores the address, not a copy, so the bytes must outlive the call that reads
    // them. The cast is needed because OSSL_PARAM has one pointer type for inputs and outputs;
    // these are inputs and are only read.
    return OSSL_PARAM_construct_octet_string(
        nom, const_cast<unsigned char*>(pointeur(octets)), octets.size());
}

// One HKDF-SHA256 run in the given mode, into `sortie`.
bool hkdf(int mode, VueOctets cle, VueOctets sel, VueOctets info, std::span<std::uint8_t> sortie) {
    CtxKdf ctx(EVP_KDF_CTX_new(algorithmes().hkdf));
    if (!ctx) defaillance("HKDF");
    // A writable array because the parameter constructor takes a char*; the length 0 given below
    // makes OpenSSL measure the string itself.
    char digest[] = "SHA2-256";
    OSSL_PARAM parametres[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        parametre_octets(OSSL_KDF_PARAM_KEY, cle),
        parametre_octets(OSSL_KDF_PARAM_SALT, sel),
        parametre_octets(OSSL_KDF_PARAM_INFO, info),
        OSSL_PARAM_construct_end(),
    };
    return EVP_KDF_derive(ctx.get(), sortie.data(), sortie.size(), parametres) == 1;
}

// The cipher prepared with key and nonce for one direction, associated data already fed.
CtxChiffre preparer_gcm(bool chiffrer, VueOctets cle, VueOctets nonce, VueOctets associees) {
    // OpenSSL reads as many key and nonce bytes as the cipher defines and never sees the size of
    // the views: callers must have passed `verifier_tailles_gcm` first.
    CtxChiffre ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_CipherInit_ex2(ctx.get(), algorithmes().aes_256_gcm, cle.data(), nonce.data(),
                           chiffrer ? 1 : 0, nullptr) != 1)
        defaillance("chiffrement AES-GCM");
    // The null output pointer is what marks these bytes as associated data, authenticated but not
    // encrypted. They must all go in before the first byte of the message.
    const bool ok = par_morceaux(associees.size(), [&](std::size_t debut, int longueur) {
        int ecrits = 0;
        return EVP_CipherUpdate(ctx.get(), nullptr, &ecrits, associees.data() + debut,
                                longueur) == 1;
    });
    if (!ok) defaillance("chiffrement AES-GCM");
    return ctx;
}

// Runs the cipher over `entree` into `sortie` (same length: GCM is a stream mode).
bool traverser_gcm(EVP_CIPHER_CTX* ctx, VueOctets entree, std::uint8_t* sortie) {
    return par_morceaux(entree.size(), [&](std::size_t debut, int longueur) {
        // The count written can be ignored: a stream mode outputs exactly `longueur` bytes, so
        // `debut` is the right offset on both sides.
        int ecrits = 0;
        return EVP_CipherUpdate(ctx, sortie + debut, &ecrits, entree.data() + debut, longueur) ==
               1;
    });
}

Resultat<void> verifier_tailles_gcm(VueOctets cle, VueOctets nonce) {
    if (cle.size() != TAILLE_CLE_AES_256) return refus("clé AES-256-GCM de mauvaise taille");
    if (nonce.size() != TAILLE_NONCE_GCM) return refus("nonce AES-GCM de mauvaise taille");
    return {};
}

Resultat<Cle> cle_privee_ed25519(VueOctets graine) {
    // With the size checked first, a null key below can only be a library failure, which is why it
    // aborts instead of being returned.
    if (graine.size() != TAILLE_GRAINE_ED25519) return refus("clé privée Ed25519 de mauvaise taille");
    Cle cle(EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, graine.data(),
                                            graine.size()));
    if (!cle) defaillance("clé Ed25519");
    return cle;
}

}  // namespace

// A view, not a copy: the text must outlive it and keep its buffer.
VueOctets octets_de(std::string_view texte) {
    return {reinterpret_cast<const std::uint8_t*>(texte.data()), texte.size()};
}

// ---- Wiping and comparison -------------------------------------------------------------------

void effacer(std::span<std::uint8_t> octets) {
    // OPENSSL_cleanse, unlike a plain memset, is not dropped by the optimiser when the memory is
    // not read again.
    if (!octets.empty()) OPENSSL_cleanse(octets.data(), octets.size());
}

// Growing to the present capacity does not reallocate, so the wipe covers the buffer that held the
// text. Buffers freed by earlier growth are out of its reach.
void effacer(std::string& texte) {
    // Up to the capacity: a text that shrank keeps older bytes beyond its size.
    texte.resize(texte.capacity());
    OPENSSL_cleanse(texte.data(), texte.size());
    texte.clear();
}

// Lengths count as public: different sizes return at once, and only the contents are compared in a
// time that does not depend on where they differ.
bool egaux_temps_constant(VueOctets a, VueOctets b) {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The old bytes are wiped before the copy, because the vector may free its buffer while growing.
// Without the self-assignment test, that wipe would destroy the value being copied.
OctetsSecrets& OctetsSecrets::operator=(const OctetsSecrets& autre) {
    if (this != &autre) {
        vider();
        octets_ = autre.octets_;
    }
    return *this;
}

// Wipes its own bytes first, since the move releases their buffer. The source is then cleared
// explicitly, so that it is empty whatever state the vector's move left it in.
OctetsSecrets& OctetsSecrets::operator=(OctetsSecrets&& autre) noexcept {
    if (this != &autre) {
        vider();
        octets_ = std::move(autre.octets_);
        autre.octets_.clear();
    }
    return *this;
}

void OctetsSecrets::vider() noexcept {
    // Must come before clear(), which sets to zero the size that tells the wipe how far to go.
    effacer(octets_);
    octets_.clear();
}

// ---- Secure random source --------------------------------------------------------------------

// Straight from the kernel's generator, which is what the library's own generator seeds from:
// no generator state to set up in this process (the library's costs its whole provider start-up,
// pages and all, at the first random byte), and nothing to reseed after a fork. getrandom blocks
// only until the kernel's pool is first seeded at boot; a signal interrupts it, and a request over
// 32 MiB may come back short, so it is called until every byte is filled.
void remplir_aleatoire(std::span<std::uint8_t> octets) {
    std::size_t remplis = 0;
    while (remplis < octets.size()) {
        // A short read advances `remplis` and an interrupted call leaves it unchanged; both go
        // round again for the rest. Any other error aborts, so no caller goes on with a partly
        // filled buffer.
        const ssize_t lus = getrandom(octets.data() + remplis, octets.size() - remplis, 0);
        if (lus > 0) {
            remplis += static_cast<std::size_t>(lus);
        } else if (lus < 0 && errno != EINTR) {
            defaillance("source aléatoire du système indisponible");
        }
    }
}

Octets octets_aleatoires(std::size_t taille) {
    Octets octets(taille);
    remplir_aleatoire(octets);
    return octets;
}

OctetsSecrets secret_aleatoire(std::size_t taille) {
    // Filled in place, so that the secret never passes through an ordinary vector that would not
    // be wiped.
    OctetsSecrets secret(taille);
    remplir_aleatoire(secret.modifiable());
    return secret;
}

// ---- Hashes and MACs -------------------------------------------------------------------------

Octets sha256(VueOctets donnees) { return hacher(algorithmes().sha256, donnees); }
Octets sha512(VueOctets donnees) { return hacher(algorithmes().sha512, donnees); }

struct Hachage::Contexte {
    // Borrowed from `algorithmes()` and not released here; kept because `finir` needs it to start
    // the next hash.
    const EVP_MD* md;
    CtxHachage ctx;
};

Hachage::Hachage(AlgorithmeHachage algorithme)
    : contexte_(new Contexte{empreinte(algorithme), CtxHachage(EVP_MD_CTX_new())}) {
    if (!contexte_->ctx || EVP_DigestInit_ex2(contexte_->ctx.get(), contexte_->md, nullptr) != 1)
        defaillance("hachage");
}
Hachage::Hachage(Hachage&&) noexcept = default;
Hachage& Hachage::operator=(Hachage&&) noexcept = default;
Hachage::~Hachage() = default;

// The pieces are hashed as one continuous text: "ab" then "c" gives the hash of "abc". Boundaries
// leave no trace, so callers that need them must encode them in the data.
Hachage& Hachage::ajouter(VueOctets donnees) {
    if (EVP_DigestUpdate(contexte_->ctx.get(), pointeur(donnees), donnees.size()) != 1)
        defaillance("hachage");
    return *this;
}

Octets Hachage::finir() {
    Octets resultat(static_cast<std::size_t>(EVP_MD_get_size(contexte_->md)));
    // A finalised context accepts no more data; initialising it again at once lets the same object
    // hash another message from the start.
    if (EVP_DigestFinal_ex(contexte_->ctx.get(), resultat.data(), nullptr) != 1 ||
        EVP_DigestInit_ex2(contexte_->ctx.get(), contexte_->md, nullptr) != 1)
        defaillance("hachage");
    return resultat;
}

Octets hmac_sha256(VueOctets cle, VueOctets donnees) {
    CtxMac ctx(EVP_MAC_CTX_new(algorithmes().hmac));
    char digest[] = "SHA2-256";
    OSSL_PARAM parametres[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    // A null key would tell EVP_MAC_init to reuse one set earlier, so an empty key goes in as a
    // valid pointer with length zero.
    if (!ctx || EVP_MAC_init(ctx.get(), pointeur(cle), cle.size(), parametres) != 1)
        defaillance("HMAC-SHA-256");
    if (EVP_MAC_update(ctx.get(), pointeur(donnees), donnees.size()) != 1)
        defaillance("HMAC-SHA-256");
    Octets mac(TAILLE_SHA256);
    std::size_t taille = 0;
    if (EVP_MAC_final(ctx.get(), mac.data(), &taille, mac.size()) != 1 || taille != mac.size())
        defaillance("HMAC-SHA-256");
    return mac;
}

// ---- HKDF-SHA256 -----------------------------------------------------------------------------

OctetsSecrets hkdf_extraire(VueOctets sel, VueOctets materiau) {
    OctetsSecrets prk(TAILLE_SHA256);
    // `hkdf` takes the key input before the salt, the reverse of this function's own order.
    // Extraction outputs exactly one SHA-256 hash, and the buffer must have that size.
    if (!hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, materiau, sel, {}, prk.modifiable()))
        defaillance("HKDF");
    return prk;
}

Resultat<OctetsSecrets> hkdf_developper(VueOctets prk, VueOctets info, std::size_t longueur) {
    if (prk.size() < TAILLE_SHA256) return refus("clé HKDF trop courte");
    // HKDF numbers its output blocks with a single byte starting at 1, hence at most 255 blocks of
    // 32 bytes, or 8160 bytes.
    if (longueur > 255 * TAILLE_SHA256) return refus("longueur HKDF trop grande");
    OctetsSecrets sortie(longueur);
    // OpenSSL refuses to derive zero bytes, which would turn a harmless request into an abort.
    if (longueur == 0) return sortie;
    if (!hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, sortie.modifiable()))
        defaillance("HKDF");
    return sortie;
}

Resultat<OctetsSecrets> hkdf_sha256(VueOctets sel, VueOctets materiau, VueOctets info,
                                    std::size_t longueur) {
    // The temporary extracted key lives until the end of this full expression, so the view passed
    // on stays valid. It always has the length expansion requires, so only `longueur` can be
    // refused.
    return hkdf_developper(hkdf_extraire(sel, materiau), info, longueur);
}

// ---- AES-256-GCM -----------------------------------------------------------------------------

Resultat<Octets> sceller_aes_256_gcm(VueOctets cle, VueOctets nonce, VueOctets clair,
                                     VueOctets donnees_associees) {
    // Layout of the result: the ciphertext, as long as the plaintext, then the tag.
    // `ouvrir_aes_256_gcm` splits it the same way.
    Octets scelle(clair.size() + TAILLE_ETIQUETTE_GCM);
    auto ecrit = sceller_aes_256_gcm_dans(cle, nonce, clair, scelle, donnees_associees);
    if (!ecrit) return erreur(ecrit.erreur());
    return scelle;
}

Resultat<void> sceller_aes_256_gcm_dans(VueOctets cle, VueOctets nonce, VueOctets clair,
                                        std::span<std::uint8_t> sortie,
                                        VueOctets donnees_associees) {
    // Only the sizes are checked. The caller must never use a nonce twice under one key: GCM would
    // then protect neither the contents nor the tags.
    if (auto tailles = verifier_tailles_gcm(cle, nonce); !tailles) return tailles;
    if (sortie.size() != clair.size() + TAILLE_ETIQUETTE_GCM)
        return refus("sortie AES-GCM de mauvaise taille");
    CtxChiffre ctx = preparer_gcm(true, cle, nonce, donnees_associees);
    int ecrits = 0;
    // The || chain fixes the order: data, then finalisation, then the tag, which does not exist
    // before finalisation. In GCM the final call writes no bytes of its own, so pointing it at the
    // tag's place is harmless.
    if (!traverser_gcm(ctx.get(), clair, sortie.data()) ||
        EVP_EncryptFinal_ex(ctx.get(), sortie.data() + clair.size(), &ecrits) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAILLE_ETIQUETTE_GCM,
                            sortie.data() + clair.size()) != 1)
        defaillance("chiffrement AES-GCM");
    return {};
}

struct ScellementAesGcm::Contexte {
    CtxChiffre ctx;
};

ScellementAesGcm::ScellementAesGcm(std::unique_ptr<Contexte> contexte) : contexte_(std::move(contexte)) {}
// Defaulted here because destroying the unique_ptr needs the full definition of `Contexte`. A
// moved-from object holds no context and may only be destroyed or assigned to.
ScellementAesGcm::ScellementAesGcm(ScellementAesGcm&&) noexcept = default;
ScellementAesGcm& ScellementAesGcm::operator=(ScellementAesGcm&&) noexcept = default;
ScellementAesGcm::~ScellementAesGcm() = default;

// No associated data is fed, so the pieces followed by the tag equal what the one-call version
// gives with empty `donnees_associees`.
Resultat<ScellementAesGcm> ScellementAesGcm::commencer(VueOctets cle, VueOctets nonce) {
    if (auto tailles = verifier_tailles_gcm(cle, nonce); !tailles) return erreur(tailles.erreur());
    return ScellementAesGcm(std::make_unique<Contexte>(Contexte{preparer_gcm(true, cle, nonce, {})}));
}

// Pieces may have any length, since the cipher keeps its position inside a block between calls. A
// size mismatch aborts here, whereas the one-call version returns an error.
void ScellementAesGcm::chiffrer(VueOctets clair, std::span<std::uint8_t> sortie) {
    if (sortie.size() != clair.size() || !traverser_gcm(contexte_->ctx.get(), clair, sortie.data()))
        defaillance("chiffrement AES-GCM");
}

// Ends the message: call it once, after the last piece. The tag is returned apart, and the caller
// has to store it for the opening.
Octets ScellementAesGcm::finir() {
    Octets etiquette(TAILLE_ETIQUETTE_GCM);
    int ecrits = 0;
    if (EVP_EncryptFinal_ex(contexte_->ctx.get(), etiquette.data(), &ecrits) != 1 ||
        EVP_CIPHER_CTX_ctrl(contexte_->ctx.get(), EVP_CTRL_GCM_GET_TAG, TAILLE_ETIQUETTE_GCM,
                            etiquette.data()) != 1)
        defaillance("chiffrement AES-GCM");
    return etiquette;
}

struct OuvertureAesGcm::Contexte {
    CtxChiffre ctx;
};

OuvertureAesGcm::OuvertureAesGcm(std::unique_ptr<Contexte> contexte) : contexte_(std::move(contexte)) {}
OuvertureAesGcm::OuvertureAesGcm(OuvertureAesGcm&&) noexcept = default;
OuvertureAesGcm& OuvertureAesGcm::operator=(OuvertureAesGcm&&) noexcept = default;
OuvertureAesGcm::~OuvertureAesGcm() = default;

Resultat<OuvertureAesGcm> OuvertureAesGcm::commencer(VueOctets cle, VueOctets nonce) {
    if (auto tailles = verifier_tailles_gcm(cle, nonce); !tailles) return erreur(tailles.erreur());
    return OuvertureAesGcm(std::make_unique<Contexte>(Contexte{preparer_gcm(false, cle, nonce, {})}));
}

// The plaintext comes out before anything is authenticated: the caller must treat it as
// provisional until `verifier` returns true, and discard it otherwise.
void OuvertureAesGcm::dechiffrer(VueOctets chiffre, std::span<std::uint8_t> sortie) {
    if (sortie.size() != chiffre.size() || !traverser_gcm(contexte_->ctx.get(), chiffre, sortie.data()))
        defaillance("déchiffrement AES-GCM");
}

bool OuvertureAesGcm::verifier(VueOctets etiquette) {
    if (etiquette.size() != TAILLE_ETIQUETTE_GCM) return false;
    // Copied because the control call takes a non-const pointer, while the view is read-only.
    std::array<std::uint8_t, TAILLE_ETIQUETTE_GCM> copie{};
    std::copy(etiquette.begin(), etiquette.end(), copie.begin());
    if (EVP_CIPHER_CTX_ctrl(contexte_->ctx.get(), EVP_CTRL_GCM_SET_TAG, TAILLE_ETIQUETTE_GCM, copie.data()) != 1)
        defaillance("déchiffrement AES-GCM");
    std::array<std::uint8_t, 16> reste{};
    int ecrits = 0;
    // The comparison of tags happens in this call, so the expected tag must be set before it and
    // all the ciphertext fed. GCM has nothing left to output; `reste` only gives the call a valid
    // pointer.
    return EVP_DecryptFinal_ex(contexte_->ctx.get(), reste.data(), &ecrits) == 1;
}

// Decrypts a range from the middle without reading what precedes it. No tag is involved, so
// success says nothing about the data being genuine. `position` is the offset of the first byte in
// the whole ciphertext.
Resultat<void> dechiffrer_tranche_aes_256_gcm(VueOctets cle, VueOctets nonce, std::uint64_t position,
                                               VueOctets chiffre, std::span<std::uint8_t> sortie) {
    if (auto tailles = verifier_tailles_gcm(cle, nonce); !tailles) return tailles;
    if (sortie.size() != chiffre.size()) return refus("sortie AES-GCM de mauvaise taille");
    // GCM enciphers its data with the 32-bit counter that follows the nonce, starting at 2;
    // counter mode from that block, the first bytes of the block dropped, gives the same stream.
    const std::uint64_t bloc = position / 16 + 2;
    // Past this bound GCM wraps its 32-bit counter, while counter mode would carry into the nonce,
    // and the two streams would part. The strict count also leaves room for the extra block
    // touched when the range starts inside one.
    if (bloc + (chiffre.size() + 15) / 16 > 0xFFFFFFFFu) return refus("position AES-GCM hors limites");
    std::array<std::uint8_t, 16> compteur{};
    std::copy(nonce.begin(), nonce.end(), compteur.begin());
    // Writes the block number big-endian after the nonce. Position 100 gives 100 / 16 + 2 = 8, so
    // the last four bytes are 0, 0, 0, 8.
    for (int i = 0; i < 4; ++i) compteur[15 - static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bloc >> (8 * i));
    CtxChiffre ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, cle.data(), compteur.data()) != 1)
        defaillance("déchiffrement AES-CTR");
    std::array<std::uint8_t, 16> ecart{};
    int ecrits = 0;
    // For position 100 this is 4: four throwaway bytes go through the cipher first, so that the
    // real data meets the fifth byte of the block's key stream.
    const auto saut = static_cast<int>(position % 16);
    if ((saut > 0 && EVP_DecryptUpdate(ctx.get(), ecart.data(), &ecrits, ecart.data(), saut) != 1) ||
        !traverser_gcm(ctx.get(), chiffre, sortie.data()))
        defaillance("déchiffrement AES-CTR");
    return {};
}

Resultat<Octets> ouvrir_aes_256_gcm(VueOctets cle, VueOctets nonce, VueOctets scelle,
                                    VueOctets donnees_associees) {
    if (auto tailles = verifier_tailles_gcm(cle, nonce); !tailles) return erreur(tailles.erreur());
    // An input of exactly the tag's length is allowed and opens to an empty plaintext if the tag
    // is right.
    if (scelle.size() < TAILLE_ETIQUETTE_GCM) return refus("données AES-GCM tronquées");
    const std::size_t taille = scelle.size() - TAILLE_ETIQUETTE_GCM;
    std::array<std::uint8_t, TAILLE_ETIQUETTE_GCM> etiquette{};
    std::copy(scelle.begin() + static_cast<std::ptrdiff_t>(taille), scelle.end(),
              etiquette.begin());

    CtxChiffre ctx = preparer_gcm(false, cle, nonce, donnees_associees);
    Octets clair(taille);
    int ecrits = 0;
    if (!traverser_gcm(ctx.get(), scelle.first(taille), clair.data()) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAILLE_ETIQUETTE_GCM,
                            etiquette.data()) != 1)
        defaillance("déchiffrement AES-GCM");
    // Fails alike for a changed ciphertext, tag, nonce or associated data and for another key; the
    // cause cannot be told apart.
    if (EVP_DecryptFinal_ex(ctx.get(), clair.data() + taille, &ecrits) != 1) {
        // The plaintext was written before the tag could be checked: none of it may leave.
        effacer(clair);
        return refus("données AES-GCM altérées ou clé différente");
    }
    return clair;
}

// ---- Ed25519 ---------------------------------------------------------------------------------

PaireEd25519 generer_ed25519() {
    // The public half is derived from the seed by the same function callers use, so the two halves
    // match. The seed has the right size by construction, hence the abort if derivation is
    // refused.
    PaireEd25519 paire{secret_aleatoire(TAILLE_GRAINE_ED25519), {}};
    auto publique = cle_publique_ed25519(paire.graine);
    if (!publique) defaillance("clé Ed25519");
    paire.publique = std::move(publique).valeur();
    return paire;
}

Resultat<Octets> cle_publique_ed25519(VueOctets graine) {
    auto cle = cle_privee_ed25519(graine);
    if (!cle) return erreur(cle.erreur());
    Octets publique(TAILLE_CLE_PUBLIQUE_ED25519);
    std::size_t taille = publique.size();
    // `taille` goes in as the room available and comes back as the length written, so both the
    // result and the length are checked.
    if (EVP_PKEY_get_raw_public_key(cle->get(), publique.data(), &taille) != 1 ||
        taille != publique.size())
        defaillance("clé Ed25519");
    return publique;
}

Resultat<Octets> signer_ed25519(VueOctets graine, VueOctets message) {
    auto cle = cle_privee_ed25519(graine);
    if (!cle) return erreur(cle.erreur());
    CtxHachage ctx(EVP_MD_CTX_new());
    Octets signature(TAILLE_SIGNATURE_ED25519);
    std::size_t taille = signature.size();
    // No digest is named, because Ed25519 does its own hashing. It also needs the whole message in
    // one call, so there is no piecewise form. Signing is deterministic: the same seed and message
    // give the same signature.
    if (!ctx ||
        EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, cle->get(),
                              nullptr) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &taille, pointeur(message), message.size()) !=
            1 ||
        taille != signature.size())
        defaillance("signature Ed25519");
    return signature;
}

Resultat<void> verifier_ed25519(VueOctets publique, VueOctets message, VueOctets signature) {
    constexpr const char* INVALIDE = "signature Ed25519 invalide";
    if (publique.size() != TAILLE_CLE_PUBLIQUE_ED25519 ||
        signature.size() != TAILLE_SIGNATURE_ED25519)
        return refus(INVALIDE);
    Cle cle(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, publique.data(),
                                           publique.size()));
    // The key comes from the caller, so one that OpenSSL rejects is an invalid signature and not a
    // library failure.
    if (!cle) return refus(INVALIDE);
    CtxHachage ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, cle.get(),
                                        nullptr) != 1)
        defaillance("vérification Ed25519");
    // OpenSSL returns 0 for a mismatch and may return a negative value for other errors; comparing
    // with 1 refuses both.
    if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), pointeur(message),
                         message.size()) != 1)
        return refus(INVALIDE);
    return {};
}

}  // namespace quorlin::commun::crypto
