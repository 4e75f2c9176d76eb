/*
 * Checks the two ways in which people can compare keys: a safety number read aloud and a code that
 * is scanned. Both derive from a fingerprint of the account id and the key. The number sorts its
 * two halves so both sides see the same digits, whereas the code keeps them in order and depends
 * on who shows it.
 */
#include <gtest/gtest.h>

#include "chiffrement_perso/encodage.hpp"
#include "chiffrement_perso/identite.hpp"
#include "outils.hpp"

namespace quorlin::perso {
namespace {

using namespace identite;
using encodage::encoder_base64_url;
using essais::hex;
using essais::node;

const ParticipantSecurite ALICE{"alice", hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")};
const ParticipantSecurite BOB{"bob", hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c")};

TEST(Identite, NumeroSymetriqueEtCalculeAilleurs) {
    const std::string ab = calculer_numero_securite(ALICE, BOB);
    EXPECT_EQ(ab, calculer_numero_securite(BOB, ALICE));
    // Twelve groups of five digits make 60 characters, and the 11 spaces between them bring the
    // total to 71.
    ASSERT_EQ(ab.size(), 71u);

    // The same number computed by Node from the description of the fingerprint.
    const std::string script = R"(
        const c = require('crypto');
        const empreinte = (compte, cle) => {
            let h = c.createHash('sha512').update(Buffer.concat([Buffer.from([0, 0]), cle, Buffer.from(compte, 'utf8')])).digest();
            for (let i = 1; i < 5200; i++) h = c.createHash('sha512').update(Buffer.concat([h, cle])).digest();
            return h.subarray(0, 30);
        };
        const chiffres = e => {
            let s = '';
            for (let g = 0; g < 30; g += 5) s += (e.readUIntBE(g, 5) % 100000).toString().padStart(5, '0');
            return s;
        };
        const [ca, ka, cb, kb] = process.argv.slice(1);
        const da = chiffres(empreinte(ca, Buffer.from(ka, 'hex'))), db = chiffres(empreinte(cb, Buffer.from(kb, 'hex')));
        const tout = da <= db ? da + db : db + da;
        console.log(tout.match(/.{5}/g).join(' '));
    )";
    // The script hashes 5200 times in all, mixing the key in at each round, and keeps 30 of the 64
    // bytes. The halves have equal length, so comparing them as text orders them as numbers would.
    EXPECT_EQ(node(script, {ALICE.compteId, mls::octets::hex(ALICE.cle), BOB.compteId,
                            mls::octets::hex(BOB.cle)}),
              ab);

    const std::string aa = calculer_numero_securite(ALICE, ALICE);
    // With the same participant twice, both halves are equal. Each is 30 digits and 5 spaces, 35
    // characters, and the space at index 35 separates them.
    EXPECT_EQ(aa.substr(0, 35), aa.substr(36));
}

TEST(Identite, ChiffresEtSensibilite) {
    Octets empreinte(30, 0x00);
    for (int i = 5; i < 10; ++i) empreinte[i] = 0xFF;
    // Each block of five bytes is read as a big-endian number and reduced modulo 100000. Five 0xFF
    // bytes are 1099511627775, which leaves 27775; the zero blocks are padded to 00000.
    EXPECT_EQ(chiffres_empreinte(empreinte), "000002777500000000000000000000");

    const std::string numero = calculer_numero_securite(ALICE, BOB);
    ParticipantSecurite autre_cle = ALICE;
    // One flipped bit in the key, or one letter in the account id, must alter the fingerprint and
    // both forms derived from it.
    autre_cle.cle[31] ^= 1;
    ParticipantSecurite autre_compte = ALICE;
    autre_compte.compteId = "alicf";
    for (const auto* p : {&autre_cle, &autre_compte}) {
        EXPECT_NE(calculer_empreinte_securite(p->compteId, p->cle),
                  calculer_empreinte_securite(ALICE.compteId, ALICE.cle));
        EXPECT_NE(calculer_numero_securite(*p, BOB), numero);
        EXPECT_NE(construire_code_verification(*p, BOB), construire_code_verification(ALICE, BOB));
    }
}

TEST(Identite, CodeScanne) {
    // Bob shows the code meant for Alice; Alice scans it.
    const std::string code = construire_code_verification(BOB, ALICE);
    // The code holds 61 bytes, a version byte and two fingerprints of 30, which encode to 82
    // characters.
    ASSERT_EQ(code.size(), 82u);
    EXPECT_TRUE(verifier_code_scanne(code, ALICE, BOB));
    EXPECT_FALSE(verifier_code_scanne(code, BOB, ALICE));  // checked on the side that showed it

    Octets octets = *encodage::decoder_base64_url(code);
    // Byte 0 is the version, bytes 1 to 30 the first fingerprint and 31 to 60 the second. This
    // copy keeps the version and swaps the fingerprints, so a check that ignored their order would
    // accept it.
    Octets permute{0x01};
    permute.insert(permute.end(), octets.begin() + 31, octets.end());
    permute.insert(permute.end(), octets.begin() + 1, octets.begin() + 31);
    Octets version = octets;
    version[0] = 0x02;
    Octets court(octets.begin(), octets.end() - 1);
    Octets long_ = octets;
    long_.push_back(0);
    for (const Octets* o : {&permute, &version, &court, &long_})
        EXPECT_FALSE(verifier_code_scanne(encoder_base64_url(*o), ALICE, BOB));
    // Text that does not decode yields false like any other mismatch, so the caller has no
    // separate error to handle.
    EXPECT_FALSE(verifier_code_scanne(code + "=", ALICE, BOB));
    EXPECT_FALSE(verifier_code_scanne("", ALICE, BOB));
}

}  // namespace
}  // namespace quorlin::perso
