#include "commandes/appels.hpp"

#include "coeur/appel.hpp"
#include "coeur/commandes_appel.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace quorlin::commandes::appels {
namespace {

using coeur::appel::Appel;
using coeur::appel::PhaseAppel;
namespace cm = moteur::commandes;

Appel un_appel(std::string id, PhaseAppel phase, std::optional<std::string> id_moteur) {
    Appel a;
    a.id = std::move(id);
    a.phase = phase;
    a.idMoteur = std::move(id_moteur);
    return a;
}

const cm::CommandeMoteur& seule_commande(const coeur::actions::Actions& actions) {
    EXPECT_EQ(actions.size(), 1u);
    return std::get<coeur::actions::Moteur>(actions.at(0)).commande;
}

TEST(CommandesAppels, Attente) {
    struct Cas {
        PhaseAppel avant;
        bool active;
        PhaseAppel apres;
        std::optional<bool> commande;  // the hold flag sent, none when nothing is sent
    };
    const Cas cas[] = {
        {PhaseAppel::EnCours, true, PhaseAppel::Attente, true},
        {PhaseAppel::Attente, false, PhaseAppel::EnCours, false},
        {PhaseAppel::Attente, true, PhaseAppel::Attente, std::nullopt},
        {PhaseAppel::EnCours, false, PhaseAppel::EnCours, std::nullopt},
        {PhaseAppel::Sonne, true, PhaseAppel::Sonne, std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(static_cast<int>(c.avant) * 2 + c.active);
        std::vector<Appel> appels{un_appel("a", c.avant, "m1")};
        const auto decide = decider_attente(appels, "a", c.active);
        ASSERT_TRUE(decide);
        EXPECT_EQ(appels[0].phase, c.apres);
        if (c.commande)
            EXPECT_EQ(std::get<cm::MettreEnAttente>(seule_commande(*decide)).enAttente, *c.commande);
        else
            EXPECT_TRUE(decide->empty());
    }
}

TEST(CommandesAppels, RefusSansIdMoteurOuAppelFini) {
    std::vector<Appel> appels{un_appel("compose", PhaseAppel::Numerotation, std::nullopt)};
    const auto muet = regler_muet(appels, "compose", true);
    ASSERT_FALSE(muet);
    EXPECT_EQ(muet.erreur(), PAS_ETABLI);
    EXPECT_FALSE(appels[0].muet);
    const auto attente = decider_attente(appels, "compose", true);
    ASSERT_FALSE(attente);
    EXPECT_EQ(attente.erreur(), PAS_ETABLI);
    const auto fini = regler_muet(appels, "autre", true);
    ASSERT_FALSE(fini);
    EXPECT_EQ(fini.erreur(), coeur::commandes_appel::APPEL_TERMINE);
}

TEST(CommandesAppels, MuetQuelleQueSoitLaPhase) {
    std::vector<Appel> appels{un_appel("a", PhaseAppel::Attente, "m1")};
    const auto muet = regler_muet(appels, "a", true);
    ASSERT_TRUE(muet);
    EXPECT_TRUE(appels[0].muet);
    const auto& coupe = std::get<cm::CouperMicro>(seule_commande(*muet));
    EXPECT_EQ(coupe.idMoteur, "m1");
    EXPECT_TRUE(coupe.muet);
}

TEST(CommandesAppels, Dtmf) {
    std::vector<Appel> appels{un_appel("a", PhaseAppel::EnCours, "m1")};
    const auto envoye = decider_dtmf(appels, "a", "12ab#\xc3\xa9*D");
    ASSERT_TRUE(envoye);
    EXPECT_EQ(std::get<cm::EnvoyerTonalites>(seule_commande(*envoye)).chiffres, "12#*D");
    // Nothing left to send: no look-up, so even an unknown call is no error.
    for (const char* touches : {"", "abcxyz"}) {
        SCOPED_TRACE(touches);
        const auto rien = decider_dtmf(appels, "inconnu", touches);
        ASSERT_TRUE(rien);
        EXPECT_TRUE(rien->empty());
    }
}

TEST(CommandesAppels, ConserverEnregistrementUneFois) {
    std::vector<Appel> appels{un_appel("a", PhaseAppel::EnCours, "m1")};
    appels[0].enregistrementProposable = true;
    ASSERT_TRUE(conserver_enregistrement(appels, "a"));
    EXPECT_TRUE(appels[0].enregistre);
    EXPECT_TRUE(appels[0].conserverEnregistrement);
    EXPECT_FALSE(appels[0].enregistrementProposable);
    const auto encore = conserver_enregistrement(appels, "a");
    ASSERT_FALSE(encore);
    EXPECT_EQ(encore.erreur(), ENREGISTREMENT_NON_PROPOSE);
}

TEST(CommandesAppels, RaccrochageDiffereSansReseau) {
    coeur::coeur::EtatCoeur etat;
    EXPECT_FALSE(differer_raccrochage(etat, "a"));
    etat.veille.sans_reseau = true;
    EXPECT_TRUE(differer_raccrochage(etat, "a"));
    EXPECT_TRUE(differer_raccrochage(etat, "b"));
    EXPECT_TRUE(differer_raccrochage(etat, "a"));
    EXPECT_EQ(etat.veille.raccrochages_differes, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace quorlin::commandes::appels
