#include "chiffrement_perso/primitives.hpp"

#include <memory>
#include <stdexcept>

#include <argon2.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

namespace quorlin::perso::primitives {

namespace {

struct LibererBn {
    void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
struct LibererContexteBn {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, LibererBn>;

[[noreturn]] void panne(const char* quoi) { throw std::runtime_error(quoi); }

Bn nouveau() {
    Bn n(BN_new());
    if (!n) panne("BN_new");
    return n;
}

Bn depuis_hex(const char* hex) {
    BIGNUM* n = nullptr;
    if (!BN_hex2bn(&n, hex)) panne("BN_hex2bn");
    return Bn(n);
}

// Arithmetic modulo p = 2^255 - 19 on the twisted Edwards curve -x^2 + y^2 = 1 + d x^2 y^2.
struct Corps {
    Bn p = depuis_hex("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED");
    Bn d = depuis_hex("52036CEE2B6FFE738CC740797779E89800700A4D4141D8AB75EB4DCA135978A3");
    std::unique_ptr<BN_CTX, LibererContexteBn> ctx{BN_CTX_new()};

    Bn mul(const BIGNUM* a, const BIGNUM* b) {
        Bn r = nouveau();
        if (!BN_mod_mul(r.get(), a, b, p.get(), ctx.get())) panne("BN_mod_mul");
        return r;
    }
    Bn add(const BIGNUM* a, const BIGNUM* b) {
        Bn r = nouveau();
        if (!BN_mod_add(r.get(), a, b, p.get(), ctx.get())) panne("BN_mod_add");
        return r;
    }
    Bn sub(const BIGNUM* a, const BIGNUM* b) {
        Bn r = nouveau();
        if (!BN_mod_sub(r.get(), a, b, p.get(), ctx.get())) panne("BN_mod_sub");
        return r;
    }
    Bn inv(const BIGNUM* a) {
        Bn r = nouveau();
        if (!BN_mod_inverse(r.get(), a, p.get(), ctx.get())) panne("BN_mod_inverse");
        return r;
    }
    Bn exp(const BIGNUM* a, const BIGNUM* e) {
        Bn r = nouveau();
        if (!BN_mod_exp(r.get(), a, e, p.get(), ctx.get())) panne("BN_mod_exp");
        return r;
    }
};

struct Point {
    Bn x, y;
};

// Affine doubling; the curve's addition law is complete (d is not a square), so no denominator
// is ever zero.
Point doubler(Corps& k, const Point& pt) {
    Bn xy = k.mul(pt.x.get(), pt.y.get());
    Bn xx = k.mul(pt.x.get(), pt.x.get());
    Bn yy = k.mul(pt.y.get(), pt.y.get());
    Bn dxxyy = k.mul(k.d.get(), k.mul(xx.get(), yy.get()).get());
    Bn un = nouveau();
    BN_one(un.get());
    Bn x = k.mul(k.add(xy.get(), xy.get()).get(), k.inv(k.add(un.get(), dxxyy.get()).get()).get());
    Bn y = k.mul(k.add(yy.get(), xx.get()).get(), k.inv(k.sub(un.get(), dxxyy.get()).get()).get());
    return {std::move(x), std::move(y)};
}

}  // namespace

Octets sha512(Vue donnees) {
    Octets empreinte(64);
    unsigned int taille = 0;
    if (!EVP_Digest(donnees.data(), donnees.size(), empreinte.data(), &taille, EVP_sha512(),
                    nullptr))
        panne("SHA-512");
    return empreinte;
}

bool point_ed25519_acceptable(Vue cle) {
    if (cle.size() != 32) return false;
    Corps k;
    // Little-endian y with the sign of x in the top bit.
    std::uint8_t y_octets[32];
    for (std::size_t i = 0; i < 32; ++i) y_octets[i] = cle[i];
    const bool signe_x = (y_octets[31] & 0x80) != 0;
    y_octets[31] &= 0x7F;
    Bn y(BN_lebin2bn(y_octets, 32, nullptr));
    if (!y) panne("BN_lebin2bn");
    if (BN_cmp(y.get(), k.p.get()) >= 0) return false;

    // x^2 = (y^2 - 1) / (d y^2 + 1); a candidate root is (u/v)^((p+3)/8), then maybe times sqrt(-1).
    Bn un = nouveau();
    BN_one(un.get());
    Bn yy = k.mul(y.get(), y.get());
    Bn u = k.sub(yy.get(), un.get());
    Bn v = k.add(k.mul(k.d.get(), yy.get()).get(), un.get());
    Bn xx = k.mul(u.get(), k.inv(v.get()).get());
    Bn e = nouveau();
    if (!BN_copy(e.get(), k.p.get()) || !BN_add_word(e.get(), 3) || !BN_rshift(e.get(), e.get(), 3))
        panne("BN");
    Bn x = k.exp(xx.get(), e.get());
    if (BN_cmp(k.mul(x.get(), x.get()).get(), xx.get()) != 0) {
        // sqrt(-1) = 2^((p-1)/4)
        Bn deux = nouveau();
        BN_set_word(deux.get(), 2);
        Bn e2 = nouveau();
        if (!BN_copy(e2.get(), k.p.get()) || !BN_sub_word(e2.get(), 1) ||
            !BN_rshift(e2.get(), e2.get(), 2))
            panne("BN");
        x = k.mul(x.get(), k.exp(deux.get(), e2.get()).get());
        if (BN_cmp(k.mul(x.get(), x.get()).get(), xx.get()) != 0) return false;  // not on the curve
    }
    if (BN_is_zero(x.get()) && signe_x) return false;  // -0 is a second text for x = 0
    if (BN_is_odd(x.get()) != signe_x) x = k.sub(k.p.get(), x.get());

    // Small order: eight times the point is the neutral element (0, 1).
    Point pt{std::move(x), std::move(y)};
    for (int i = 0; i < 3; ++i) pt = doubler(k, pt);
    return !(BN_is_zero(pt.x.get()) && BN_is_one(pt.y.get()));
}

commun::Resultat<Secret> argon2id(Vue mot_de_passe, Vue sel, Vue secret, Vue donnees_associees,
                          std::uint32_t memoire_kio, std::uint32_t passes,
                          std::uint32_t parallelisme, std::size_t longueur) {
    Secret sortie(longueur);
    // libargon2 takes mutable pointers but only reads the inputs.
    argon2_context contexte{};
    contexte.out = sortie.data();
    contexte.outlen = static_cast<std::uint32_t>(longueur);
    contexte.pwd = const_cast<std::uint8_t*>(mot_de_passe.data());
    contexte.pwdlen = static_cast<std::uint32_t>(mot_de_passe.size());
    contexte.salt = const_cast<std::uint8_t*>(sel.data());
    contexte.saltlen = static_cast<std::uint32_t>(sel.size());
    contexte.secret = const_cast<std::uint8_t*>(secret.data());
    contexte.secretlen = static_cast<std::uint32_t>(secret.size());
    contexte.ad = const_cast<std::uint8_t*>(donnees_associees.data());
    contexte.adlen = static_cast<std::uint32_t>(donnees_associees.size());
    contexte.t_cost = passes;
    contexte.m_cost = memoire_kio;
    contexte.lanes = parallelisme;
    contexte.threads = 1;  // the library starts no thread of its own
    contexte.version = ARGON2_VERSION_13;
    contexte.flags = ARGON2_DEFAULT_FLAGS;
    const int code = argon2_ctx(&contexte, Argon2_id);
    if (code != ARGON2_OK) return commun::erreur(argon2_error_message(code));
    return sortie;
}

}  // namespace quorlin::perso::primitives
