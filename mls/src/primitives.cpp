#include "mls/primitives.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace quorlin::mls::primitives {

namespace {

template <auto Liberer>
struct Liberateur {
    template <class T>
    void operator()(T* p) const noexcept {
        Liberer(p);
    }
};
using Cle = std::unique_ptr<EVP_PKEY, Liberateur<EVP_PKEY_free>>;
using ContexteCle = std::unique_ptr<EVP_PKEY_CTX, Liberateur<EVP_PKEY_CTX_free>>;
using ContexteCondensat = std::unique_ptr<EVP_MD_CTX, Liberateur<EVP_MD_CTX_free>>;
using ContexteChiffre = std::unique_ptr<EVP_CIPHER_CTX, Liberateur<EVP_CIPHER_CTX_free>>;
using ContexteMac = std::unique_ptr<EVP_MAC_CTX, Liberateur<EVP_MAC_CTX_free>>;

// OpenSSL failing on valid arguments (no memory, algorithm missing) is not an outcome the
// protocol knows; it is reported as a fault, like a bad argument size.
[[noreturn]] void panne(const char* quoi) { throw std::runtime_error(quoi); }

void exiger(bool condition, const char* quoi) {
    if (!condition) throw std::invalid_argument(quoi);
}

int taille_int(std::size_t n) {
    if (n > static_cast<std::size_t>(INT_MAX)) throw std::length_error("donnée trop longue");
    return static_cast<int>(n);
}

// Fetched once: fetching an algorithm costs more than using it on a short input.
const EVP_MD* sha256() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) panne("SHA-256 indisponible");
    return md;
}

EVP_MAC* hmac() {
    static EVP_MAC* algorithme = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (algorithme == nullptr) panne("HMAC indisponible");
    return algorithme;
}

const EVP_CIPHER* aes_gcm() {
    static EVP_CIPHER* algorithme = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    if (algorithme == nullptr) panne("AES-128-GCM indisponible");
    return algorithme;
}

// HMAC-SHA-256 over the concatenation of `parties`. An empty key is the same key as NH zero
// bytes (HMAC pads keys with zeros), which HKDF-Extract uses when it has no salt.
// An HMAC context with its digest chosen and no key: each use starts from a copy of it, which
// costs less than naming the digest again, and frees (wiping) its key with it.
const EVP_MAC_CTX* modele_hmac() {
    static EVP_MAC_CTX* modele = [] {
        char nom[] = "SHA256";
        OSSL_PARAM parametres[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, nom, 0),
                                   OSSL_PARAM_construct_end()};
        EVP_MAC_CTX* m = EVP_MAC_CTX_new(hmac());
        if (m == nullptr || EVP_MAC_CTX_set_params(m, parametres) != 1) panne("HMAC : initialisation");
        return m;
    }();
    return modele;
}

void mac_dans(Vue cle, std::initializer_list<Vue> parties, std::uint8_t* sortie) {
    static const std::uint8_t ZEROS[NH] = {};
    if (cle.empty()) cle = Vue(ZEROS, NH);
    ContexteMac contexte(EVP_MAC_CTX_dup(modele_hmac()));
    if (!contexte || EVP_MAC_init(contexte.get(), cle.data(), cle.size(), nullptr) != 1)
        panne("HMAC : initialisation");
    for (Vue p : parties)
        if (!p.empty() && EVP_MAC_update(contexte.get(), p.data(), p.size()) != 1)
            panne("HMAC : calcul");
    std::size_t taille = 0;
    if (EVP_MAC_final(contexte.get(), sortie, &taille, NH) != 1 || taille != NH)
        panne("HMAC : fin");
}

Cle cle_brute_privee(int type, Vue privee) {
    return Cle(EVP_PKEY_new_raw_private_key(type, nullptr, privee.data(), privee.size()));
}

Cle cle_brute_publique(int type, Vue publique) {
    return Cle(EVP_PKEY_new_raw_public_key(type, nullptr, publique.data(), publique.size()));
}

Resultat<Octets> publique_de(int type, Vue privee, std::size_t taille_attendue) {
    if (privee.size() != taille_attendue) return erreur("clé privée de taille invalide");
    Cle cle = cle_brute_privee(type, privee);
    if (!cle) return erreur("clé privée invalide");
    Octets publique(taille_attendue);
    std::size_t taille = publique.size();
    if (EVP_PKEY_get_raw_public_key(cle.get(), publique.data(), &taille) != 1 ||
        taille != taille_attendue)
        panne("clé publique illisible");
    return publique;
}

template <class Tampon>
Tampon tirer(std::size_t n) {
    Tampon sortie(n);
    if (n != 0 && RAND_bytes(sortie.data(), taille_int(n)) != 1) panne("source aléatoire en panne");
    return sortie;
}

// Any string of the right size is a private key of both algorithms: X25519 clamps it and
// Ed25519 hashes it.
Paire generer(int type, std::size_t taille) {
    Secret privee = tirer<Secret>(taille);
    Octets publique = publique_de(type, privee, taille).valeur();
    return {std::move(privee), std::move(publique)};
}

template <class Sortie>
Resultat<Sortie> ouvrir_dans(Vue cle, Vue nonce, Vue aad, Vue chiffre) {
    exiger(cle.size() == NK && nonce.size() == NN, "AES-128-GCM : clé ou nonce de taille invalide");
    if (chiffre.size() < NT) return erreur("message chiffré trop court");
    std::size_t taille = chiffre.size() - NT;
    Sortie clair(taille);
    ContexteChiffre contexte(EVP_CIPHER_CTX_new());
    int longueur = 0;
    if (!contexte ||
        EVP_DecryptInit_ex2(contexte.get(), aes_gcm(), cle.data(), nonce.data(), nullptr) != 1)
        panne("AES-128-GCM : initialisation");
    if (!aad.empty() && EVP_DecryptUpdate(contexte.get(), nullptr, &longueur, aad.data(),
                                          taille_int(aad.size())) != 1)
        panne("AES-128-GCM : données associées");
    if (taille != 0 && EVP_DecryptUpdate(contexte.get(), clair.data(), &longueur, chiffre.data(),
                                         taille_int(taille)) != 1)
        panne("AES-128-GCM : déchiffrement");
    std::uint8_t etiquette[NT];
    std::copy(chiffre.end() - NT, chiffre.end(), etiquette);
    if (EVP_CIPHER_CTX_ctrl(contexte.get(), EVP_CTRL_GCM_SET_TAG, NT, etiquette) != 1)
        panne("AES-128-GCM : étiquette");
    if (EVP_DecryptFinal_ex(contexte.get(), clair.data() + taille, &longueur) != 1) {
        octets::effacer(clair.data(), clair.size());
        return erreur("échec du déchiffrement");
    }
    return clair;
}

// ---- Ed25519 points -----------------------------------------------------------------------

struct LibererBn {
    void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, LibererBn>;
using ContexteBn = std::unique_ptr<BN_CTX, Liberateur<BN_CTX_free>>;

Bn nouveau_bn() {
    Bn n(BN_new());
    if (!n) panne("BN_new");
    return n;
}

Bn bn_hex(const char* hex) {
    BIGNUM* n = nullptr;
    if (!BN_hex2bn(&n, hex)) panne("BN_hex2bn");
    return Bn(n);
}

// The constants of the twisted Edwards curve -x^2 + y^2 = 1 + d x^2 y^2 modulo p = 2^255 - 19,
// made once.
struct Courbe {
    Bn p = bn_hex("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED");
    Bn d = bn_hex("52036CEE2B6FFE738CC740797779E89800700A4D4141D8AB75EB4DCA135978A3");
    // (p - 1) / 2, Euler's criterion's exponent.
    Bn demi = bn_hex("3FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6");
};

const Courbe& courbe() {
    static const Courbe c;
    return c;
}

// The y coordinate of a key's encoding, with the sign of x apart; none when the encoding is not
// canonical (y >= p).
struct Ordonnee {
    Bn y;
    bool signe_x = false;
};
std::optional<Ordonnee> ordonnee(Vue cle) {
    // Little-endian y with the sign of x in the top bit.
    std::uint8_t y_octets[TAILLE_CLE_VERIFICATION];
    std::copy(cle.begin(), cle.end(), y_octets);
    Ordonnee o;
    o.signe_x = (y_octets[31] & 0x80) != 0;
    y_octets[31] &= 0x7F;
    o.y.reset(BN_lebin2bn(y_octets, sizeof y_octets, nullptr));
    if (!o.y) panne("BN_lebin2bn");
    if (BN_cmp(o.y.get(), courbe().p.get()) >= 0) return std::nullopt;
    return o;
}

struct Calcul {
    ContexteBn ctx{BN_CTX_new()};
    Calcul() {
        if (!ctx) panne("BN_CTX_new");
    }
    Bn mul(const BIGNUM* a, const BIGNUM* b) {
        Bn r = nouveau_bn();
        if (!BN_mod_mul(r.get(), a, b, courbe().p.get(), ctx.get())) panne("BN_mod_mul");
        return r;
    }
    Bn ajouter_mot(const BIGNUM* a, long mot) {
        Bn r = nouveau_bn();
        if (!BN_copy(r.get(), a)) panne("BN_copy");
        if (mot >= 0 ? !BN_add_word(r.get(), static_cast<BN_ULONG>(mot))
                     : !BN_sub_word(r.get(), static_cast<BN_ULONG>(-mot)))
            panne("BN");
        if (!BN_nnmod(r.get(), r.get(), courbe().p.get(), ctx.get())) panne("BN_nnmod");
        return r;
    }
};

// The points whose order divides 8, told by their y alone (whichever x goes with it): the
// neutral element (y = 1), the point of order 2 (y = -1), those of order 4 (y = 0), and those
// of order 8, whose double has y = 0: x^2 = -y^2, which on the curve is d y^4 + 2 y^2 - 1 = 0.
bool ordre_faible(Calcul& k, const BIGNUM* y) {
    const BIGNUM* p = courbe().p.get();
    if (BN_is_zero(y) || BN_is_one(y)) return true;
    Bn moins_un = k.ajouter_mot(p, -1);
    if (BN_cmp(y, moins_un.get()) == 0) return true;
    Bn yy = k.mul(y, y);
    Bn dy4 = k.mul(courbe().d.get(), k.mul(yy.get(), yy.get()).get());
    Bn deux_yy = nouveau_bn();
    if (!BN_mod_lshift1(deux_yy.get(), yy.get(), p, k.ctx.get())) panne("BN_mod_lshift1");
    Bn somme = nouveau_bn();
    if (!BN_mod_add(somme.get(), dy4.get(), deux_yy.get(), p, k.ctx.get())) panne("BN_mod_add");
    return BN_is_one(somme.get());
}

// The keys last found acceptable by `point_ed25519_acceptable`. A device's key is checked again
// for every message it signs, by MLS and by the messaging layer, and the check costs a modular
// exponentiation; only keys found good are kept, so an answer never changes. Room for the devices
// of a few large conversations sending in turn: 4,096 keys of 32 bytes, found through an index of
// 8,192 two-byte places (open addressing, linear probing), 144 KiB in all. The index is salted per
// process, so keys chosen to share places cannot be prepared in advance; at worst a search walks
// the whole index, which still costs less than one check. Once full, a new key takes the place of
// one drawn at random: with more senders than places most of them are still found, where evicting
// the oldest would miss each of them in turn.
class ClesAcceptees {
public:
    ClesAcceptees() {
        index_.fill(LIBRE);
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&sel_), sizeof sel_) != 1) panne("source aléatoire en panne");
        tirage_ = sel_;
    }
    bool contient(Vue cle) {
        std::lock_guard verrou(verrou_);
        return chercher(cle) != ABSENTE;
    }
    void ajouter(Vue cle) {
        std::lock_guard verrou(verrou_);
        // Two threads may have checked the same key at once: it is kept once.
        if (chercher(cle) != ABSENTE) return;
        std::size_t rang = nombre_;
        if (nombre_ < CAPACITE) {
            ++nombre_;
        } else {
            rang = static_cast<std::size_t>(suivant_tirage() % CAPACITE);
            liberer(chercher(cles_[rang]));
        }
        std::copy(cle.begin(), cle.end(), cles_[rang].begin());
        std::size_t place = place_de(cle);
        while (index_[place] != LIBRE) place = (place + 1) % PLACES;
        index_[place] = static_cast<std::uint16_t>(rang);
    }

private:
    static constexpr std::size_t CAPACITE = 4096, PLACES = 2 * CAPACITE, ABSENTE = PLACES;
    static constexpr std::uint16_t LIBRE = 0xffff;

    static std::uint64_t melanger(std::uint64_t x) {
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
        return x ^ (x >> 31);
    }
    std::size_t place_de(Vue cle) const {
        std::uint64_t debut = 0;
        std::copy_n(cle.begin(), sizeof debut, reinterpret_cast<std::uint8_t*>(&debut));
        return static_cast<std::size_t>(melanger(debut ^ sel_) % PLACES);
    }
    // The index place of `cle`, or ABSENTE.
    std::size_t chercher(Vue cle) const {
        for (std::size_t place = place_de(cle); index_[place] != LIBRE; place = (place + 1) % PLACES) {
            const auto& gardee = cles_[index_[place]];
            if (std::equal(gardee.begin(), gardee.end(), cle.begin(), cle.end())) return place;
        }
        return ABSENTE;
    }
    // Empties an index place, moving back the keys after it that their search would no longer reach.
    void liberer(std::size_t libre) {
        for (std::size_t place = (libre + 1) % PLACES; index_[place] != LIBRE; place = (place + 1) % PLACES) {
            const std::size_t origine = place_de(cles_[index_[place]]);
            // The key stays when its own place lies after the freed one, up to where it sits.
            const bool reste = libre <= place ? (libre < origine && origine <= place) : (libre < origine || origine <= place);
            if (reste) continue;
            index_[libre] = index_[place];
            libre = place;
        }
        index_[libre] = LIBRE;
    }
    std::uint64_t suivant_tirage() { return melanger(tirage_ += 0x9e3779b97f4a7c15ULL); }

    std::mutex verrou_;
    std::array<std::array<std::uint8_t, TAILLE_CLE_VERIFICATION>, CAPACITE> cles_{};
    std::array<std::uint16_t, PLACES> index_{};
    std::uint64_t sel_ = 0, tirage_ = 0;
    std::size_t nombre_ = 0;
};

// Never destroyed: a check may still run on another thread while the process exits.
ClesAcceptees& cles_acceptees() {
    static auto* cles = new ClesAcceptees;
    return *cles;
}

// The verification keys last built on this thread, by their bytes, each in the place its first
// two bytes name: a device's key checks every message it signs, and building it from its bytes
// costs about a third of the check. Only a key that has just verified a signature goes in, so
// every key found here passed the checks of its bytes before.
class ClesConstruites {
public:
    EVP_PKEY* trouver(Vue publique) const {
        const Entree& e = entrees_[place(publique)];
        return e.cle && std::equal(e.octets.begin(), e.octets.end(), publique.begin(), publique.end()) ? e.cle.get()
                                                                                                      : nullptr;
    }
    void garder(Vue publique, Cle cle) {
        Entree& e = entrees_[place(publique)];
        std::copy(publique.begin(), publique.end(), e.octets.begin());
        e.cle = std::move(cle);
    }

private:
    static constexpr std::size_t PLACES = 256;
    struct Entree {
        std::array<std::uint8_t, TAILLE_CLE_VERIFICATION> octets{};
        Cle cle;
    };
    static std::size_t place(Vue publique) {
        return (static_cast<std::size_t>(publique[0]) | static_cast<std::size_t>(publique[1]) << 8) % PLACES;
    }
    std::array<Entree, PLACES> entrees_{};
};

// What a signature check needs of its key: a canonical encoding of a point not of small order.
// Whether the point lies on the curve at all the signature check itself finds out.
bool cle_verification_acceptable(Vue cle) {
    if (cle.size() != TAILLE_CLE_VERIFICATION) return false;
    if (cles_acceptees().contient(cle)) return true;
    auto o = ordonnee(cle);
    if (!o) return false;
    Calcul k;
    return !ordre_faible(k, o->y.get());
}

}  // namespace

Octets hacher(Vue donnees) {
    // One context per thread, set up again for each hash: making one costs more than hashing a
    // tree node.
    thread_local const ContexteCondensat contexte(EVP_MD_CTX_new());
    Octets condensat(NH);
    unsigned int taille = 0;
    if (!contexte || EVP_DigestInit_ex2(contexte.get(), sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(contexte.get(), donnees.data(), donnees.size()) != 1 ||
        EVP_DigestFinal_ex(contexte.get(), condensat.data(), &taille) != 1 || taille != NH)
        panne("SHA-256 : calcul");
    return condensat;
}

Octets mac(Vue cle, Vue donnees) {
    Octets sortie(NH);
    mac_dans(cle, {donnees}, sortie.data());
    return sortie;
}

Secret extraire(Vue sel, Vue materiau) {
    Secret prk(NH);
    mac_dans(sel, {materiau}, prk.data());
    return prk;
}

Secret etendre(Vue prk, Vue info, std::size_t longueur) {
    exiger(longueur <= 255 * NH, "HKDF : longueur demandée trop grande");
    Secret sortie(longueur);
    Secret bloc(NH);
    std::size_t ecrit = 0;
    for (std::uint8_t i = 1; ecrit < longueur; ++i) {
        Vue precedent = i == 1 ? Vue{} : bloc.vue();
        mac_dans(prk, {precedent, info, Vue(&i, 1)}, bloc.data());
        std::size_t n = std::min(NH, longueur - ecrit);
        std::copy_n(bloc.data(), n, sortie.data() + ecrit);
        ecrit += n;
    }
    return sortie;
}

Octets sceller(Vue cle, Vue nonce, Vue aad, Vue clair) {
    exiger(cle.size() == NK && nonce.size() == NN, "AES-128-GCM : clé ou nonce de taille invalide");
    Octets chiffre(clair.size() + NT);
    ContexteChiffre contexte(EVP_CIPHER_CTX_new());
    int longueur = 0;
    if (!contexte ||
        EVP_EncryptInit_ex2(contexte.get(), aes_gcm(), cle.data(), nonce.data(), nullptr) != 1)
        panne("AES-128-GCM : initialisation");
    if (!aad.empty() && EVP_EncryptUpdate(contexte.get(), nullptr, &longueur, aad.data(),
                                          taille_int(aad.size())) != 1)
        panne("AES-128-GCM : données associées");
    if (!clair.empty() && EVP_EncryptUpdate(contexte.get(), chiffre.data(), &longueur, clair.data(),
                                            taille_int(clair.size())) != 1)
        panne("AES-128-GCM : chiffrement");
    if (EVP_EncryptFinal_ex(contexte.get(), chiffre.data() + clair.size(), &longueur) != 1 ||
        EVP_CIPHER_CTX_ctrl(contexte.get(), EVP_CTRL_GCM_GET_TAG, NT,
                            chiffre.data() + clair.size()) != 1)
        panne("AES-128-GCM : étiquette");
    return chiffre;
}

Resultat<Octets> ouvrir(Vue cle, Vue nonce, Vue aad, Vue chiffre) {
    return ouvrir_dans<Octets>(cle, nonce, aad, chiffre);
}

Resultat<Secret> ouvrir_secret(Vue cle, Vue nonce, Vue aad, Vue chiffre) {
    return ouvrir_dans<Secret>(cle, nonce, aad, chiffre);
}

Octets aleatoire(std::size_t n) { return tirer<Octets>(n); }

Secret secret_aleatoire(std::size_t n) { return tirer<Secret>(n); }

Paire generer_dh() { return generer(EVP_PKEY_X25519, TAILLE_CLE_DH); }

Resultat<Octets> publique_dh(Vue privee) {
    return publique_de(EVP_PKEY_X25519, privee, TAILLE_CLE_DH);
}

Resultat<Secret> echanger_dh(Vue privee, Vue publique) {
    if (privee.size() != TAILLE_CLE_DH || publique.size() != TAILLE_CLE_DH)
        return erreur("clé X25519 de taille invalide");
    Cle cle = cle_brute_privee(EVP_PKEY_X25519, privee);
    Cle pair = cle_brute_publique(EVP_PKEY_X25519, publique);
    if (!cle || !pair) return erreur("clé X25519 invalide");
    ContexteCle contexte(EVP_PKEY_CTX_new_from_pkey(nullptr, cle.get(), nullptr));
    if (!contexte || EVP_PKEY_derive_init(contexte.get()) != 1) panne("X25519 : initialisation");
    if (EVP_PKEY_derive_set_peer(contexte.get(), pair.get()) != 1)
        return erreur("clé publique X25519 refusée");
    Secret partage(TAILLE_CLE_DH);
    std::size_t taille = partage.size();
    // A peer key of small order gives the all-zero secret, which OpenSSL refuses to derive.
    if (EVP_PKEY_derive(contexte.get(), partage.data(), &taille) != 1 || taille != TAILLE_CLE_DH)
        return erreur("échange X25519 refusé");
    return partage;
}

Paire generer_signature() { return generer(EVP_PKEY_ED25519, TAILLE_GRAINE); }

Resultat<Octets> publique_signature(Vue graine) {
    return publique_de(EVP_PKEY_ED25519, graine, TAILLE_GRAINE);
}

Resultat<CleSignature> CleSignature::depuis_graine(Vue graine) {
    if (graine.size() != TAILLE_GRAINE) return erreur("clé de signature de taille invalide");
    CleSignature c;
    c.cle_.reset(cle_brute_privee(EVP_PKEY_ED25519, graine).release(), EVP_PKEY_free);
    if (!c.cle_) panne("Ed25519 : clé");
    return c;
}

Octets CleSignature::signer(Vue message) const {
    ContexteCondensat contexte(EVP_MD_CTX_new());
    if (!contexte || EVP_DigestSignInit_ex(contexte.get(), nullptr, nullptr, nullptr, nullptr,
                                           cle_.get(), nullptr) != 1)
        panne("Ed25519 : initialisation");
    Octets signature(TAILLE_SIGNATURE);
    std::size_t taille = signature.size();
    if (EVP_DigestSign(contexte.get(), signature.data(), &taille, message.data(),
                       message.size()) != 1 ||
        taille != TAILLE_SIGNATURE)
        panne("Ed25519 : signature");
    return signature;
}

Resultat<Octets> signer(Vue graine, Vue message) {
    auto cle = CleSignature::depuis_graine(graine);
    if (!cle) return erreur(std::move(cle).erreur());
    return cle->signer(message);
}

bool point_ed25519_acceptable(Vue cle) {
    if (cle.size() != TAILLE_CLE_VERIFICATION) return false;
    if (cles_acceptees().contient(cle)) return true;
    auto o = ordonnee(cle);
    if (!o) return false;
    const BIGNUM* p = courbe().p.get();
    Calcul k;
    // x^2 = u / v with u = y^2 - 1 and v = d y^2 + 1 (never zero: d is not a square), so a
    // point with this y exists when u v is a square or zero (Euler's criterion).
    Bn yy = k.mul(o->y.get(), o->y.get());
    Bn u = k.ajouter_mot(yy.get(), -1);
    Bn v = k.ajouter_mot(k.mul(courbe().d.get(), yy.get()).get(), 1);
    Bn critere = nouveau_bn();
    if (!BN_mod_exp(critere.get(), k.mul(u.get(), v.get()).get(), courbe().demi.get(), p,
                    k.ctx.get()))
        panne("BN_mod_exp");
    if (!BN_is_zero(critere.get()) && !BN_is_one(critere.get())) return false;  // not on the curve
    if (BN_is_zero(u.get()) && o->signe_x) return false;  // -0 is a second text for x = 0
    if (ordre_faible(k, o->y.get())) return false;
    cles_acceptees().ajouter(cle);
    return true;
}

Resultat<void> verifier(Vue publique, Vue message, Vue signature) {
    if (publique.size() != TAILLE_CLE_VERIFICATION)
        return erreur("clé de vérification de taille invalide");
    thread_local ClesConstruites construites;
    EVP_PKEY* deja = construites.trouver(publique);
    // OpenSSL takes such keys, and under a key of small order a signature with R the neutral
    // point and S zero verifies over any message. A key off the curve fails the check below,
    // which then tells it apart from a bad signature.
    if (deja == nullptr && !cle_verification_acceptable(publique)) return erreur("clé de vérification invalide");
    if (signature.size() != TAILLE_SIGNATURE) return erreur("signature invalide");
    Cle nouvelle;
    if (deja == nullptr) {
        nouvelle = cle_brute_publique(EVP_PKEY_ED25519, publique);
        if (!nouvelle) return erreur("clé de vérification invalide");
    }
    ContexteCondensat contexte(EVP_MD_CTX_new());
    if (!contexte || EVP_DigestVerifyInit_ex(contexte.get(), nullptr, nullptr, nullptr, nullptr,
                                             deja != nullptr ? deja : nouvelle.get(), nullptr) != 1)
        panne("Ed25519 : initialisation");
    if (EVP_DigestVerify(contexte.get(), signature.data(), signature.size(), message.data(),
                         message.size()) != 1)
        return erreur(point_ed25519_acceptable(publique) ? "signature invalide"
                                                         : "clé de vérification invalide");
    if (nouvelle) construites.garder(publique, std::move(nouvelle));
    return {};
}

}  // namespace quorlin::mls::primitives
