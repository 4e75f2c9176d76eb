#include "commandes/messagerie.hpp"

#include "faux/coeur_essai.hpp"

#include <gtest/gtest.h>

namespace quorlin::commandes::messagerie {
namespace {

using namespace std::chrono_literals;

TEST(CommandesMessagerie, PremierPlanReveilleLesRelevesAChaqueChangement) {
    faux::CoeurEssai banc;
    auto& coeur = *banc.coeur;
    messagerie_premier_plan(coeur, true);
    EXPECT_TRUE(coeur.signal_lien_standard.attendre_pour(0ms));
    // The same report again is no change.
    messagerie_premier_plan(coeur, true);
    EXPECT_FALSE(coeur.signal_lien_standard.attendre_pour(0ms));
    messagerie_premier_plan(coeur, false);
    EXPECT_TRUE(coeur.signal_lien_standard.attendre_pour(0ms));
    std::lock_guard verrou(coeur.verrou);
    EXPECT_FALSE(coeur.etat.lien.messagerie_poste_visible);
}

TEST(CommandesMessagerie, FilsEtFocus) {
    faux::CoeurEssai banc;
    auto& coeur = *banc.coeur;
    fenetre_active(coeur, false);
    fil_affiche(coeur, "f1");
    {
        std::lock_guard verrou(coeur.verrou);
        EXPECT_EQ(coeur.etat.lien.fenetre_active, 0);
        EXPECT_EQ(coeur.etat.lien.fil_affiche, "f1");
        coeur.etat.lien.fil_notifie = "f2";
        coeur.etat.lien.fil_a_ouvrir = "f2";
    }
    oublier_fil_notifie(coeur);
    const auto etats = banc.pont->etats();
    ASSERT_FALSE(etats.empty());
    EXPECT_TRUE(etats.back().at("poste").at("filNotifie").is_null());
    EXPECT_TRUE(etats.back().at("poste").at("filAOuvrir").is_null());
}

}  // namespace
}  // namespace quorlin::commandes::messagerie
