/*
 * Follows a message payload from preparation to proof. The content is hashed with a nonce into an
 * engagement, and the device signs a franking text that holds this engagement, the ids and the
 * timestamp. verifier_preuve then needs the proof, the engagement and the public key to agree.
 * Other tests fix the JSON form, the inputs that the reader refuses, and the ban on zero bytes
 * inside the text parts.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chiffrement_perso/attestation.hpp"
#include "chiffrement_perso/charge.hpp"
#include "chiffrement_perso/encodage.hpp"
#include "mls/primitives.hpp"
#include "outils.hpp"

namespace quorlin::perso {
namespace {

using namespace charge;
using namespace std::string_literals;
using encodage::encoder_base64_url;
using erreurs::ErreurPerso;
using essais::octets;

TEST(Charge, TextesEtiquetes) {
    const Octets nonce(32, 0x11);
    // The result is a 32-byte hash in unpadded base64url, hence 43 characters. The raw nonce runs
    // straight into the genre with no separator, which works because its length is fixed.
    const std::string engagement = calculer_engagement(nonce, "texte", "salut");
    EXPECT_EQ(engagement.size(), 43u);
    EXPECT_EQ(engagement,
              encoder_base64_url(mls::primitives::hacher(
                  octets("e2e-perso-engagement-v1\0"s + std::string(32, '\x11') + "texte\0salut"s))));
    EXPECT_NE(calculer_engagement(Octets(32, 0x12), "texte", "salut"), engagement);
    // The zero byte keeps genre and contenu apart.
    EXPECT_NE(calculer_engagement(nonce, "text", "esalut"), engagement);

    EXPECT_EQ(construire_aad_message("e2e_01", "ENG"), octets("e2e-perso-aad-v1\0e2e_01\0ENG"s));
    struct Cas {
        std::int64_t horodatage;
        std::string_view ecrit;
    };
    // INT64_MIN is the edge case: it has no positive counterpart, so code that negated the value
    // before writing its digits would overflow.
    for (const Cas& c : {Cas{0, "0"}, Cas{-1500, "-1500"}, Cas{1700000000000, "1700000000000"},
                         Cas{INT64_MIN, "-9223372036854775808"}}) {
        SCOPED_TRACE(c.ecrit);
        EXPECT_EQ(construire_texte_franking("conv", "e2e_01", "poste", c.horodatage, "ENG"),
                  octets("e2e-perso-franking-v1\0conv\0e2e_01\0poste\0"s + std::string(c.ecrit) + "\0ENG"s));
    }
    // Parts are hashed end to end with no separator, so "ab", "" and "c" give the hash of "abc". A
    // caller that needs the boundaries must put its own separators in the parts.
    EXPECT_EQ(hacher_parties({octets("ab"), octets(""), octets("c")}), mls::primitives::hacher(octets("abc")));
}

// A payload signed by a fresh device key, as the sending side builds it.
struct Envoi {
    // This member must stay above preparee: members are initialised in declaration order, and
    // preparee signs with this seed.
    attestation::CleMaitresse cle = attestation::generer_cle_maitresse();
    ChargePreparee preparee =
        preparer_charge(cle.graine, "conv", "compte", "poste", -42, "texte", "bonjour");
    std::string publique = encoder_base64_url(cle.publique);
};

TEST(Charge, PreparationEtPreuve) {
    const Envoi e;
    const Charge& c = e.preparee.charge;
    // Four characters of prefix and 32 hexadecimal digits make 36. The digit search below starts
    // at index 4 because "_" is not a hexadecimal digit.
    EXPECT_EQ(c.idClient.size(), 36u);
    EXPECT_EQ(c.idClient.rfind("e2e_", 0), 0u);
    EXPECT_EQ(c.idClient.find_first_not_of("0123456789abcdef", 4), std::string::npos);
    EXPECT_EQ(c.nonce.size(), 43u);
    // A 64-byte signature takes 86 characters without padding.
    EXPECT_EQ(c.signature.size(), 86u);
    EXPECT_EQ(e.preparee.aad, construire_aad_message(c.idClient, e.preparee.engagement));
    EXPECT_TRUE(verifier_preuve(preuve_de(c), e.preparee.engagement, e.publique).ok());

    const auto refus = [&](const Preuve& p, std::string_view cle) {
        return verifier_preuve(p, e.preparee.engagement, cle).erreur();
    };
    Preuve p = preuve_de(c);
    p.v = 2;
    EXPECT_EQ(refus(p, e.publique), ErreurPerso(erreurs::PreuveRefusee{"version"}));
    p = preuve_de(c);
    p.nonce = encoder_base64_url(Octets(16, 1));
    EXPECT_EQ(refus(p, e.publique), ErreurPerso(erreurs::PreuveRefusee{"nonce"}));
    // A single character carries six bits, too few for a byte, so the error is about base64 and
    // not about the nonce.
    p.nonce = "A";
    EXPECT_EQ(refus(p, e.publique), ErreurPerso(erreurs::FormatInvalide{"base64"}));
    p = preuve_de(c);
    // The franking text holds the engagement but not the content, so the signature still matches
    // here and only the recomputed engagement reveals the change.
    p.contenu = "bonjouR";
    EXPECT_EQ(refus(p, e.publique), ErreurPerso(erreurs::PreuveRefusee{"contenu différent de celui envoyé"}));
    p = preuve_de(c);
    // The timestamp is outside the engagement, so this change is caught by the signature alone.
    p.horodatage = 42;
    EXPECT_EQ(refus(p, e.publique), ErreurPerso(erreurs::PreuveRefusee{"signature"}));
    p = preuve_de(c);
    // A signature of the wrong length is reported like one that does not match, while a public key
    // of the wrong length below is a format error.
    p.signature = encoder_base64_url(Octets(63, 0));
    EXPECT_EQ(refus(p, e.publique), ErreurPerso(erreurs::PreuveRefusee{"signature"}));
    EXPECT_EQ(refus(preuve_de(c), encoder_base64_url(attestation::generer_cle_maitresse().publique)),
              ErreurPerso(erreurs::PreuveRefusee{"signature"}));
    EXPECT_EQ(refus(preuve_de(c), encoder_base64_url(Octets(31, 1))),
              ErreurPerso(erreurs::FormatInvalide{"clé publique"}));
}

TEST(Charge, EcritureEtLecture) {
    const Envoi e;
    const Charge& c = e.preparee.charge;
    const std::string texte = ecrire_charge(c);
    // The text is compared byte for byte, which fixes the key order and the absence of spaces.
    EXPECT_EQ(texte, R"({"v":1,"conversationId":"conv","idClient":")" + c.idClient +
                         R"(","compteId":"compte","appareilId":"poste","horodatage":-42,"genre":"texte","contenu":"bonjour","nonce":")" +
                         c.nonce + R"(","signature":")" + c.signature + R"("})");
    EXPECT_EQ(*lire_charge(texte), c);
    EXPECT_EQ(*lire_charge(" \n" + texte + "\t "), c);

    // The reader also takes a bare array, with the values in the same order as the keys of the
    // object.
    const auto tableau = nlohmann::json::array(
        {1, "conv", c.idClient, "compte", "poste", -42, "texte", "bonjour", c.nonce, c.signature});
    EXPECT_EQ(*lire_charge(tableau.dump()), c);
    auto objet = nlohmann::json::parse(texte);
    objet["inconnue"] = {1, 2};
    EXPECT_EQ(*lire_charge(objet.dump()), c);

    const ErreurPerso refus = erreurs::FormatInvalide{"charge"};
    const auto sans = [&](const char* cle) {
        auto o = nlohmann::json::parse(texte);
        o.erase(cle);
        return o.dump();
    };
    const auto avec = [&](const char* cle, nlohmann::json valeur) {
        auto o = nlohmann::json::parse(texte);
        o[cle] = std::move(valeur);
        return o.dump();
    };
    // The numbers sit just outside what is accepted: 256 and -1 do not fit the version,
    // 9223372036854775808 is one above INT64_MAX, and 1.0 is refused for being a floating-point
    // number. The duplicate key case drops the first seven characters of the text, {"v":1, and
    // puts back an opening with "v" twice. The long array case swaps the closing bracket for an
    // eleventh element.
    const std::string refuses[] = {
        sans("nonce"),
        sans("v"),
        avec("v", 256),
        avec("v", -1),
        avec("v", 1.0),
        avec("v", "1"),
        avec("horodatage", 9223372036854775808ull),
        avec("horodatage", 1.5),
        avec("genre", nullptr),
        texte + "x",
        texte + texte,
        R"({"v":1,"v":1,)" + texte.substr(7),  // a key twice
        "[1]",
        tableau.dump().substr(0, tableau.dump().size() - 1) + ",1]",
        "\"texte\"",
        "",
    };
    for (const auto& t : refuses) {
        SCOPED_TRACE(t);
        EXPECT_EQ(lire_charge(t).erreur(), refus);
    }
    // The reader takes a version it does not know. Refusing it is left to verifier_preuve, which
    // rejects version 2 above.
    EXPECT_EQ(lire_charge(avec("v", 7))->v, 7);
    EXPECT_EQ(lire_charge(avec("horodatage", INT64_MIN))->horodatage, INT64_MIN);
}

// The hashed and signed texts separate their parts with a zero byte: a part that holds one is
// refused, or two payloads would share one engagement and one signature.
TEST(Charge, OctetNulRefuse) {
    const Envoi e;
    const Octets nonce(32, 0x11);
    const std::string engagement = calculer_engagement(nonce, "texte", "salut\0toi"s);
    // Both calls hash "texte", "salut" and "toi" with zero bytes between them. calculer_engagement
    // does not refuse such parts itself, so its callers have to.
    ASSERT_EQ(engagement, calculer_engagement(nonce, "texte\0salut"s, "toi"));
    const auto signature = mls::primitives::signer(
        e.cle.graine, construire_texte_franking("conv", "e2e_01", "poste", 0, engagement));
    // This proof has a matching engagement and a genuine signature over it. Only the check for a
    // zero byte inside a part can refuse it.
    Preuve p{1, "conv", "e2e_01", "poste", 0, "texte\0salut"s, "toi",
             encoder_base64_url(nonce), encoder_base64_url(*signature)};
    EXPECT_EQ(verifier_preuve(p, engagement, e.publique).erreur(),
              ErreurPerso(erreurs::PreuveRefusee{"contenu différent de celui envoyé"}));
    p.genre = "texte";
    p.contenu = "salut\0toi"s;
    EXPECT_FALSE(verifier_preuve(p, engagement, e.publique).ok());
    // ("e2e_01\0poste", "x") and ("e2e_01", "poste\0x") would frank the same text.
    p = preuve_de(e.preparee.charge);
    p.appareilId += "\0x"s;
    EXPECT_EQ(verifier_preuve(p, e.preparee.engagement, e.publique).erreur(),
              ErreurPerso(erreurs::PreuveRefusee{"signature"}));

    // The reader refuses a payload with such a text, and the sending side never makes one.
    for (const char* cle : {"conversationId", "idClient", "compteId", "appareilId", "genre", "contenu"}) {
        SCOPED_TRACE(cle);
        auto json = nlohmann::json::parse(ecrire_charge(e.preparee.charge));
        // dump() writes the zero byte as an escape, so the JSON is well formed and the refusal
        // comes from the decoded value.
        json[cle] = "a\0b"s;
        EXPECT_EQ(lire_charge(json.dump()).erreur(), ErreurPerso(erreurs::FormatInvalide{"charge"}));
    }
    // The sending side throws here, where the reader and the verifier return an error value.
    EXPECT_THROW(preparer_charge(e.cle.graine, "conv", "compte", "poste", 0, "texte\0salut"s, "toi"),
                 std::invalid_argument);
}

}  // namespace
}  // namespace quorlin::perso
