#include "coeur/coeur.hpp"

#include <gtest/gtest.h>

namespace quorlin::coeur::coeur {
namespace {

TEST(Effacements, LePremierEchecArreteLEffacement) {
    Coeur coeur;
    std::vector<std::string> appels;
    ajouter_effacement(coeur, [&]() -> commun::Resultat<void> {
        appels.push_back("e2e");
        return {};
    });
    ajouter_effacement(coeur, [&]() -> commun::Resultat<void> {
        appels.push_back("cle");
        return commun::erreur("clé d'appareil impossible à effacer");
    });
    ajouter_effacement(coeur, [&]() -> commun::Resultat<void> {
        appels.push_back("dernier");
        return {};
    });
    const auto resultat = executer_effacements(coeur);
    ASSERT_FALSE(resultat);
    EXPECT_EQ(resultat.erreur(), "clé d'appareil impossible à effacer");
    EXPECT_EQ(appels, (std::vector<std::string>{"e2e", "cle"}));
}

TEST(Effacements, UnCrochetAjoutePendantLEffacementAttendLeSuivant) {
    Coeur coeur;
    int tardifs = 0;
    ajouter_effacement(coeur, [&]() -> commun::Resultat<void> {
        ajouter_effacement(coeur, [&]() -> commun::Resultat<void> {
            ++tardifs;
            return {};
        });
        return {};
    });
    EXPECT_TRUE(executer_effacements(coeur));
    EXPECT_EQ(tardifs, 0);
    EXPECT_TRUE(executer_effacements(coeur));
    EXPECT_EQ(tardifs, 1);
}

}  // namespace
}  // namespace quorlin::coeur::coeur
