/*
 * Exercises the link between a master key and a device key: the bytes that are signed, the errors
 * that verification returns and the checks on ids and keys. AppareilAtteste supplies fresh key
 * pairs and a record that verifies, so a test can spoil one field and pin down the error it
 * causes. The expected error matters as much as the refusal, since a format error, a bad signature
 * and a missing attestation are told apart. The last tests cover master key loading, the contact
 * book and the two decoders.
 */
#include <gtest/gtest.h>

#include "chiffrement_perso/attestation.hpp"
#include "chiffrement_perso/encodage.hpp"
#include "mls/primitives.hpp"
#include "outils.hpp"

namespace quorlin::perso {
namespace {

using namespace attestation;
using namespace std::string_literals;
using encodage::encoder_base64_url;
using erreurs::ErreurPerso;

// Both pairs are made once per instance, while record() signs again at each call. A changed copy
// therefore leaves the next record intact, and ids passed to record() are covered by its
// signature.
struct AppareilAtteste {
    CleMaitresse maitre = generer_cle_maitresse();
    CleMaitresse appareil = generer_cle_maitresse();

    AppareilPublic record(std::string compte = "c", std::string id = "a") const {
        return {compte, id, encoder_base64_url(appareil.publique), encoder_base64_url(maitre.publique),
                *signer_attestation(maitre, compte, id, appareil.publique)};
    }
};

TEST(Attestation, TextesSignes) {
    // Bytes 0xFB encode as "-_v7", so the expected text also tells the URL alphabet from the
    // standard one.
    const Octets cle(32, 0xFB);
    const Octets texte = texte_attestation("c", "a", cle);
    // 24 bytes of label, three zero bytes, one byte for each id and 43 characters for the 32-byte
    // key make 72.
    EXPECT_EQ(texte.size(), 72u);
    EXPECT_EQ(texte, essais::octets("e2e-perso-attestation-v1\0c\0a\0"s + encoder_base64_url(cle)));
    EXPECT_EQ(texte_annulation("c", "CLE"), essais::octets("e2e-perso-annulation-v1\0c\0CLE"s));

    const AppareilAtteste a;
    const std::string signature = signer_annulation(a.maitre, "c", "CLE");
    EXPECT_TRUE(mls::primitives::verifier(a.maitre.publique, texte_annulation("c", "CLE"),
                                          *encodage::decoder_base64_url(signature)));
}

TEST(Attestation, Verification) {
    const AppareilAtteste a;
    EXPECT_TRUE(verifier_attestation(a.record()).ok());

    const auto refus = [](const AppareilPublic& r) { return verifier_attestation(r).erreur(); };
    const ErreurPerso non_atteste = erreurs::AppareilNonAtteste{};
    AppareilPublic r = a.record();
    r.appareilId = "b";  // made for another device
    EXPECT_EQ(refus(r), non_atteste);
    r = a.record();
    r.cleMaitre = encoder_base64_url(generer_cle_maitresse().publique);
    EXPECT_EQ(refus(r), non_atteste);
    r = a.record();
    // A master key of 31 bytes is a format error, whereas a well-formed but different one above
    // only leaves the device unattested.
    r.cleMaitre = encoder_base64_url(Octets(a.maitre.publique.begin(), a.maitre.publique.end() - 1));
    EXPECT_EQ(refus(r), ErreurPerso(erreurs::FormatInvalide{"clé publique"}));
    r = a.record();
    r.attestation = encoder_base64_url(Octets(63, 1));
    EXPECT_EQ(refus(r), ErreurPerso(erreurs::SignatureInvalide{}));
    r = a.record();
    // A device key of the wrong length is reported as unattested, unlike a master key of the wrong
    // length.
    r.cleSignature = encoder_base64_url(Octets(33, 1));
    EXPECT_EQ(refus(r), non_atteste);
    r = a.record();
    r.cleSignature = "pas+base64";
    EXPECT_EQ(refus(r), ErreurPerso(erreurs::FormatInvalide{"base64"}));
    // A device key of small order, even attested, is refused.
    const Octets neutre = essais::hex("0100000000000000000000000000000000000000000000000000000000000000");
    r = a.record();
    r.cleSignature = encoder_base64_url(neutre);
    // Signing again over the new key makes the attestation match, so the refusal can only come
    // from the check on the key itself.
    r.attestation = *signer_attestation(a.maitre, "c", "a", neutre);
    EXPECT_EQ(refus(r), ErreurPerso(erreurs::FormatInvalide{"clé publique"}));
    // A master key of small order would accept any signature.
    r = a.record();
    r.cleMaitre = encoder_base64_url(essais::hex("0100000000000000000000000000000000000000000000000000000000000000"));
    EXPECT_EQ(refus(r), ErreurPerso(erreurs::FormatInvalide{"clé publique"}));
}

TEST(Attestation, IdentifiantsSansAmbiguite) {
    const AppareilAtteste a;
    const ErreurPerso identifiant = erreurs::FormatInvalide{"identifiant"};
    // Each pair has one bad id: a slash in the account, a zero byte, a control character (U+0085
    // is the two bytes C2 85) or invalid UTF-8. With a slash allowed, account "c/x" and device "a"
    // would join as "c/x/a", which reads back as "c" and "x/a".
    const std::pair<std::string, std::string> refuses[] = {
        {"c/x", "a"}, {"c\0x"s, "a"}, {"c", "a\0b"s}, {"c", "a\nb"}, {"c\x7f", "a"},
        {"c", "a\xC2\x85"}, {"c\xFF", "a"},
    };
    for (const auto& [compte, id] : refuses) {
        SCOPED_TRACE(compte + "|" + id);
        EXPECT_EQ(valider_identifiants(compte, id).erreur(), identifiant);
        EXPECT_EQ(signer_attestation(a.maitre, compte, id, a.appareil.publique).erreur(), identifiant);
        AppareilPublic r = a.record();
        r.compteId = compte;
        r.appareilId = id;
        // The signature no longer matches these ids either, so this error shows that the ids are
        // judged first.
        EXPECT_EQ(verifier_attestation(r).erreur(), identifiant);
    }
    // A device id may hold "/": the identity is split at its first one.
    EXPECT_TRUE(valider_identifiants("compte é", "poste/2").ok());
}

TEST(Attestation, CleMaitresseEtCarnet) {
    for (std::size_t taille : {31u, 33u})
        EXPECT_EQ(charger_cle_maitresse(Octets(taille, 1)).erreur(),
                  ErreurPerso(erreurs::FormatInvalide{"clé maîtresse"}));
    const auto cle = charger_cle_maitresse(Octets(32, 1));
    ASSERT_TRUE(cle.ok());
    EXPECT_EQ(cle->publique, *mls::primitives::publique_signature(Octets(32, 1)));

    CarnetCles carnet;
    // The fields are the key, the verified flag, the change alert and the former keys.
    carnet.contacts["bob"] = {"K1", false, true, {"K0"}};
    EXPECT_FALSE(marquer_cle_verifiee(carnet, "alice", "K1"));
    EXPECT_FALSE(marquer_cle_verifiee(carnet, "bob", "K2"));
    EXPECT_FALSE(carnet.contacts["bob"].verifie);
    EXPECT_TRUE(marquer_cle_verifiee(carnet, "bob", "K1"));
    // Marking sets the verified flag alone: the alert and the former keys stay as they were.
    EXPECT_EQ(carnet.contacts["bob"], (enregistrements::EntreeCle{"K1", true, true, {"K0"}}));
}

TEST(Attestation, DecodeursDeCleEtSignature) {
    EXPECT_EQ(decoder_signature(encoder_base64_url(Octets(64, 1)))->size(), 64u);
    EXPECT_EQ(decoder_signature(encoder_base64_url(Octets(65, 1))).erreur(),
              ErreurPerso(erreurs::SignatureInvalide{}));
    // "AB" carries 12 bits for one byte, and its four spare bits are 0001 instead of zero, so
    // decoding fails before any length check.
    EXPECT_EQ(decoder_signature("AB").erreur(), ErreurPerso(erreurs::FormatInvalide{"base64"}));
    const Octets publique = generer_cle_maitresse().publique;
    EXPECT_EQ(*decoder_cle_verification(encoder_base64_url(publique)), publique);
    EXPECT_EQ(decoder_cle_verification("AB").erreur(), ErreurPerso(erreurs::FormatInvalide{"base64"}));
}

}  // namespace
}  // namespace quorlin::perso
