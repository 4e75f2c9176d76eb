/*
 * Pins down three small contracts that other code relies on: the text of each error, the strict
 * base64url codec, and the reading of the relay's replies. Each test runs mostly from a table
 * whose rows give an input and its exact outcome, and SCOPED_TRACE names the failing row. Failures
 * are compared as whole error values, so the kind of error and the text it carries both count.
 */
#include <gtest/gtest.h>

#include "chiffrement_perso/encodage.hpp"
#include "chiffrement_perso/erreurs.hpp"
#include "outils.hpp"

namespace quorlin::perso {
namespace {

using namespace erreurs;
using encodage::decoder_base64_url;
using encodage::encoder_base64_url;
using essais::octets;

TEST(ErreursPerso, TexteDeChaqueCas) {
    struct Cas {
        ErreurPerso erreur;
        std::string_view attendu;
    };
    const Cas cas[] = {
        {FormatInvalide{"base64"}, "format invalide : base64"},
        {SignatureInvalide{}, "signature invalide"},
        {AppareilNonAtteste{}, "appareil non attesté par la clé maîtresse de son compte"},
        {ConversationInconnue{}, "conversation inconnue sur cet appareil"},
        {RetireDeConversation{}, "cet appareil ne fait plus partie de la conversation"},
        {AppareilInconnu{"c/a"}, "appareil inconnu de l'annuaire local : c/a"},
        {CleContactChangee{"bob"},
         "la clé de ce contact a changé : confirmation de l'utilisateur requise (bob)"},
        {WelcomeInattendu{}, "ce Welcome ne correspond pas à la conversation attendue"},
        {PreuveAjoutInvalide{}, "preuve d'ajout d'appareil invalide (QR ou code de liaison)"},
        {MembreNonVerifie{}, "un membre non vérifié a été ajouté : conversation bloquée"},
        {CodeRecuperationIncorrect{}, "code de récupération incorrect"},
        {PreuveRefusee{"signature"}, "preuve d'authenticité refusée : signature"},
        {PieceAlteree{}, "intégrité de la pièce jointe rompue"},
        {AucunChangementEnAttente{}, "aucun changement en attente"},
        {Mls{"WrongWireFormat"}, "MLS : WrongWireFormat"},
    };
    // A new alternative in ErreurPerso fails here until it gets a row. Together with the index
    // check in the loop, this forces the rows to follow the order of the variant, with no
    // alternative missing or listed twice.
    ASSERT_EQ(std::size(cas), std::variant_size_v<ErreurPerso>);
    for (std::size_t i = 0; i < std::size(cas); ++i) {
        SCOPED_TRACE(cas[i].attendu);
        EXPECT_EQ(cas[i].erreur.index(), i);
        EXPECT_EQ(formater_erreur_perso(cas[i].erreur), cas[i].attendu);
    }
    // A carried text holding "{}" is inserted as it is, never read as a placeholder.
    EXPECT_EQ(formater_erreur_perso(FormatInvalide{"{}"}), "format invalide : {}");
    // A bad signature found while checking a kept proof is PreuveRefusee, not the
    // SignatureInvalide that recevoir_message returns.
    EXPECT_EQ(erreur_signature_charge(), ErreurPerso(PreuveRefusee{"signature"}));
    EXPECT_EQ(erreur_lecture_charge(), ErreurPerso(FormatInvalide{"charge"}));
    EXPECT_EQ(erreur_identifiant_groupe(), ErreurPerso(FormatInvalide{"groupe"}));
}

// The decoder accepts a single spelling for given bytes, which is why each accepted text must
// encode back to itself.
TEST(ErreursPerso, Base64UrlStrict) {
    struct Cas {
        std::string_view texte;
        bool accepte;
        Octets attendu;
    };
    // In "AB" the letters are worth 0 and 1, so the 12 bits are 000000 000001: eight make the byte
    // 0x00 and the last four, 0001, should be zero. "AAE" ends in 000100, whose two spare bits are
    // zero; "AAF" ends in 000101, whose spare bits are 01.
    const Cas cas[] = {
        {"", true, {}},
        {"AA", true, {0x00}},
        {"AB", false, {}},         // unused bits set
        {"AA==", false, {}},       // padding
        {"A", false, {}},          // length 1 mod 4
        {"AAAAA", false, {}},
        {"+w", false, {}},         // standard alphabet
        {"/w", false, {}},
        {"_w", true, {0xFF}},
        {"-_8", true, {0xFB, 0xFF}},
        {"AA A", false, {}},       // white space
        {" AA", false, {}},
        {"AA\n", false, {}},
        {"AAE", true, {0x00, 0x01}},
        {"AAF", false, {}},        // 2 unused bits set
        {"AAAA", true, {0, 0, 0}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(std::string(c.texte));
        auto r = decoder_base64_url(c.texte);
        ASSERT_EQ(r.ok(), c.accepte);
        if (c.accepte) {
            EXPECT_EQ(*r, c.attendu);
            EXPECT_EQ(encoder_base64_url(*r), c.texte);
        } else {
            EXPECT_EQ(r.erreur(), ErreurPerso(FormatInvalide{"base64"}));
        }
    }
    // Bytes of 0xFB give the 6-bit values 62, 63, 47 and 59, so the text uses both characters that
    // differ from the standard alphabet. Without padding the length is the bit count divided by
    // six, rounded up: 256 bits give 43 characters, 488 give 82.
    const std::string texte = encoder_base64_url(Octets(32, 0xFB));
    EXPECT_EQ(texte.size(), 43u);
    EXPECT_EQ(texte.find_first_of("=+/"), std::string::npos);
    EXPECT_EQ(encoder_base64_url(Octets(61, 1)).size(), 82u);
    EXPECT_EQ(encoder_base64_url(Octets(64, 1)).size(), 86u);
    EXPECT_EQ(encoder_base64_url(Octets(15, 1)).size(), 20u);
    // Every length round-trips.
    for (std::size_t n = 0; n < 40; ++n) {
        Octets o(n);
        // The cast keeps the low eight bits, so the values wrap and vary with both position and
        // length. Lengths 0 to 39 cover the three possible remainders modulo 3, hence each form of
        // ending.
        for (std::size_t i = 0; i < n; ++i) o[i] = static_cast<std::uint8_t>(i * 37 + n);
        EXPECT_EQ(*decoder_base64_url(encoder_base64_url(o)), o);
    }
}

// Statuses 200 to 299 succeed and return the body as it is, null included; 199 and 300 mark the
// two edges.
TEST(ErreursPerso, ReponseDuRelais) {
    using json = nlohmann::json;
    EXPECT_EQ(*verifier_reponse_service(ReponseRelais{204, nullptr}), json(nullptr));
    EXPECT_EQ(*verifier_reponse_service(ReponseRelais{200, json::array({1})}), json::array({1}));
    EXPECT_TRUE(verifier_reponse_service(ReponseRelais{299, json::object()}).ok());
    struct Cas {
        std::uint16_t statut;
        json corps;
        std::string erreur;
    };
    // The error text is taken from the "erreur" field only when the body is an object and the
    // field is a string. A number, a null body or an array gives an empty text, and the status is
    // kept in each case.
    const Cas echecs[] = {
        {300, json{{"erreur", "x"}}, "x"},
        {199, nullptr, ""},
        {409, json{{"erreur", "epoque"}, {"autre", 1}}, "epoque"},
        {500, json{{"erreur", 5}}, ""},
        {500, nullptr, ""},  // a body that was not JSON reaches here as null
        {404, json::array({json{{"erreur", "x"}}}), ""},
    };
    for (const auto& c : echecs) {
        SCOPED_TRACE(c.statut);
        auto r = verifier_reponse_service(ReponseRelais{c.statut, c.corps});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.erreur(), ErreurService(Statut{c.statut, c.erreur}));
    }
    // A request that got no reply has no status, so its message passes through as Transport and
    // not as Statut.
    auto transport = verifier_reponse_service(commun::erreur("délai dépassé"));
    ASSERT_FALSE(transport.ok());
    EXPECT_EQ(transport.erreur(), ErreurService(Transport{"délai dépassé"}));
}

}  // namespace
}  // namespace quorlin::perso
