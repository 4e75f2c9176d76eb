#include "coeur/veille.hpp"

#include <gtest/gtest.h>

namespace quorlin::coeur::veille {
namespace {

TEST(Veille, SondeMarqueeUneFoisStandardEveille) {
    coeur::EtatCoeur etat;
    EXPECT_FALSE(marquer_sonde_flux(etat, 10));  // no switchboard account
    etat.standard.configure = true;
    EXPECT_TRUE(marquer_sonde_flux(etat, 10));
    EXPECT_FALSE(marquer_sonde_flux(etat, 20));
    EXPECT_EQ(etat.veille.sonde_flux_depuis, 10u);
    coeur::EtatCoeur en_veille;
    en_veille.standard.configure = true;
    en_veille.veille.en_veille = true;
    EXPECT_FALSE(marquer_sonde_flux(en_veille, 10));
}

TEST(Veille, Conditions) {
    coeur::EtatVeille veille;
    veille.veille_permise = true;
    veille.veille_armee = true;
    EXPECT_TRUE(conditions_veille(veille, true, false, 1000));
    EXPECT_FALSE(conditions_veille(veille, true, true, 1000));
    EXPECT_FALSE(conditions_veille(veille, false, false, 1000));
    veille.repos_depuis = 100'000;
    EXPECT_FALSE(conditions_veille(veille, true, false, 130'000));
    EXPECT_TRUE(conditions_veille(veille, true, false, 145'000));
    // Nothing on this platform allows it: the flags stay as built.
    EXPECT_FALSE(conditions_veille(coeur::EtatVeille{}, true, false, 1'000'000));
}

}  // namespace
}  // namespace quorlin::coeur::veille
