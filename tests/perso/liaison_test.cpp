#include <gtest/gtest.h>

#include "chiffrement_perso/encodage.hpp"
#include "chiffrement_perso/liaison.hpp"
#include "chiffrement_perso/primitives.hpp"
#include "mls/primitives.hpp"
#include "outils.hpp"

namespace quorlin::perso {
namespace {

using namespace liaison;
using encodage::encoder_base64_url;
using essais::octets;

const Octets SECRET = octets("quinze-octets!!");  // 15 bytes

TEST(Liaison, NormaliserCode) {
    struct Cas {
        std::string_view saisi;
        std::optional<std::string> attendu;
    };
    const Cas cas[] = {
        {"0123 4567 89ab-cdef ghjk mnpq", "0123456789ABCDEFGHJKMNPQ"},
        {"oooo iiii llll uuuu 0000 1111", "000011111111VVVV00001111"},
        {"0123\u00A04567\u00A089ab\u00A0cdef\u00A0ghjk\u00A0mnpq", "0123456789ABCDEFGHJKMNPQ"},
        {"\t0123\u30004567\u200A89ab\u202Fcdef\r\nghjk\u2003mnpq \v\f", "0123456789ABCDEFGHJKMNPQ"},
        {"rstv wxyz RSTV WXYZ ----rstvwxyz", "RSTVWXYZRSTVWXYZRSTVWXYZ"},
        {"0123 4567 89ab cdef ghjk mnp", std::nullopt},    // 23 symbols
        {"0123 4567 89ab cdef ghjk mnpqr", std::nullopt},  // 25 symbols
        {"0123 4567 89ab cdef ghjk mnpé", std::nullopt},   // accented letter
        {"0123 4567 89ab cdef ghjk mnp*", std::nullopt},
        {"0123_4567_89ab_cdef_ghjk_mnpq", std::nullopt},
        {"", std::nullopt},
        {"0123 4567 89ab cdef ghjk mnp\xFF", std::nullopt},  // ill-formed UTF-8
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(std::string(c.saisi));
        EXPECT_EQ(normaliser_code_crockford(c.saisi), c.attendu);
    }
}

TEST(Liaison, PreuvesSurTextesEtiquetes) {
    const std::string secret = encoder_base64_url(SECRET);
    ASSERT_EQ(secret.size(), 20u);
    const DemandeAppareil demande{"c", "a", "K", secret};
    const AppareilPublic appareil{"c", "a", "K", "M", "S"};
    const auto attendu = [](std::string_view texte) {
        return encoder_base64_url(mls::primitives::mac(SECRET, essais::octets(texte)));
    };
    using namespace std::string_literals;
    EXPECT_EQ(*calculer_preuve_liaison_cle(demande), attendu("e2e-perso-liaison-cle-v1\0c\0a\0K"s));
    EXPECT_EQ(*calculer_preuve_liaison(secret, appareil),
              attendu("e2e-perso-liaison-v1\0c\0a\0K\0M\0S"s));
    EXPECT_EQ(deriver_cle_transport(secret, "a")->exposer(),
              mls::primitives::mac(SECRET, octets("e2e-perso-transport-cle-maitre-v1\0a"s)));
    EXPECT_EQ(calculer_preuve_liaison_cle(demande)->size(), 43u);
    EXPECT_EQ(*calculer_hmac_liaison(secret, {octets("ab"), octets("c")}),
              encoder_base64_url(mls::primitives::mac(SECRET, octets("abc"))));

    // One character of any field changes the proof.
    for (std::size_t champ = 0; champ < 5; ++champ) {
        AppareilPublic autre = appareil;
        std::string* champs[] = {&autre.compteId, &autre.appareilId, &autre.cleSignature,
                                 &autre.cleMaitre, &autre.attestation};
        *champs[champ] += "x";
        EXPECT_NE(*calculer_preuve_liaison(secret, autre), *calculer_preuve_liaison(secret, appareil));
    }

    // A zero byte inside a field would let two records share a proof: ("c\0a", "K") and
    // ("c", "a\0K") give the same text.
    const erreurs::ErreurPerso identifiant = erreurs::FormatInvalide{"identifiant"};
    EXPECT_EQ(calculer_preuve_liaison_cle({"c\0a"s, "K", "L", secret}).erreur(), identifiant);
    AppareilPublic avec_nul = appareil;
    avec_nul.attestation = "S\0T"s;
    EXPECT_EQ(calculer_preuve_liaison(secret, avec_nul).erreur(), identifiant);
    EXPECT_EQ(deriver_cle_transport(secret, "a\0b"s).erreur(), identifiant);
}

TEST(Liaison, SecretRefuse) {
    for (std::size_t taille : {14u, 16u, 0u}) {
        SCOPED_TRACE(taille);
        const std::string secret = encoder_base64_url(Octets(taille, 1));
        const erreurs::ErreurPerso attendu = erreurs::PreuveAjoutInvalide{};
        EXPECT_EQ(calculer_preuve_liaison_cle({"c", "a", "K", secret}).erreur(), attendu);
        EXPECT_EQ(calculer_preuve_liaison(secret, {}).erreur(), attendu);
        EXPECT_EQ(deriver_cle_transport(secret, "a").erreur(), attendu);
    }
    EXPECT_EQ(deriver_cle_transport("pas du base64", "a").erreur(),
              erreurs::ErreurPerso(erreurs::FormatInvalide{"base64"}));
}

TEST(Liaison, CleDeCodeDeRecuperation) {
    const Octets sel(16, 0x5A);
    const auto cle = deriver_cle_code("0123456789ABCDEFGHJKMNPQ", sel, 64, 1, 1);
    ASSERT_TRUE(cle.ok());
    EXPECT_EQ(cle->size(), 32u);
    EXPECT_EQ(*deriver_cle_code("0123-4567-89ab-cdef-ghjk-mnpq", sel, 64, 1, 1), *cle);
    EXPECT_NE(*deriver_cle_code("0123456789ABCDEFGHJKMNPR", sel, 64, 1, 1), *cle);
    EXPECT_NE(*deriver_cle_code("0123456789ABCDEFGHJKMNPQ", Octets(16, 0x5B), 64, 1, 1), *cle);
    // The password is the 24 normalised ASCII symbols, nothing else.
    EXPECT_EQ(cle->exposer(),
              primitives::argon2id(octets("0123456789ABCDEFGHJKMNPQ"), sel, {}, {}, 64, 1, 1, 32)->exposer());
    const erreurs::ErreurPerso incorrect = erreurs::CodeRecuperationIncorrect{};
    EXPECT_EQ(deriver_cle_code("trop court", sel, 64, 1, 1).erreur(), incorrect);
    EXPECT_EQ(deriver_cle_code("0123456789ABCDEFGHJKMNPQ", sel, 64, 0, 1).erreur(), incorrect);
}

}  // namespace
}  // namespace quorlin::perso
