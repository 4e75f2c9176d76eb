/*
 * Runs MLS content through signing, sealing and opening, as private and as public messages, and
 * checks that what comes out equals what went in, while altered, replayed or wrongly signed
 * messages are refused with a given error. Most tests build a content, let the fixture sign and
 * seal it, then open the result with the same fixture. Opening a private message uses up its key,
 * so the order of the calls within a test matters. GoogleTest builds a new fixture for each test,
 * so no used key carries over from one to the next.
 */
#include "mls/protection.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "mls/primitives.hpp"
#include "groupe_deux.hpp"
#include "outils.hpp"

namespace quorlin::mls {
namespace {

using essais::hex;
using namespace structures;

// The `application` here hides the inherited one, which takes bytes; the qualified call reaches
// that one rather than this overload.
struct ProtectionTest : testing::Test, essais::GroupeDeux {
    static Contenu application(std::string_view texte) {
        return GroupeDeux::application(Octets(texte.begin(), texte.end()));
    }
};

TEST_F(ProtectionTest, ChaqueContenuChiffreEtRelu) {
    const Contenu corps[] = {
        application("bonjour"),
        Contenu::de<ContentType::proposal>(Proposal::de<ProposalType::remove>(Remove{0})),
        Contenu::de<ContentType::commit>(Commit{}),
    };
    for (const auto& c : corps) {
        SCOPED_TRACE(static_cast<int>(c.type()));
        PrivateMessage message = chiffrer(contenu(c, hex("aad0")));
        auto lu = dechiffrer(message);
        ASSERT_TRUE(lu) << lu.erreur();
        // The expected value is rebuilt with the same "aad0", so the authenticated data must come
        // back along with the body.
        EXPECT_EQ(lu->content, contenu(c, hex("aad0")));
        EXPECT_EQ(lu->wire_format, WireFormat::private_message);
        // Padding: the plaintext before its 16-byte tag fills whole blocks of 32.
        EXPECT_EQ((message.ciphertext.size() - primitives::NT) % 32, 0u);
    }
}

TEST_F(ProtectionTest, MessagesHorsDOrdreEtRejeuRefuse) {
    PrivateMessage premier = chiffrer(contenu(application("un")));
    PrivateMessage second = chiffrer(contenu(application("deux")));
    // The later message is opened first, so the receiver has to keep the key of the generation it
    // skips for `premier`. Opening `second` again then fails, because its key went with the first
    // opening.
    ASSERT_TRUE(dechiffrer(second));
    ASSERT_TRUE(dechiffrer(premier));
    auto rejeu = dechiffrer(second);
    ASSERT_FALSE(rejeu);
    EXPECT_EQ(rejeu.erreur(), "clé de cette génération déjà utilisée ou oubliée");
}

TEST_F(ProtectionTest, MessageAltereRefuseSansPerdreLaCle) {
    PrivateMessage original = chiffrer(contenu(application("bonjour"), hex("aa")));
    using Alteration = std::function<void(PrivateMessage&)>;
    struct Cas {
        std::string_view nom;
        Alteration alterer;
        // Only the start of the error is compared, so a message may add detail after it.
        std::string_view erreur;
    };
    // The sender data is opened before the content, and its key comes from the first 32 bytes of
    // the ciphertext. That ciphertext has at least 32 + 16 = 48 bytes, so flipping the last one
    // leaves the sender readable and fails only the content. The content type is authenticated
    // with the sender data, hence the sender error there; the authenticated data counts only for
    // the content.
    const Cas cas[] = {
        {"chiffré", [](PrivateMessage& m) { m.ciphertext.back() ^= 1; }, "message indéchiffrable"},
        {"expéditeur chiffré", [](PrivateMessage& m) { m.encrypted_sender_data[0] ^= 1; },
         "expéditeur indéchiffrable"},
        {"données authentifiées", [](PrivateMessage& m) { m.authenticated_data = hex("ab"); },
         "message indéchiffrable"},
        {"type de contenu", [](PrivateMessage& m) { m.content_type = ContentType::proposal; },
         "expéditeur indéchiffrable"},
        {"époque", [](PrivateMessage& m) { m.epoch = 8; }, "message d'une autre époque"},
        {"groupe", [](PrivateMessage& m) { m.group_id = hex("00"); }, "message d'un autre groupe"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        PrivateMessage altere = original;
        c.alterer(altere);
        auto lu = dechiffrer(altere);
        ASSERT_FALSE(lu);
        EXPECT_EQ(lu.erreur().substr(0, c.erreur.size()), c.erreur);
    }
    // A failed opening must not use up the key, or an altered copy arriving first would make the
    // genuine message unreadable.
    EXPECT_TRUE(dechiffrer(original));
}

TEST_F(ProtectionTest, SignatureEtExpediteurVerifies) {
    primitives::Paire intrus = primitives::generer_signature();
    auto signe_par_intrus = protection::signer_contenu(
        WireFormat::private_message, contenu(application("x")), contexte, intrus.privee);
    // Sealed with the group's own sending keys, so decryption succeeds and the signature check is
    // what refuses it.
    auto message = protection::proteger_prive(signe_par_intrus.valeur(), emetteur);
    auto lu = dechiffrer(message.valeur());
    ASSERT_FALSE(lu);
    EXPECT_EQ(lu.erreur(), "signature invalide");

    // Leaf 0 is not a sender the receiver knows a key for.
    FramedContent de_feuille_0 = contenu(application("x"));
    de_feuille_0.sender = Sender::de<SenderType::member>(0u);
    auto inconnu = dechiffrer(chiffrer(de_feuille_0));
    ASSERT_FALSE(inconnu);
    EXPECT_EQ(inconnu.erreur(), "expéditeur inconnu");
}

TEST_F(ProtectionTest, MessagePublic) {
    Contenu proposition =
        Contenu::de<ContentType::proposal>(Proposal::de<ProposalType::remove>(Remove{0}));
    auto signe = signer(WireFormat::public_message, contenu(proposition));
    auto message = protection::proteger_public(signe, contexte, membership_key);
    ASSERT_TRUE(message) << message.erreur();
    ASSERT_TRUE(message->membership_tag);

    auto lu = protection::deproteger_public(*message, contexte, membership_key, cle_de);
    ASSERT_TRUE(lu) << lu.erreur();
    // Compares the wire format and the signature as well as the content.
    EXPECT_EQ(*lu, signe);

    PublicMessage sans_etiquette = *message;
    sans_etiquette.membership_tag.reset();
    // A wrong key with a genuine tag and the right key with no tag must give the same error.
    for (auto [nom, m, cle] : {std::tuple{"autre clé", *message, Vue(signature.publique)},
                               std::tuple{"sans étiquette", sans_etiquette, Vue(membership_key)}}) {
        SCOPED_TRACE(nom);
        auto refuse = protection::deproteger_public(m, contexte, cle, cle_de);
        ASSERT_FALSE(refuse);
        EXPECT_EQ(refuse.erreur(), "étiquette d'appartenance invalide");
    }

    // Application data never travels in clear, in either direction.
    auto application_signee = signer(WireFormat::public_message, contenu(application("x")));
    EXPECT_FALSE(protection::proteger_public(application_signee, contexte, membership_key));
    // Assembled by hand, as `proteger_public` gives no message to open.
    PublicMessage en_clair{application_signee.content, application_signee.auth, hex("00")};
    EXPECT_FALSE(protection::deproteger_public(en_clair, contexte, membership_key, cle_de));
}

}  // namespace
}  // namespace quorlin::mls
