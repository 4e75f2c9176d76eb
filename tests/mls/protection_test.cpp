#include "mls/protection.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "mls/primitives.hpp"
#include "outils.hpp"

namespace quorlin::mls {
namespace {

using essais::hex;
using namespace structures;

// A group of two members in one epoch: leaf 1 sends, leaf 0 receives. Each side holds its own
// secret tree, as two devices do.
struct ProtectionTest : testing::Test {
    GroupContext contexte{ProtocolVersion::mls10,
                          CipherSuite::mls_128_dhkemx25519_aes128gcm_sha256_ed25519,
                          hex("67726f757065"), 7, hex("01"), hex("02"), {}};
    Secret encryption_secret = primitives::secret_aleatoire(primitives::NH);
    Secret sender_data_secret = primitives::secret_aleatoire(primitives::NH);
    Secret membership_key = primitives::secret_aleatoire(primitives::NH);
    primitives::Paire signature = primitives::generer_signature();
    arbre_secrets::ArbreSecrets arbre_emetteur{encryption_secret, 2};
    arbre_secrets::ArbreSecrets arbre_recepteur{encryption_secret, 2};
    protection::Epoque emetteur{contexte, sender_data_secret, membership_key, arbre_emetteur};
    protection::Epoque recepteur{contexte, sender_data_secret, membership_key, arbre_recepteur};
    protection::CleSignatureDe cle_de = [this](const Sender& s) -> Resultat<Octets> {
        if (s.type() == SenderType::member && *s.si<SenderType::member>() == 1)
            return signature.publique;
        return erreur("expéditeur inconnu");
    };

    FramedContent contenu(Contenu corps, Octets authenticated_data = {}) {
        return {contexte.group_id, contexte.epoch, Sender::de<SenderType::member>(1u),
                std::move(authenticated_data), std::move(corps)};
    }
    static Contenu application(std::string_view texte) {
        return Contenu::de<ContentType::application>(Octets(texte.begin(), texte.end()));
    }
    AuthenticatedContent signer(WireFormat format, FramedContent c) {
        std::optional<Octets> confirmation;
        if (type_de(c) == ContentType::commit) confirmation = hex("cafe");
        return protection::signer_contenu(format, std::move(c), contexte, signature.privee,
                                          confirmation)
            .valeur();
    }
    PrivateMessage chiffrer(FramedContent c) {
        return protection::proteger_prive(signer(WireFormat::private_message, std::move(c)),
                                          emetteur)
            .valeur();
    }
    Resultat<AuthenticatedContent> dechiffrer(const PrivateMessage& m) {
        return protection::deproteger_prive(m, recepteur, cle_de);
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
        EXPECT_EQ(lu->content, contenu(c, hex("aad0")));
        EXPECT_EQ(lu->wire_format, WireFormat::private_message);
        // Padding: the plaintext before its 16-byte tag fills whole blocks of 32.
        EXPECT_EQ((message.ciphertext.size() - primitives::NT) % 32, 0u);
    }
}

TEST_F(ProtectionTest, MessagesHorsDOrdreEtRejeuRefuse) {
    PrivateMessage premier = chiffrer(contenu(application("un")));
    PrivateMessage second = chiffrer(contenu(application("deux")));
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
        std::string_view erreur;
    };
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
    EXPECT_TRUE(dechiffrer(original));
}

TEST_F(ProtectionTest, SignatureEtExpediteurVerifies) {
    primitives::Paire intrus = primitives::generer_signature();
    auto signe_par_intrus = protection::signer_contenu(
        WireFormat::private_message, contenu(application("x")), contexte, intrus.privee);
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
    Contenu proposition = Contenu::de<ContentType::proposal>(Proposal::de<ProposalType::remove>(Remove{0}));
    auto signe = signer(WireFormat::public_message, contenu(proposition));
    auto message = protection::proteger_public(signe, contexte, membership_key);
    ASSERT_TRUE(message) << message.erreur();
    ASSERT_TRUE(message->membership_tag);

    auto lu = protection::deproteger_public(*message, contexte, membership_key, cle_de);
    ASSERT_TRUE(lu) << lu.erreur();
    EXPECT_EQ(*lu, signe);

    auto autre_cle = protection::deproteger_public(*message, contexte, hex("00"), cle_de);
    ASSERT_FALSE(autre_cle);
    EXPECT_EQ(autre_cle.erreur(), "étiquette d'appartenance invalide");

    // Application data never travels in clear, in either direction.
    auto application_signee = signer(WireFormat::public_message, contenu(application("x")));
    EXPECT_FALSE(protection::proteger_public(application_signee, contexte, membership_key));
    PublicMessage en_clair{application_signee.content, application_signee.auth, hex("00")};
    EXPECT_FALSE(protection::deproteger_public(en_clair, contexte, membership_key, cle_de));
}

}  // namespace
}  // namespace quorlin::mls
