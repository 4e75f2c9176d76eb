// The caller's record and exchange links of a shown call, opened through the page bridge.

#include "commandes/cabinet.hpp"

#include "coeur/appel.hpp"
#include "faux/application_faux.hpp"
#include "faux/coeur_essai.hpp"

#include <gtest/gtest.h>

namespace quorlin::commandes::fiche_appelant {
namespace {

using faux::ApplicationFaux;

// A core whose bridge is gone (or never was): the links are still looked up and answered, and
// nothing is opened.
TEST(FicheAppelant, SansPontRienNEstOuvert) {
    faux::CoeurEssai banc;
    ApplicationFaux page;
    page.application.coeur = banc.coeur;
    {
        std::lock_guard verrou(banc.coeur->verrou);
        auto& a = coeur::appel::creer_appel(banc.coeur->etat, false, "sip:0692123456@x", std::nullopt, std::nullopt,
                                            commun::temps::maintenant());
        a.id = "appel-1";
        coeur::appel::ClientAppelant client;
        client.nom = "Payet";
        client.url = "https://cabinet.velmorand.fr/clients/7";
        client.historique = {nlohmann::json{{"type", "MAIL"}, {"libelle", "Constat"}, {"date", "2026-01-02"},
                                            {"id", "ech-1"}, {"url", "https://cabinet.velmorand.fr/echanges/1"}}};
        a.client = client;
    }
    banc.coeur->pont.reset();
    EXPECT_EQ(page.commande("ouvrir_fiche_appelant", R"({"id":"appel-1"})"), ApplicationFaux::resolu("null"));
    EXPECT_EQ(page.commande("ouvrir_echange_appelant", R"({"id":"appel-1","entree":"ech-1"})"),
              ApplicationFaux::resolu("null"));
    EXPECT_EQ(page.commande("ouvrir_fiche_appelant", R"({"id":"autre"})"),
              ApplicationFaux::rejet(cabinet::AUCUNE_FICHE));
    EXPECT_EQ(page.commande("ouvrir_echange_appelant", R"({"id":"appel-1","entree":"ech-2"})"),
              ApplicationFaux::rejet(cabinet::AUCUN_LIEN));
    EXPECT_TRUE(page.bureau.adresses_ouvertes().empty());
}

}  // namespace
}  // namespace quorlin::commandes::fiche_appelant
