// The primitives against an independent implementation (Node's crypto) and published vectors.

#include <gtest/gtest.h>

#include "chiffrement_perso/attestation.hpp"
#include "chiffrement_perso/encodage.hpp"
#include "chiffrement_perso/primitives.hpp"
#include "mls/primitives.hpp"
#include "outils.hpp"

namespace quorlin::perso {
namespace {

using essais::hex;
using essais::node;
using essais::octets;
using mls::octets::hex;

TEST(PrimitivesPerso, Ed25519HmacSha512CommeNode) {
    const Octets graine = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    const Octets message = octets(std::string("e2e-perso-attestation-v1\0c\0a\0", 30) + "clé");
    const auto cle = attestation::charger_cle_maitresse(graine);
    ASSERT_TRUE(cle.ok());
    const std::string signature = *attestation::signer_attestation(*cle, "c", "a", Octets(32, 7));
    const std::string texte = mls::octets::hex(attestation::texte_attestation("c", "a", Octets(32, 7)));

    // Node signs with a PKCS#8 key built from the raw seed, and verifies ours.
    const std::string script = R"(
        const c = require('crypto');
        const [graine, texte, signature, cleHmac, donnees] = process.argv.slice(1).map(h => Buffer.from(h, 'hex'));
        const pkcs8 = Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), graine]);
        const prive = c.createPrivateKey({key: pkcs8, format: 'der', type: 'pkcs8'});
        const publique = c.createPublicKey(prive);
        console.log(publique.export({format: 'der', type: 'spki'}).subarray(12).toString('hex'));
        console.log(c.sign(null, texte, prive).toString('hex'));
        console.log(c.verify(null, texte, publique, signature));
        console.log(c.createHmac('sha256', cleHmac).update(donnees).digest('hex'));
        console.log(c.createHash('sha512').update(donnees).digest('hex'));
    )";
    const Octets cle_hmac = hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
    const Octets donnees = octets(std::string("texte\0avec\0des z\xC3\xA9ros", 20));
    const std::string sortie =
        node(script, {hex(graine), texte, hex(*encodage::decoder_base64_url(signature)),
                      hex(cle_hmac), hex(donnees)});
    std::vector<std::string> lignes;
    for (std::size_t debut = 0;;) {
        const auto fin = sortie.find('\n', debut);
        lignes.push_back(sortie.substr(debut, fin - debut));
        if (fin == std::string::npos) break;
        debut = fin + 1;
    }
    ASSERT_EQ(lignes.size(), 5u);
    EXPECT_EQ(lignes[0], hex(cle->publique));
    EXPECT_EQ(lignes[1], hex(*encodage::decoder_base64_url(signature)));
    EXPECT_EQ(lignes[2], "true");
    EXPECT_EQ(lignes[3], hex(mls::primitives::mac(cle_hmac, donnees)));
    EXPECT_EQ(lignes[4], hex(primitives::sha512(donnees)));
}

TEST(PrimitivesPerso, Argon2idVecteurRfc9106) {
    const auto tag = primitives::argon2id(Octets(32, 0x01), Octets(16, 0x02), Octets(8, 0x03),
                                          Octets(12, 0x04), 32, 3, 4, 32);
    ASSERT_TRUE(tag.ok());
    EXPECT_EQ(hex(tag->exposer()), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
    EXPECT_FALSE(primitives::argon2id(Octets(1), Octets(16), {}, {}, 1, 3, 1, 32).ok());  // memory
}

}  // namespace
}  // namespace quorlin::perso
