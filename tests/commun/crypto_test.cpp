/*
 * Checks the cryptographic functions against published vectors, then against altered or wrongly
 * sized input. Expected values are written in hexadecimal and turned into bytes by a local helper,
 * so they don't depend on the project's own decoder. Calls that can refuse return a result that
 * converts to false, and signature verification answers with a plain boolean. Secret buffers have
 * a type of their own, so they are copied into ordinary bytes before being compared. The last test
 * looks at raw memory to see that wiping really overwrites it.
 */
#include "commun/crypto.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quorlin::commun::crypto {
namespace {

// Expects an even number of digits, since it reads two at a time and a lone last digit would be
// ignored. An empty text gives no bytes, which the empty Ed25519 message relies on.
Octets hex(std::string_view texte) {
    Octets octets;
    for (std::size_t i = 0; i + 1 < texte.size(); i += 2)
        octets.push_back(static_cast<std::uint8_t>(std::stoi(std::string(texte.substr(i, 2)), nullptr, 16)));
    return octets;
}

// Gives views and secret buffers a common owned type that EXPECT_EQ can compare and print.
Octets copie(VueOctets vue) { return Octets(vue.begin(), vue.end()); }

// ---- Hashes and MACs -------------------------------------------------------------------------

TEST(Crypto, EmpreintesVecteursNist) {
    struct Cas {
        AlgorithmeHachage algorithme;
        std::string_view entree, attendu;
    };
    // The long messages are chosen for their padding: 56 bytes in a 64-byte SHA-256 block, and 112
    // in a 128-byte SHA-512 block, leave too little room for the length field, so a second block
    // is needed.
    const Cas cas[] = {
        {AlgorithmeHachage::Sha256, "abc",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {AlgorithmeHachage::Sha256, "",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {AlgorithmeHachage::Sha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {AlgorithmeHachage::Sha512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {AlgorithmeHachage::Sha512,
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopq"
         "klmnopqrlmnopqrsmnopqrstnopqrstu",
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
         "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
    };
    // Both objects live outside the loop so that state left by one digest would spoil the next.
    // The empty message shows it best: nothing is added, and finir() directly follows the finir()
    // for "abc".
    Hachage sha256_morceaux(AlgorithmeHachage::Sha256), sha512_morceaux(AlgorithmeHachage::Sha512);
    for (const auto& c : cas) {
        SCOPED_TRACE(c.entree);
        const bool court = c.algorithme == AlgorithmeHachage::Sha256;
        const Octets attendu = hex(c.attendu);
        EXPECT_EQ(court ? sha256(octets_de(c.entree)) : sha512(octets_de(c.entree)), attendu);

        // Fed in uneven pieces, with the same object reused after each digest.
        Hachage& morceaux = court ? sha256_morceaux : sha512_morceaux;
        // Pieces grow by three: they start at 0, 1, 5, 12, 22, 35, 51 with sizes 1, 4, 7, 10, 13,
        // 16, 19. In the 56-byte message, substr cuts the last one to 5 bytes.
        for (std::size_t debut = 0, pas = 1; debut < c.entree.size(); debut += pas, pas += 3)
            morceaux.ajouter(octets_de(c.entree.substr(debut, pas)));
        EXPECT_EQ(morceaux.finir(), attendu);
    }
}

TEST(Crypto, HmacSha256Rfc4231) {
    struct Cas {
        Octets cle;
        std::string_view donnees, attendu;
    };
    // Octets(20, 0x0b) is twenty bytes of value 0x0b, not a two-byte list. The last row, an empty
    // key with an empty message, is an edge case outside the RFC's set.
    const Cas cas[] = {
        {Octets(20, 0x0b), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {copie(octets_de("Jefe")), "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        // A key longer than the block is hashed first.
        {Octets(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {{}, "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.donnees);
        EXPECT_EQ(hmac_sha256(c.cle, octets_de(c.donnees)), hex(c.attendu));
    }
}

TEST(Crypto, HkdfRfc5869) {
    struct Cas {
        Octets materiau, sel, info;
        std::string_view prk, okm;
    };
    // Asking for 42 bytes takes two 32-byte blocks and keeps 10 bytes of the second, so both
    // chaining and truncation are exercised. The second row covers an empty salt and empty info.
    const Cas cas[] = {
        {Octets(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"),
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {Octets(22, 0x0b), {}, {},
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.prk);
        const OctetsSecrets prk = hkdf_extraire(c.sel, c.materiau);
        EXPECT_EQ(copie(prk), hex(c.prk));
        const auto okm = hkdf_developper(prk, c.info, 42);
        ASSERT_TRUE(okm);
        EXPECT_EQ(copie(*okm), hex(c.okm));
        // The one-call form must equal extraction followed by expansion, with the same argument
        // order of salt, material, info.
        const auto direct = hkdf_sha256(c.sel, c.materiau, c.info, 42);
        ASSERT_TRUE(direct);
        EXPECT_EQ(copie(*direct), hex(c.okm));
    }

    // HKDF numbers its blocks with one byte, so 255 blocks of 32 bytes, 8160 in all, is the most
    // it can give; 8161 must be refused and not wrap the counter. Zero bytes is a valid request
    // with an empty answer.
    const OctetsSecrets prk = hkdf_extraire({}, Octets(22, 0x0b));
    EXPECT_EQ(hkdf_developper(prk, {}, 255 * 32)->size(), 255u * 32);
    EXPECT_FALSE(hkdf_developper(prk, {}, 255 * 32 + 1));
    EXPECT_TRUE(hkdf_developper(prk, {}, 0)->empty());
    // The pseudorandom key must be at least as long as the hash, so 31 bytes is one too few.
    EXPECT_FALSE(hkdf_developper(Octets(31, 1), {}, 32));
}

// ---- AES-256-GCM -----------------------------------------------------------------------------

// McGrew and Viega's GCM test case 16: AES-256, 60-byte plaintext, associated data.
struct VecteurGcm {
    const Octets cle = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const Octets nonce = hex("cafebabefacedbaddecaf888");
    // Sixty bytes is three full AES blocks and one of 12 bytes, so the partial last block is
    // covered.
    const Octets clair = hex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
        "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
    const Octets associees = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    // Sealed data is the ciphertext followed by the tag: 60 + 16 = 76 bytes, with the tag on the
    // last line.
    const Octets scelle = hex(
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
        "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
        "76fc6ece0f4e1768cddf8853bb2d551b");
};

TEST(Crypto, AesGcmVecteurs) {
    const VecteurGcm v;
    auto scelle = sceller_aes_256_gcm(v.cle, v.nonce, v.clair, v.associees);
    ASSERT_TRUE(scelle);
    EXPECT_EQ(*scelle, v.scelle);
    auto clair = ouvrir_aes_256_gcm(v.cle, v.nonce, v.scelle, v.associees);
    ASSERT_TRUE(clair);
    EXPECT_EQ(*clair, v.clair);

    // Test cases 13 and 14: zero key and nonce, no associated data; empty plaintext is only a tag.
    const Octets zero_cle(32), zero_nonce(12);
    EXPECT_EQ(sceller_aes_256_gcm(zero_cle, zero_nonce, {}).valeur(),
              hex("530f8afbc74536b9a963b4f1c4cb738b"));
    EXPECT_EQ(sceller_aes_256_gcm(zero_cle, zero_nonce, Octets(16)).valeur(),
              hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"));
    EXPECT_TRUE(ouvrir_aes_256_gcm(zero_cle, zero_nonce, hex("530f8afbc74536b9a963b4f1c4cb738b"))
                    ->empty());
}

TEST(Crypto, AesGcmRefuseToutChangement) {
    const VecteurGcm v;
    // Flips each of the 608 bits in turn, in ciphertext and tag alike. Bit 483, for example, is
    // bit 3 of byte 60, the first byte of the tag. ASSERT stops at the first one accepted and
    // prints its number.
    for (std::size_t bit = 0; bit < v.scelle.size() * 8; ++bit) {
        Octets altere = v.scelle;
        altere[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        ASSERT_FALSE(ouvrir_aes_256_gcm(v.cle, v.nonce, altere, v.associees)) << bit;
    }
    // Each copy differs from the valid input as little as possible: one bit of the key, one bit of
    // the nonce's last byte, or one missing byte of associated data.
    Octets autre_cle = v.cle, autre_nonce = v.nonce, autres_associees = v.associees;
    autre_cle[0] ^= 1;
    autre_nonce[11] ^= 1;
    autres_associees.pop_back();
    // One byte less or more shifts which 16 bytes are taken as the tag, so both must fail.
    Octets tronque(v.scelle.begin(), v.scelle.end() - 1), allonge = v.scelle;
    allonge.push_back(0);
    struct Cas {
        const char* nom;
        VueOctets cle, nonce, scelle, associees;
    };
    const Cas cas[] = {
        {"autre clé", autre_cle, v.nonce, v.scelle, v.associees},
        {"autre nonce", v.cle, autre_nonce, v.scelle, v.associees},
        {"autres données associées", v.cle, v.nonce, v.scelle, autres_associees},
        {"sans données associées", v.cle, v.nonce, v.scelle, {}},
        {"tronqué", v.cle, v.nonce, tronque, v.associees},
        {"allongé", v.cle, v.nonce, allonge, v.associees},
        {"plus court qu'une étiquette", v.cle, v.nonce, VueOctets(v.scelle).first(15), v.associees},
        {"clé de 31 octets", VueOctets(v.cle).first(31), v.nonce, v.scelle, v.associees},
        {"nonce de 16 octets", v.cle, Octets(16), v.scelle, v.associees},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        EXPECT_FALSE(ouvrir_aes_256_gcm(c.cle, c.nonce, c.scelle, c.associees));
    }
    // Sealing checks sizes too: a 16-byte key would be valid for AES-128 and must not silently
    // select it.
    EXPECT_FALSE(sceller_aes_256_gcm(VueOctets(v.cle).first(16), v.nonce, v.clair));
    EXPECT_FALSE(sceller_aes_256_gcm(v.cle, Octets(8), v.clair));
}

TEST(Crypto, AesGcmAllerRetour) {
    const OctetsSecrets cle = secret_aleatoire(TAILLE_CLE_AES_256);
    const Octets nonce = octets_aleatoires(TAILLE_NONCE_GCM);
    const Octets clair = octets_aleatoires(100'000);
    auto scelle = sceller_aes_256_gcm(cle, nonce, clair);
    ASSERT_TRUE(scelle);
    // GCM adds no padding, so 100,000 bytes grow only by the 16-byte tag.
    EXPECT_EQ(scelle->size(), clair.size() + TAILLE_ETIQUETTE_GCM);
    EXPECT_EQ(ouvrir_aes_256_gcm(cle, nonce, *scelle).valeur(), clair);
}

// ---- Ed25519 ---------------------------------------------------------------------------------

TEST(Crypto, Ed25519Rfc8032) {
    struct Cas {
        std::string_view graine, publique, message, signature;
    };
    // Messages are hexadecimal like the other fields: the first is empty and the second is the
    // single byte 0x72.
    const Cas cas[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.publique);
        const Octets graine = hex(c.graine), publique = hex(c.publique), message = hex(c.message),
                     signature = hex(c.signature);
        EXPECT_EQ(cle_publique_ed25519(graine).valeur(), publique);
        // Ed25519 signatures are deterministic, with no random input, so the exact bytes can be
        // compared.
        EXPECT_EQ(signer_ed25519(graine, message).valeur(), signature);
        EXPECT_TRUE(verifier_ed25519(publique, message, signature));

        // An appended zero byte must count, even after the empty message.
        Octets autre_message = message;
        autre_message.push_back(0);
        Octets autre_signature = signature;
        // Byte 40 falls in the second half of the 64-byte signature, the scalar S; the first 32
        // bytes encode the point R.
        autre_signature[40] ^= 0x10;
        EXPECT_FALSE(verifier_ed25519(publique, autre_message, signature));
        EXPECT_FALSE(verifier_ed25519(publique, message, autre_signature));
        EXPECT_FALSE(verifier_ed25519(VueOctets(publique).first(31), message, signature));
        EXPECT_FALSE(verifier_ed25519(publique, message, VueOctets(signature).first(63)));
    }
    // A seed is exactly 32 bytes: 31 must not be padded, nor 33 cut.
    EXPECT_FALSE(cle_publique_ed25519(Octets(31)));
    EXPECT_FALSE(signer_ed25519(Octets(33), {}));
}

TEST(Crypto, Ed25519PaireNeuve) {
    const PaireEd25519 a = generer_ed25519(), b = generer_ed25519();
    EXPECT_NE(copie(a.graine), copie(b.graine));
    // The stored public key must be the one derived from the seed, or signatures made with the
    // seed would fail against it.
    EXPECT_EQ(cle_publique_ed25519(a.graine).valeur(), a.publique);
    const auto signature = signer_ed25519(a.graine, octets_de("attestation"));
    ASSERT_TRUE(signature);
    EXPECT_TRUE(verifier_ed25519(a.publique, octets_de("attestation"), *signature));
    EXPECT_FALSE(verifier_ed25519(b.publique, octets_de("attestation"), *signature));
}

// ---- Random, comparison, wiping --------------------------------------------------------------

TEST(Crypto, AleatoireEtComparaison) {
    // Two independent 32-byte draws match with probability 2^-256, so equality here means a broken
    // generator.
    EXPECT_NE(octets_aleatoires(32), octets_aleatoires(32));
    EXPECT_TRUE(octets_aleatoires(0).empty());

    struct Cas {
        std::string_view a, b;
        bool egaux;
    };
    // "abc" and "ab" agree on every byte they share, so the length must take part in the answer.
    const Cas cas[] = {
        {"", "", true}, {"abc", "abc", true}, {"abc", "abd", false},
        {"abc", "ab", false}, {"", "a", false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(std::string(c.a) + "/" + std::string(c.b));
        EXPECT_EQ(egaux_temps_constant(octets_de(c.a), octets_de(c.b)), c.egaux);
    }
}

TEST(Crypto, OctetsSecretsEffaces) {
    OctetsSecrets secret(Octets{1, 2, 3});
    // The copy must own its bytes: wiping the first secret below may not touch it.
    OctetsSecrets copie_secret = secret;
    // vider() keeps the buffer, so its old bytes can be looked at.
    const std::uint8_t* tampon = secret.data();
    secret.vider();
    EXPECT_TRUE(secret.empty());
    // The OR is zero only when all three bytes are, so one surviving byte fails the check.
    EXPECT_EQ(tampon[0] | tampon[1] | tampon[2], 0);
    EXPECT_EQ(copie(copie_secret), (Octets{1, 2, 3}));

    OctetsSecrets deplace = std::move(copie_secret);
    // Reading the source after the move is deliberate: it must be left empty, with no second
    // handle on the secret.
    EXPECT_TRUE(copie_secret.empty());
    EXPECT_EQ(copie(deplace), (Octets{1, 2, 3}));

    // Forty characters exceed the inline storage of the common standard libraries, so the text
    // sits in a heap buffer, and shrinking to 10 leaves the old characters from index 11 on in
    // place.
    std::string mot_de_passe(40, 'x');
    mot_de_passe.resize(10);   // the bytes beyond the size are secret too
    // Taken after the resize and before the wipe, which has to keep the buffer allocated for this
    // pointer to stay usable.
    const char* texte = mot_de_passe.data();
    effacer(mot_de_passe);
    EXPECT_TRUE(mot_de_passe.empty());
    // The explicit length of 40 covers the whole original text; without it, the view would stop at
    // the first zero byte.
    EXPECT_EQ(std::string_view(texte, 40), std::string(40, '\0'));
}

}  // namespace
}  // namespace quorlin::commun::crypto
