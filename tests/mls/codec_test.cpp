/*
 * Checks the MLS wire encoding in both directions, from length prefixes up to whole messages. The
 * two sides fail differently: a reader records a reason, which decoder returns as an error, while
 * a writer given something it cannot encode throws. The refusal cases compare that reason, so
 * input turned down for the wrong cause also fails the test. The last test runs stored messages
 * through reencoder, cut at each possible length and then with one byte too many.
 */
#include "mls/codec.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "mls/structures.hpp"
#include "mls/vecteurs.hpp"
#include "outils.hpp"

namespace quorlin::mls {
namespace {

using essais::hex;
using namespace structures;

// The top two bits of the first byte give the prefix size of 1, 2 or 4 bytes, and the rest is the
// value. Thus 63 fits in 3f, 64 needs 4040, and 16384 needs 80004000. The cases sit on both sides
// of each change of size.
TEST(Codec, LongueursVariables) {
    struct Cas {
        std::string_view octets;
        std::uint64_t valeur;
    };
    const Cas cas[] = {
        {"00", 0},         {"3f", 63},           {"4040", 64},
        {"7fff", 16383},   {"80004000", 16384},  {"bfffffff", codec::LONGUEUR_MAX},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.octets);
        Octets ecrit;
        codec::Ecrivain(ecrit).longueur(c.valeur);
        EXPECT_EQ(ecrit, hex(c.octets));
        Octets octets = hex(c.octets);
        codec::Lecteur lecteur(octets);
        EXPECT_EQ(lecteur.longueur(), c.valeur);
        EXPECT_FALSE(lecteur.echec());
        EXPECT_TRUE(lecteur.fin());
    }
    Octets ecrit;
    EXPECT_THROW(codec::Ecrivain(ecrit).longueur(codec::LONGUEUR_MAX + 1), std::length_error);
}

// A value must use the shortest prefix that holds it: 403f writes 63 on two bytes and is refused.
// First bytes from c0 upwards have both top bits set, which no size uses. After a failure the
// reader returns 0, so callers must look at echec or raison to tell it from a real zero.
TEST(Codec, LongueursRefusees) {
    struct Cas {
        std::string_view octets;
        std::string_view raison;
    };
    const Cas cas[] = {
        {"", "données tronquées"},
        {"40", "données tronquées"},
        {"800000", "données tronquées"},
        {"4000", "longueur non minimale"},
        {"403f", "longueur non minimale"},
        {"80000000", "longueur non minimale"},
        {"80003fff", "longueur non minimale"},
        {"c0000000", "longueur invalide"},
        {"ffffffffffffffff", "longueur invalide"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.octets);
        Octets octets = hex(c.octets);
        codec::Lecteur lecteur(octets);
        EXPECT_EQ(lecteur.longueur(), 0u);
        EXPECT_EQ(lecteur.raison(), c.raison);
    }
}

// Success comes back as the text "accepté", so input wrongly let through shows up as a plain
// mismatch with the expected reason.
template <class T>
std::string refus(std::string_view octets) {
    auto lu = codec::decoder<T>(hex(octets));
    return lu ? "accepté" : lu.erreur();
}

TEST(Codec, EntreesMalFormeesRefusees) {
    struct Cas {
        std::string_view nom;
        // The decoder is a template, so each case wraps its own type in a function and one table
        // can hold them together.
        std::function<std::string()> lire;
        std::string_view raison;
    };
    const Cas cas[] = {
        {"entier tronqué", [] { return refus<Remove>("000000"); }, "données tronquées"},
        {"octet en trop", [] { return refus<Remove>("0000000100"); },
         "octets en trop après la structure"},
        {"vecteur plus long que l'entrée", [] { return refus<ExternalInit>("05aabb"); },
         "données tronquées"},
        // The extension claims 5 bytes inside a list of 4: the bytes after the list must not
        // be read as its end.
        {"élément plus long que sa liste",
         [] { return refus<GroupContextExtensions>("04000105aabbccddeeff"); },
         "données tronquées"},
        {"présence ni 0 ni 1", [] { return refus<Commit>("0002"); },
         "indicateur de présence invalide"},
        {"type de proposition inconnu", [] { return refus<Proposal>("000800000001"); },
         "type inconnu"},
        {"type de contenu inconnu",
         [] { return refus<PrivateMessage>("01aa" "0000000000000001" "04" "00" "00" "00"); },
         "valeur inconnue"},
        {"format de message inconnu", [] { return refus<MLSMessage>("00010006"); },
         "type inconnu"},
        {"expéditeur de type inconnu",
         [] { return refus<FramedContent>("00" "0000000000000000" "05"); }, "type inconnu"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        EXPECT_EQ(c.lire(), c.raison);
    }
}

TEST(Codec, BourrageNulSeulement) {
    // application data "aabb", an empty signature, then the padding.
    auto lu = codec::decoder<PrivateMessageContent>(hex("02aabb" "00" "000000"),
                                                    ContentType::application);
    ASSERT_TRUE(lu) << lu.erreur();
    // Padding is kept as a byte count, not as bytes. That loses nothing, because a nonzero byte
    // among it is refused.
    EXPECT_EQ(lu->padding.taille, 3u);
    EXPECT_EQ(codec::encoder(*lu, ContentType::application), hex("02aabb" "00" "000000"));

    auto refuse = codec::decoder<PrivateMessageContent>(hex("02aabb" "00" "000100"),
                                                        ContentType::application);
    ASSERT_FALSE(refuse);
    EXPECT_EQ(refuse.erreur(), "bourrage non nul");
}

TEST(Codec, ChampsGouvernesParUnAutre) {
    // A commit's authentication carries its confirmation tag; a proposal's does not.
    FramedContentAuthData auth{hex("aa"), hex("bbcc")};
    EXPECT_EQ(codec::encoder(auth, ContentType::commit), hex("01aa" "02bbcc"));
    EXPECT_THROW(codec::encoder(auth, ContentType::proposal), std::logic_error);
    // Read as a proposal, the structure ends after the signature 01aa, so the three bytes 02bbcc
    // are left over.
    auto lu = codec::decoder<FramedContentAuthData>(hex("01aa" "02bbcc"), ContentType::proposal);
    ASSERT_FALSE(lu);
    EXPECT_EQ(lu.erreur(), "octets en trop après la structure");

    // A member's public message carries a membership tag; without it, writing is a fault.
    PublicMessage message;
    message.content.sender = Sender::de<SenderType::member>(1u);
    message.content.content_type = Contenu::de<ContentType::application>(hex("aa"));
    EXPECT_THROW(codec::encoder(message), std::logic_error);
    message.membership_tag = hex("cc");
    auto relu = codec::decoder<PublicMessage>(codec::encoder(message));
    ASSERT_TRUE(relu) << relu.erreur();
    EXPECT_EQ(*relu, message);
}

// Every strict prefix of a valid structure is refused, and so is one byte more: a decoder never
// takes part of a structure for the whole.
TEST(Codec, TroncaturesRefusees) {
    const auto fichier = essais::vecteurs("messages.json");
    for (std::size_t i = 0; i < 3; ++i) {
        for (const auto& [nom, valeur] : fichier[i].items()) {
            SCOPED_TRACE(testing::Message() << "cas " << i << " " << nom);
            Octets octets = hex(valeur.get<std::string>());
            ASSERT_TRUE(vecteurs::reencoder(nom, octets));
            // n starts at 0, so empty input is covered too, and stops one byte short of the full
            // message.
            for (std::size_t n = 0; n < octets.size(); ++n)
                ASSERT_FALSE(vecteurs::reencoder(nom, Vue(octets).first(n))) << n << " octets";
            octets.push_back(0);
            EXPECT_FALSE(vecteurs::reencoder(nom, octets));
        }
    }
}

}  // namespace
}  // namespace quorlin::mls
