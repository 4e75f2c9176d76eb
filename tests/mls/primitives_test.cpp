#include "mls/primitives.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "outils.hpp"

namespace quorlin::mls {
namespace {

using essais::hex;

TEST(Primitives, PointsEd25519) {
    struct Cas {
        std::string_view cle;
        bool acceptee;
    };
    const Cas cas[] = {
        // The base point, and the public key of RFC 8032's first vector.
        {"5866666666666666666666666666666666666666666666666666666666666666", true},
        {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true},
        // Order 1, 2, 4 and 8.
        {"0100000000000000000000000000000000000000000000000000000000000000", false},
        {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
        {"0000000000000000000000000000000000000000000000000000000000000000", false},
        {"0000000000000000000000000000000000000000000000000000000000000080", false},
        {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", false},
        {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", false},
        // y = 2 is not on the curve; y = p is a second text for y = 0.
        {"0200000000000000000000000000000000000000000000000000000000000000", false},
        {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
        // The identity written with y = p + 1.
        {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
    };
    // Twice: the second time the good keys are remembered, and the answers must not change.
    for (int tour = 0; tour < 2; ++tour)
        for (const auto& c : cas) {
            SCOPED_TRACE(std::string(c.cle) + " tour " + std::to_string(tour));
            EXPECT_EQ(primitives::point_ed25519_acceptable(hex(c.cle)), c.acceptee);
        }
    EXPECT_FALSE(primitives::point_ed25519_acceptable(Octets(31, 1)));
    // Fresh keys are always accepted, again once remembered; a remembered key cut short is not.
    // More of them than are remembered, so that keys are evicted and found again in turn; the
    // refused keys are still refused once the memory has turned over.
    std::vector<Octets> fraiches;
    for (int i = 0; i < 4500; ++i) fraiches.push_back(primitives::generer_signature().publique);
    for (int tour = 0; tour < 2; ++tour)
        for (const auto& cle : fraiches) EXPECT_TRUE(primitives::point_ed25519_acceptable(cle));
    EXPECT_FALSE(primitives::point_ed25519_acceptable(Vue(fraiches.back()).first(31)));
    for (const auto& c : cas)
        if (!c.acceptee) {
            EXPECT_FALSE(primitives::point_ed25519_acceptable(hex(c.cle))) << c.cle;
        }
}

// Under the neutral point as a key, R the neutral point and S zero satisfy the verification
// equation for every message: such keys are refused before any signature is checked.
TEST(Primitives, SignatureSousUneCleDOrdreFaibleRefusee) {
    const Octets neutre = hex("0100000000000000000000000000000000000000000000000000000000000000");
    Octets signature = neutre;
    signature.resize(primitives::TAILLE_SIGNATURE, 0);
    for (std::string_view message : {"bonjour", "n'importe quoi"})
        EXPECT_FALSE(primitives::verifier(neutre, octets::vue(message), signature).ok());
    const primitives::Paire paire = primitives::generer_signature();
    const Octets texte = hex("0102");
    EXPECT_TRUE(primitives::verifier(paire.publique, texte, primitives::signer(paire.privee, texte).valeur()).ok());
}

// A key that verified a signature stays built for the checks after: they still refuse a
// signature that does not match, and a key that differs from it in one late byte (the same
// place among the keys kept) is never taken for it.
TEST(Primitives, CleDeVerificationGardee) {
    const primitives::Paire paire = primitives::generer_signature();
    const Octets texte = hex("0102"), autre = hex("0103");
    const Octets signature = primitives::signer(paire.privee, texte).valeur();
    Octets faussee = signature;
    faussee[40] ^= 1;
    Octets voisine = paire.publique;
    voisine[20] ^= 1;
    for (int tour = 0; tour < 2; ++tour) {
        SCOPED_TRACE(tour);
        EXPECT_TRUE(primitives::verifier(paire.publique, texte, signature).ok());
        EXPECT_EQ(primitives::verifier(paire.publique, autre, signature).erreur(), "signature invalide");
        EXPECT_EQ(primitives::verifier(paire.publique, texte, faussee).erreur(), "signature invalide");
        EXPECT_FALSE(primitives::verifier(voisine, texte, signature).ok());
    }
}

}  // namespace
}  // namespace quorlin::mls
