// One run of the program per user.

#include "cadre/instance_unique.hpp"

#include "faux/dossier_temporaire.hpp"
#include "outils_bureau.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace quorlin::cadre::instance_unique {
namespace {

TEST(InstanceUnique, UnSeulVerrouALaFois) {
    faux::DossierTemporaire dossier;
    auto premier = VerrouInstance::prendre(dossier.chemin());
    ASSERT_TRUE(premier.ok()) << premier.erreur();
    EXPECT_TRUE(premier->premiere());
    auto second = VerrouInstance::prendre(dossier.chemin());
    ASSERT_TRUE(second.ok()) << second.erreur();
    EXPECT_FALSE(second->premiere());

    // Once the first run has gone, the next start is the first again.
    *premier = VerrouInstance{};
    auto suivant = VerrouInstance::prendre(dossier.chemin());
    ASSERT_TRUE(suivant.ok());
    EXPECT_TRUE(suivant->premiere());

    // A lock file replaced by a link, or no folder: an error, not a guess.
    faux::DossierTemporaire autre;
    ASSERT_EQ(::symlink("/dev/null", (autre.chemin() / std::string(FICHIER_VERROU)).c_str()), 0);
    EXPECT_FALSE(VerrouInstance::prendre(autre.chemin()).ok());
    EXPECT_FALSE(VerrouInstance::prendre(autre.chemin() / "absent").ok());
}

// The program itself started twice as the same user: the second start says so in one line and
// ends, and the first one's engine (its calls) is left alone.
TEST(Programme, SecondLancementDitQuIlEstDejaLance) {
    const auto [code, sortie] = essais::executer_programme(
        {"/usr/bin/python3", std::string(QR_SOURCES) + "/tests/cadre/deux_lancements.py",
         std::string(QR_BINAIRES) + "/programmes/quorlin-ruziz"});
    EXPECT_EQ(code, 0) << sortie;
    EXPECT_EQ(sortie, "sortie " + std::string(DEJA_LANCE) + "\ncode 0\nmoteur du premier vivant\npremier vivant\n");
}

}  // namespace
}  // namespace quorlin::cadre::instance_unique
