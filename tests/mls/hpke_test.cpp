/*
 * Checks HPKE against fixed published values and against fresh key pairs. The fixed values pin key
 * derivation, decryption and export byte for byte, which a round trip alone could not do, since
 * sealing and opening could share the same mistake. The other tests use the one-shot seal and open
 * calls, first to show that a matching set of inputs works, then that a changed input or a
 * degenerate public key is refused.
 */
#include "mls/hpke.hpp"

#include <gtest/gtest.h>

#include "mls/primitives.hpp"
#include "outils.hpp"

namespace quorlin::mls {
namespace {

using essais::hex;

// The published example of base mode with DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 and
// AES-128-GCM: the receiver derives its key pair, opens the first two messages and exports.
TEST(Hpke, ExemplePublie) {
    primitives::Paire destinataire = hpke::deriver_paire(
        hex("6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037"));
    // A mismatch here points to key derivation rather than to the later decryption steps; EXPECT
    // lets the test carry on and report those too.
    EXPECT_EQ(destinataire.privee.exposer(),
              hex("4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8"));

    Octets enc = hex("37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431");
    Octets info = hex("4f6465206f6e2061204772656369616e2055726e");
    auto contexte = hpke::preparer_destinataire(enc, destinataire.privee, info);
    ASSERT_TRUE(contexte) << contexte.erreur();

    Octets clair = hex("4265617574792069732074727574682c20747275746820626561757479");
    struct Message {
        std::string_view aad, chiffre;
    };
    const Message messages[] = {
        {"436f756e742d30",
         "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc5"
         "3a52ae8218a355a96d8770ac83d07bea87e13c512a"},
        {"436f756e742d31",
         "af2d7e9ac9ae7e270f46ba1f975be53c09f8d875bdc85354"
         "58c2494e8a6eab251c03d0c22a56b8ca42c2063b84"},
    };
    // Order matters: the HPKE nonce depends on a sequence number held in the context, so the
    // second message opens only after the first has succeeded. ASSERT therefore ends the test at
    // the first failure. Each ciphertext is 45 bytes: 29 of plaintext plus a 16-byte tag.
    for (const auto& m : messages) {
        SCOPED_TRACE(m.aad);
        auto ouvert = contexte->ouvrir(hex(m.aad), hex(m.chiffre));
        ASSERT_TRUE(ouvert) << ouvert.erreur();
        EXPECT_EQ(ouvert->exposer(), clair);
    }

    struct Export {
        std::string_view contexte, valeur;
    };
    const Export exports[] = {
        {"", "3853fe2b4035195a573ffc53856e77058e15d9ea064de3e59f4961d0095250ee"},
        {"00", "2e8f0b54673c7029649d4eb9d5e33bf1872cf76d623ff164ac185da9e88c21a5"},
        {"54657374436f6e74657874",
         "e9e43065102c3836401bed8c3c3c75ae46be1639869391d62c61f1ec7af54931"},
    };
    for (const auto& e : exports) {
        SCOPED_TRACE(e.contexte);
        // In HPKE, exported values do not depend on the sequence number, so having opened two
        // messages first does not alter them.
        EXPECT_EQ(contexte->exporter(hex(e.contexte), 32).exposer(), hex(e.valeur));
    }
}

TEST(Hpke, SeulLeBonDestinataireOuvre) {
    primitives::Paire destinataire = primitives::generer_dh();
    primitives::Paire autre = primitives::generer_dh();
    Octets info = hex("01"), aad = hex("02"), clair = hex("0304");
    auto scelle = hpke::sceller(destinataire.publique, info, aad, clair);
    ASSERT_TRUE(scelle) << scelle.erreur();

    auto ouvert = hpke::ouvrir(scelle->enc, destinataire.privee, info, aad, scelle->chiffre);
    ASSERT_TRUE(ouvert) << ouvert.erreur();
    EXPECT_EQ(ouvert->exposer(), clair);

    Octets chiffre_modifie = scelle->chiffre;
    // Flips one bit and keeps the length, so the refusal has to come from authentication, not from
    // a size check.
    chiffre_modifie[0] ^= 1;
    Octets autre_valeur = hex("09");
    struct Cas {
        std::string_view nom;
        Vue privee, info, aad, chiffre;
    };
    // Each row differs from the successful call above in exactly one argument, so a refusal can be
    // traced to that argument.
    const Cas refus[] = {
        {"autre clé", autre.privee, info, aad, scelle->chiffre},
        {"autre info", destinataire.privee, autre_valeur, aad, scelle->chiffre},
        {"autres données associées", destinataire.privee, info, autre_valeur, scelle->chiffre},
        {"chiffré modifié", destinataire.privee, info, aad, chiffre_modifie},
    };
    for (const auto& c : refus) {
        SCOPED_TRACE(c.nom);
        EXPECT_FALSE(hpke::ouvrir(scelle->enc, c.privee, c.info, c.aad, c.chiffre));
    }
}

TEST(Hpke, ClePubliqueDOrdreFaibleRefusee) {
    // The all-zero point and the point of order 8 give an all-zero shared secret.
    primitives::Paire destinataire = primitives::generer_dh();
    // X25519 clamps private scalars to multiples of 8, which sends these points to zero whatever
    // the key.
    for (std::string_view point :
         {"0000000000000000000000000000000000000000000000000000000000000000",
          "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
        SCOPED_TRACE(point);
        EXPECT_FALSE(hpke::sceller(hex(point), {}, {}, hex("00")));
        // Here the point stands in for the sender's encapsulated key. The 17 bytes leave room for
        // a 16-byte tag and one byte of message, so the input is not too short to open.
        EXPECT_FALSE(hpke::ouvrir(hex(point), destinataire.privee, {}, {}, Octets(17)));
    }
}

}  // namespace
}  // namespace quorlin::mls
