// The forms the page and the account service see: the key identifier, the two signature
// encodings, the challenge, the prompt's reason and the failure texts.

#include "commun/base64.hpp"
#include "natif/securite.hpp"
#include "natif/services_linux.hpp"

#include <gtest/gtest.h>

namespace quorlin::natif::securite {
namespace {

using services_natifs::Octets;

Octets hex(std::string_view h) { return *commun::base64::decoder_hex(h); }

TEST(SignatureDer, VersR_sEtRetour) {
    // r and s without their high bit set: their minimal DER form is 32 bytes.
    std::string r32, s32(64, '1');
    for (int i = 0; i < 32; ++i) r32 += "2a";
    struct Cas {
        std::string der;  // hexadecimal
        std::optional<std::string> rs;
    };
    const std::string r_haut = "80" + std::string(62, '0');
    const Cas cas[] = {
        // r with its high bit set: 33 bytes with a leading zero.
        {"3045022100" + r_haut + "0220" + s32, r_haut + s32},
        // r of 31 bytes: placed to the right.
        {"3043021f" + std::string(62, '1') + "0220" + s32, "00" + std::string(62, '1') + s32},
        {"3044" "0220" + r32 + "0220" + s32, r32 + s32},
        // A byte after s, a long-form length, an INTEGER of length 0, a 33-byte value without reason.
        {"3045" "0220" + r32 + "0220" + s32 + "00", std::nullopt},
        {"308144" "0220" + r32 + "0220" + s32, std::nullopt},
        {"3024" "0200" "0220" + s32, std::nullopt},
        {"3045022100" + std::string(2, '1') + std::string(62, '0') + "0220" + s32, std::nullopt},
        // Small values: one byte each, placed to the right.
        {"3006020101020101", std::string(62, '0') + "01" + std::string(62, '0') + "01"},
    };
    for (const auto& c : cas) {
        auto lu = der_vers_p1363(hex(c.der));
        if (!c.rs) {
            ASSERT_FALSE(lu) << c.der;
            EXPECT_EQ(lu.erreur(), SIGNATURE_DER_ILLISIBLE) << c.der;
            continue;
        }
        ASSERT_TRUE(lu) << c.der;
        EXPECT_EQ(commun::base64::encoder_hex(*lu), *c.rs) << c.der;
        // And back: the platform's DER form of r‖s is the minimal one.
        EXPECT_EQ(commun::base64::encoder_hex(services_linux::der_depuis_p1363(*lu)), c.der);
    }
    EXPECT_EQ(commun::base64::encoder_hex(services_linux::der_depuis_p1363(Octets(64, 0))), "3006020100020100");
}

TEST(CleAppareil, IdentifiantEtFormeP256) {
    Octets point(65, 7);
    point[0] = 0x04;
    const auto spki = services_linux::spki_p256(point);
    ASSERT_TRUE(spki);
    EXPECT_EQ(spki->size(), 91u);
    EXPECT_TRUE(est_spki_p256(*spki));
    const auto id = identifiant_cle(*spki);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id, commun::base64::encoder_hex(commun::crypto::sha256(*spki)).substr(0, 32));
    auto abime = *spki;
    abime[26] = 0x02;
    EXPECT_FALSE(est_spki_p256(abime));
    EXPECT_FALSE(services_linux::spki_p256(Octets(64, 4)));
}

TEST(CleAppareil, Defis) {
    EXPECT_EQ(*lire_defi("  ABCDEFGHabcdefgh  "), "ABCDEFGHabcdefgh");
    EXPECT_TRUE(lire_defi(std::string(512, 'A')));
    for (std::string_view refuse : {"ABCDEFGHabcdefg", "ABCDEFGH+bcdefgh", "ABCDEFGH/bcdefgh", "ABCDEFGH bcdefgh"})
        EXPECT_EQ(lire_defi(refuse).erreur(), DEFI_ILLISIBLE) << refuse;
    EXPECT_EQ(lire_defi(std::string(513, 'A')).erreur(), DEFI_ILLISIBLE);
}

TEST(ConfirmationIdentite, RaisonEtTextes) {
    EXPECT_EQ(preparer_raison_confirmation("   "), "Confirmer votre identité");
    EXPECT_EQ(preparer_raison_confirmation(std::string(200, 'x')), std::string(120, 'x'));
    std::string accents;
    for (int i = 0; i < 120; ++i) accents += "é";
    EXPECT_EQ(preparer_raison_confirmation(accents), accents);
    EXPECT_EQ(traduire_erreur_biometrie("annule"), "Confirmation biométrique refusée.");
    EXPECT_EQ(traduire_erreur_biometrie(std::nullopt), "Confirmation biométrique refusée.");
    EXPECT_EQ(traduire_erreur_biometrie("Bloque"), "Confirmation biométrique refusée.");
    EXPECT_EQ(traduire_erreur_biometrie("erreur"), "La confirmation biométrique a échoué.");
}

}  // namespace
}  // namespace quorlin::natif::securite
