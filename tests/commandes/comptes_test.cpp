#include "commandes/comptes.hpp"

#include "coeur/banc_moteur.hpp"
#include "coffre/reglages.hpp"
#include "faux/application_faux.hpp"
#include "standard/compte_standard.hpp"

#include <gtest/gtest.h>

namespace quorlin::commandes::comptes {
namespace {

using namespace std::chrono_literals;
using coeur::coeur::EtatInscription;
using coeur::essai::BancMoteur;
namespace compte_standard = standard::compte_standard;

const std::string MASQUE(coffre::reglages::MASQUE_MOT_DE_PASSE);

std::string texte_refus(const commun::Resultat<void>& r) { return r ? "ok" : r.erreur(); }

coffre::comptes::CompteSip compte_bob(std::string mot_de_passe) {
    return {.utilisateur = "bob", .motDePasse = std::move(mot_de_passe), .domaine = "sip.exemple.re",
            .proxy = "", .identifiantAuth = "", .nomAffiche = "", .transport = ""};
}

TEST(CommandesComptes, CompteSipStockeTelQueLaPageLEnvoie) {
    BancMoteur banc(false, false, "");
    coffre::comptes::CompteSip compte{.utilisateur = "bob", .motDePasse = " pw ", .domaine = "sip.exemple.re",
                                      .proxy = "sip:proxy.exemple.re;lr", .identifiantAuth = "bob-auth",
                                      .nomAffiche = "Bob \"B\"", .transport = "tcp"};
    ASSERT_TRUE(enregistrer_compte_sip(banc.coeur, compte));
    EXPECT_EQ(banc.coffre->entrees().at("compte-sip"),
              R"({"utilisateur":"bob","motDePasse":" pw ","domaine":"sip.exemple.re","proxy":"sip:proxy.exemple.re;lr",)"
              R"("identifiantAuth":"bob-auth","nomAffiche":"Bob \"B\"","transport":"tcp"})");
    banc.lire([](auto& e) {
        EXPECT_TRUE(e.compte_sip_configure);
        EXPECT_EQ(e.compte_sip_identite, "bob@sip.exemple.re");
        EXPECT_EQ(e.compte_sip_serveur, "sip.exemple.re");
        EXPECT_EQ(e.domaine_sip, "sip.exemple.re");
        return 0;
    });
    // A supervisor started the engine with the account.
    EXPECT_TRUE(moteur::essai::attendre_que([&] { return !banc.moteurs_lances().empty(); }));
}

// The page may send the account as its seven values in order; missing ones read as empty, a
// member given twice is refused before anything is stored.
TEST(CommandesComptes, CompteSipDepuisLaPageEnTableauOuObjet) {
    BancMoteur banc(false, false, "");
    faux::ApplicationFaux page;
    page.application.coeur = banc.coeur;
    EXPECT_EQ(page.commande("enregistrer_compte_sip", R"({"compte":["bob","pw","sip.exemple.re"]})"),
              faux::ApplicationFaux::resolu("null"));
    EXPECT_EQ(coffre::comptes::lire_compte_sip(*banc.coffre), compte_bob("pw"));
    EXPECT_FALSE(page.commande("enregistrer_compte_sip",
                               R"({"compte":{"utilisateur":"bob","utilisateur":"eve","motDePasse":"x","domaine":"d"}})")
                     .first);
    EXPECT_EQ(coffre::comptes::lire_compte_sip(*banc.coffre), compte_bob("pw"));
    EXPECT_TRUE(moteur::essai::attendre_que([&] { return !banc.moteurs_lances().empty(); }));
}

// The form reads back every stored member, the password as the mask; sending that back
// unchanged stores exactly what was there.
TEST(CommandesComptes, LaPageRelitLeCompteEtLeRenvoieSansRienChanger) {
    BancMoteur banc(false, false, "");
    faux::ApplicationFaux page;
    page.application.coeur = banc.coeur;
    EXPECT_EQ(page.commande("lire_compte_sip", "{}"), faux::ApplicationFaux::resolu("null"));
    const coffre::comptes::CompteSip compte{.utilisateur = "bob", .motDePasse = "pw", .domaine = "sip.exemple.re",
                                           .proxy = "sip:proxy.exemple.re;lr", .identifiantAuth = "bob-auth",
                                           .nomAffiche = "Bob Martin", .transport = "tcp"};
    ASSERT_TRUE(enregistrer_compte_sip(banc.coeur, compte));
    const auto avant = banc.coffre->entrees().at("compte-sip");
    const auto lu = page.commande("lire_compte_sip", "{}");
    ASSERT_TRUE(lu.first);
    EXPECT_EQ(lu.second, R"({"utilisateur":"bob","motDePasse":")" + MASQUE +
                             R"(","domaine":"sip.exemple.re","proxy":"sip:proxy.exemple.re;lr",)"
                             R"("identifiantAuth":"bob-auth","nomAffiche":"Bob Martin","transport":"tcp"})");
    EXPECT_EQ(page.commande("enregistrer_compte_sip", R"({"compte":)" + lu.second + "}"),
              faux::ApplicationFaux::resolu("null"));
    EXPECT_EQ(banc.coffre->entrees().at("compte-sip"), avant);
    EXPECT_TRUE(moteur::essai::attendre_que([&] { return !banc.moteurs_lances().empty(); }));
}

TEST(CommandesComptes, MasqueEtRefusDuCompteSip) {
    struct Cas {
        std::string nom;
        std::optional<std::string> garde;  // the stored password
        coffre::comptes::CompteSip compte;
        std::string attendu;
        std::optional<std::string> mot_de_passe_stocke;
    };
    const Cas cas[] = {
        {"masque : le mot de passe gardé reste", "ancien", compte_bob(MASQUE), "ok", "ancien"},
        {"masque sans mot de passe gardé", std::nullopt, compte_bob(MASQUE),
         std::string(compte_standard::SIP_SANS_MOT_DE_PASSE), std::nullopt},
        {"nouveau mot de passe", "ancien", compte_bob("nouveau"), "ok", "nouveau"},
        {"refus avant toute écriture", "ancien", compte_bob("a;b"),
         std::string(compte_standard::MOT_DE_PASSE_NON_PRIS_EN_CHARGE), "ancien"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        BancMoteur banc(false, false, "");
        if (c.garde) {
            ASSERT_TRUE(coffre::comptes::ecrire_compte_sip(*banc.coffre, compte_bob(*c.garde)));
        }
        EXPECT_EQ(texte_refus(enregistrer_compte_sip(banc.coeur, c.compte)), c.attendu);
        const auto stocke = coffre::comptes::lire_compte_sip(*banc.coffre);
        EXPECT_EQ(stocke ? std::optional(stocke->motDePasse) : std::nullopt, c.mot_de_passe_stocke);
        EXPECT_EQ(banc.lire([](auto& e) { return e.compte_sip_configure; }), c.attendu == "ok");
        // A stored account starts an engine: the bench stops it once it is there.
        if (c.attendu == "ok") {
            EXPECT_TRUE(banc.attendre([](auto& e) { return e.moteur.has_value(); }));
        }
    }
}

TEST(CommandesComptes, OublierLeCompteSipSansStandardArreteTout) {
    BancMoteur banc(true, false, coeur::essai::evenement_inscription("uanew", "REGISTER_OK", coeur::essai::AOR_SIP, "200 OK"));
    coeur::superviseur::lancer_superviseur(banc.coeur);
    ASSERT_TRUE(banc.attendre([](auto& e) { return e.inscription_etat == EtatInscription::Inscrit; }));
    const auto journal = banc.dossier / "journal-faux";

    ASSERT_TRUE(oublier_compte_sip(banc.coeur));
    EXPECT_FALSE(banc.coffre->entrees().contains("compte-sip"));
    banc.lire([](auto& e) {
        EXPECT_FALSE(e.compte_sip_configure);
        EXPECT_FALSE(e.compte_sip_identite);
        EXPECT_FALSE(e.domaine_sip);
        EXPECT_EQ(e.inscription_etat, EtatInscription::NonConfigure);
        EXPECT_FALSE(e.inscription_identite);
        EXPECT_FALSE(e.moteur);
        return 0;
    });
    EXPECT_EQ(banc.pont->etats().back().at("inscription").at("etat"), "non_configure");
    EXPECT_EQ(banc.pont->etats().back().at("compteSip").at("configure"), false);
    // The engine went (its folder with it) and nothing starts another.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(std::filesystem::exists(banc.dossier / "moteur" / "config"));
    EXPECT_FALSE(banc.lire([](auto& e) { return e.moteur.has_value(); }));
}

TEST(CommandesComptes, OublierLeCompteSipRelanceLeStandard) {
    BancMoteur banc(true, true, "");
    ASSERT_TRUE(oublier_compte_sip(banc.coeur));
    // The new supervisor registers the switchboard account alone.
    ASSERT_TRUE(banc.attendre([](auto& e) { return e.moteur.has_value(); }));
    EXPECT_EQ(banc.lire([](auto& e) { return e.inscription_etat; }), EtatInscription::NonConfigure);
}

TEST(CommandesComptes, PanneDuCoffre) {
    BancMoteur banc(true, false, "");
    banc.coffre->echouer_ecriture();
    EXPECT_EQ(texte_refus(enregistrer_compte_sip(banc.coeur, compte_bob("pw"))), faux::CoffreMemoire::ECHEC_ECRITURE);
    banc.coffre->echouer_effacement();
    EXPECT_EQ(texte_refus(oublier_compte_sip(banc.coeur)), faux::CoffreMemoire::ECHEC_EFFACEMENT);
    EXPECT_TRUE(banc.lire([](auto& e) { return e.compte_sip_configure; }));
    EXPECT_EQ(coffre::comptes::lire_compte_sip(*banc.coffre), coeur::essai::COMPTE_SIP);
}

TEST(CommandesComptes, CompteStandardDepuisLaPageAvecLeMasque) {
    BancMoteur banc(false, true, "");
    faux::ApplicationFaux page;
    page.application.coeur = banc.coeur;
    const auto reponse = page.commande(
        "enregistrer_compte_standard",
        R"({"compte":{"serveur":"sip:autre.exemple.re:5080","utilisateur":"p-9","motDePasse":")" + MASQUE + R"("}})");
    EXPECT_EQ(reponse, faux::ApplicationFaux::resolu("null"));
    EXPECT_EQ(coffre::comptes::lire_compte_standard(*banc.coffre),
              (coffre::comptes::CompteStandard{"autre.exemple.re:5080", "p-9", "pw-poste"}));
    ASSERT_TRUE(banc.attendre([](auto& e) { return e.moteur.has_value(); }));

    // Forgotten, the mask has nothing left to keep.
    EXPECT_EQ(page.commande("oublier_compte_standard"), faux::ApplicationFaux::resolu("null"));
    EXPECT_EQ(page.commande("enregistrer_compte_standard",
                            R"({"compte":{"serveur":"hote","utilisateur":"p-9","motDePasse":")" + MASQUE + R"("}})"),
              faux::ApplicationFaux::rejet(compte_standard::STANDARD_INCOMPLET));
}

}  // namespace
}  // namespace quorlin::commandes::comptes
