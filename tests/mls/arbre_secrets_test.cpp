#include "mls/arbre_secrets.hpp"

#include <gtest/gtest.h>

#include "mls/primitives.hpp"

namespace quorlin::mls {
namespace {

using arbre_secrets::ArbreSecrets;
using arbre_secrets::Ratchet;

constexpr arbre_secrets::Parametres PARAMETRES{.avance_max = 10, .cles_gardees_max = 4};

struct ArbreSecretsTest : testing::Test {
    Secret encryption_secret = primitives::secret_aleatoire(primitives::NH);
    ArbreSecrets emetteur{encryption_secret, 4, PARAMETRES};
    ArbreSecrets recepteur{encryption_secret, 4, PARAMETRES};

    // The keys the sender uses for its first n messages from leaf 2.
    std::vector<arbre_secrets::CleMessage> envoyer(std::uint32_t n) {
        std::vector<arbre_secrets::CleMessage> cles;
        for (std::uint32_t i = 0; i < n; ++i)
            cles.push_back(emetteur.cle_envoi(2, Ratchet::application).valeur());
        return cles;
    }
    bool ouvre(std::uint32_t generation, const arbre_secrets::CleMessage& attendue) {
        auto cle = recepteur.cle_reception(2, Ratchet::application, generation);
        return cle && cle->cle == attendue.cle && cle->nonce == attendue.nonce;
    }
};

TEST_F(ArbreSecretsTest, HorsDOrdreEtRejeu) {
    auto cles = envoyer(6);
    EXPECT_EQ(cles[5].generation, 5u);
    // Late messages open with the keys kept for their generation, in any order.
    for (std::uint32_t g : {5u, 3u, 4u}) {
        SCOPED_TRACE(g);
        EXPECT_TRUE(ouvre(g, cles[g]));
        recepteur.oublier(2, Ratchet::application, g);
    }
    // A key that has served is gone: the same message cannot be opened twice.
    EXPECT_FALSE(recepteur.cle_reception(2, Ratchet::application, 4));
    // Keys not yet forgotten stay, for a message that failed to open the first time.
    EXPECT_TRUE(ouvre(2, cles[2]));
    EXPECT_TRUE(ouvre(2, cles[2]));
}

TEST_F(ArbreSecretsTest, AvanceEtMemoireBornees) {
    auto cles = envoyer(12);
    EXPECT_FALSE(recepteur.cle_reception(2, Ratchet::application, 11));
    EXPECT_TRUE(ouvre(10, cles[10]));
    // Only the newest skipped keys are kept.
    EXPECT_TRUE(ouvre(7, cles[7]));
    EXPECT_FALSE(recepteur.cle_reception(2, Ratchet::application, 6));
    EXPECT_TRUE(ouvre(11, cles[11]));
}

TEST_F(ArbreSecretsTest, RatchetsEtFeuillesIndependants) {
    auto application = emetteur.cle_envoi(2, Ratchet::application).valeur();
    auto handshake = emetteur.cle_envoi(2, Ratchet::handshake).valeur();
    auto autre_feuille = emetteur.cle_envoi(3, Ratchet::application).valeur();
    EXPECT_EQ(handshake.generation, 0u);
    EXPECT_FALSE(handshake.cle == application.cle);
    EXPECT_FALSE(autre_feuille.cle == application.cle);
    // Deriving leaf 3 first does not lose leaf 2 on the receiving side.
    EXPECT_EQ(recepteur.cle_reception(3, Ratchet::application, 0)->cle, autre_feuille.cle);
    EXPECT_EQ(recepteur.cle_reception(2, Ratchet::handshake, 0)->cle, handshake.cle);
    EXPECT_FALSE(recepteur.cle_reception(4, Ratchet::application, 0));
}

}  // namespace
}  // namespace quorlin::mls
