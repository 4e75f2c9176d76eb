#include "commandes/historique.hpp"

#include "coeur/historique.hpp"
#include "coeur/sauvegardes.hpp"
#include "coffre/reglages.hpp"
#include "commun/json.hpp"
#include "faux/application_faux.hpp"
#include "faux/attente.hpp"
#include "faux/coeur_essai.hpp"
#include "faux/panne_ecriture.hpp"
#include "faux/serveur_https.hpp"
#include "moteur/moteur_essai.hpp"
#include "standard/client_standard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace quorlin::commandes::historique {
namespace {

using namespace std::chrono_literals;
namespace json = commun::json;
using coeur::coeur::CacheNoms;
using coeur::coeur::EntreeNom;

plateforme::bureau::DescriptionFenetre fenetre(const char* etiquette) {
    plateforme::bureau::DescriptionFenetre description;
    description.etiquette = etiquette;
    return description;
}

TEST(NomsNumeros, FormesNationaleEtInternationale) {
    CacheNoms cache;
    cache.entrees["+33612345678"] = EntreeNom{"Léa", 1, std::nullopt};
    cache.entrees["+262692000001"] = EntreeNom{"Paul", 1, "https://v/c/2"};
    const std::vector<std::string> numeros{"06 12 34 56 78", "+33612345678", "0033612345678", "+262692000001",
                                           "0692000009",     "pas un numéro", "06 12 34 56 78"};
    const auto lus = lire_noms_en_cache(cache, numeros, "+33");
    EXPECT_EQ(lus.reponse, json::Valeur::parse(R"({
        "06 12 34 56 78": {"nom": "Léa"}, "+33612345678": {"nom": "Léa"}, "0033612345678": {"nom": "Léa"},
        "+262692000001": {"nom": "Paul", "fiche": "https://v/c/2"}})"));
    EXPECT_EQ(lus.absents, std::vector<std::string>{"+262692000009"});
}

TEST(NomsNumeros, DeuxCentsNumerosAuPlus) {
    CacheNoms cache;
    std::vector<std::string> numeros;
    for (int i = 0; i < 250; ++i) numeros.push_back("+2626920" + std::to_string(10000 + i));
    cache.entrees[numeros[199]] = EntreeNom{"Dernier vu", 1, std::nullopt};
    cache.entrees[numeros[200]] = EntreeNom{"Pas regardé", 1, std::nullopt};
    const auto lus = lire_noms_en_cache(cache, numeros, "+262");
    EXPECT_EQ(lus.reponse, (json::Valeur{{numeros[199], {{"nom", "Dernier vu"}}}}));
    EXPECT_EQ(lus.absents.size(), 199u);
}

TEST(NomsNumeros, LotSansRepetitionNiNumeroRecent) {
    std::vector<std::string> absents;
    for (int i = 1; i <= 12; ++i) absents.push_back("+33600000" + std::to_string(100 + i));
    absents.insert(absents.begin() + 2, absents[0]);  // asked twice
    const std::int64_t maintenant = 100'000;
    const std::unordered_map<std::string, std::int64_t> recherches_le{
        {absents[1], maintenant - 21'599},  // asked 5 h 59 min 59 s ago
        {absents[3], maintenant - 21'600}};  // asked 6 h ago
    const auto lot = lot_a_rechercher(absents, recherches_le, maintenant);
    const std::vector<std::string> attendu{absents[0], absents[3], absents[4], absents[5],
                                           absents[6], absents[7], absents[8], absents[9]};
    EXPECT_EQ(lot, attendu);
}

TEST(Pastille, ImageDuDisque) {
    const auto image = image_pastille();
    struct Cas {
        int x, y;
        std::uint8_t alpha;
    };
    const Cas cas[] = {{15, 15, 255}, {0, 0, 0}, {0, 15, 0}, {1, 15, 252}, {31, 16, 0}, {4, 4, 0}, {5, 5, 165}, {2, 8, 14}};
    for (const auto& c : cas) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        const auto* p = &image[static_cast<std::size_t>((c.y * 32 + c.x) * 4)];
        EXPECT_EQ(p[0], 0xE5);
        EXPECT_EQ(p[1], 0x3E);
        EXPECT_EQ(p[2], 0x3E);
        EXPECT_EQ(p[3], c.alpha);
    }
}

struct Commandes : ::testing::Test {
    faux::ApplicationFaux app;
    faux::CoeurEssai essai;

    void SetUp() override { app.application.coeur = essai.coeur; }
    faux::ApplicationFaux::Reponse commande(const std::string& nom, const std::string& args = "{}") {
        return app.commande(nom, args);
    }
};

TEST_F(Commandes, HistoriqueCompleteSansToucherAuStocke) {
    EXPECT_EQ(commande("historique"), faux::ApplicationFaux::resolu("[]"));

    essai.poser_historique({faux::CoeurEssai::ligne_manquee("a1", "0692000001")});
    essai.coeur->cache_noms.valeur.entrees["+262692000001"] = EntreeNom{"Léa", 1, "https://v/c/1"};
    EXPECT_EQ(commande("historique"),
              faux::ApplicationFaux::resolu(
                  R"([{"fiche":"https://v/c/1","id":"a1","sens":"entrant","numero":"0692000001","nom":"Léa",)"
                  R"("debut":"2026-01-01T10:00:00.000Z","dureeSecondes":0,"issue":"ABOUTI","manque":true,"vu":false,)"
                  R"("enregistrement":"aucun","note":false}])"));
    std::lock_guard verrou(essai.coeur->verrou);
    EXPECT_FALSE(essai.coeur->etat.historique[0].nom);
}

TEST_F(Commandes, MarquerManquesVus) {
    essai.poser_historique({faux::CoeurEssai::ligne_manquee("a1")});
    EXPECT_EQ(commande("marquer_manques_vus"), faux::ApplicationFaux::resolu("null"));
    EXPECT_EQ(essai.revision_historique(), 1u);
    EXPECT_TRUE(essai.coeur->etat.historique[0].vu);
    EXPECT_NE(essai.lire_chiffre("historique.qrp").value_or("").find("\"vu\":true"), std::string::npos);
    // Already seen: the revision still rises and the state is published again.
    EXPECT_EQ(commande("marquer_manques_vus"), faux::ApplicationFaux::resolu("null"));
    EXPECT_EQ(essai.revision_historique(), 2u);
    EXPECT_EQ(essai.pont->etats().size(), 2u);
}

TEST_F(Commandes, EffacerHistorique) {
    essai.coeur->cache_noms.valeur.entrees["+262692000001"] = EntreeNom{"Léa", 1, std::nullopt};
    EXPECT_EQ(commande("effacer_historique"), faux::ApplicationFaux::resolu("null"));
    EXPECT_TRUE(essai.coeur->cache_noms.valeur.entrees.empty());
    EXPECT_EQ(essai.lire_chiffre("noms.qrp"), R"({"entrees":{}})");
    EXPECT_EQ(essai.revision_historique(), 1u);
}

// Wiping the history must not answer success while the file still holds it: it would come back at
// the next start. The other files are emptied all the same, and memory keeps the wipe.
TEST_F(Commandes, EffacerHistoriqueDisquePlein) {
    essai.poser_historique({faux::CoeurEssai::ligne_manquee("a1")});
    ASSERT_TRUE(coeur::sauvegardes::sauvegarder_historique(*essai.coeur));
    essai.coeur->cache_noms.valeur.entrees["+262692000001"] = EntreeNom{"Léa", 1, std::nullopt};
    {
        auto plein = faux::PanneEcriture::disque_plein("historique.qrp");
        EXPECT_EQ(commande("effacer_historique"), faux::ApplicationFaux::rejet("No space left on device (os error 28)"));
    }
    EXPECT_EQ(essai.lire_chiffre("noms.qrp"), R"({"entrees":{}})");
    std::lock_guard verrou(essai.coeur->verrou);
    EXPECT_TRUE(essai.coeur->etat.historique.empty());
}

// A change the disk could not take is not answered as a success: memory keeps it, the page
// learns it was not kept.
TEST_F(Commandes, DisquePleinNestPasUnSucces) {
    essai.poser_historique({faux::CoeurEssai::ligne_manquee("a1")});
    struct Cas {
        std::string commande, args, fichier;
    };
    const Cas cas[] = {
        {"ne_pas_deranger", R"({"actif":true,"minutes":10})", "reglages.json"},
        {"marquer_manques_vus", "{}", "historique.qrp"},
        {"desappairer", "{}", "file.qrp"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.commande);
        auto plein = faux::PanneEcriture::disque_plein(c.fichier);
        EXPECT_EQ(commande(c.commande, c.args), faux::ApplicationFaux::rejet("No space left on device (os error 28)"));
    }
    std::lock_guard verrou(essai.coeur->verrou);
    EXPECT_TRUE(essai.coeur->etat.ne_pas_deranger);
    EXPECT_TRUE(essai.coeur->etat.historique[0].vu);
}

// A station that is not linked refuses a presence change, and the status chosen stays saved: it is
// the one pushed once the station is linked.
TEST_F(Commandes, PresenceSansLienGardeLeStatut) {
    for (const auto& [nom, args, etat] : {std::tuple{"regler_statut", R"({"statut":"absent"})", "absent"},
                                          std::tuple{"regler_presence", R"({"etat":"en_soin"})", "en_soin"}}) {
        SCOPED_TRACE(nom);
        EXPECT_EQ(commande(nom, args), faux::ApplicationFaux::rejet(standard::client_standard::NON_RELIE));
        {
            std::lock_guard verrou(essai.coeur->verrou);
            EXPECT_EQ(essai.coeur->etat.reglages.presence, etat);
        }
        const auto ecrits = coffre::reglages::lire_reglages(moteur::essai::lire_texte(essai.chemin("reglages.json")));
        ASSERT_TRUE(ecrits);
        EXPECT_EQ(ecrits->presence, etat);
    }
}

TEST_F(Commandes, NomsNumerosLanceUneRechercheEnFond) {
    essai.coeur->cache_noms.valeur.entrees["+262692000001"] = EntreeNom{"Léa", 1, std::nullopt};
    // Not paired: answered from the cache, nothing asked.
    EXPECT_EQ(commande("noms_numeros", R"({"numeros":["0692000001","0692000002"]})"),
              faux::ApplicationFaux::resolu(R"({"0692000001":{"nom":"Léa"}})"));
    EXPECT_FALSE(essai.coeur->recherche_noms_en_cours);

    faux::ServeurHttps serveur;
    essai.appairer(serveur);
    serveur.repondre("GET", "/api/webhooks/telephonie/poste/v1/contact",
                     {.corps = R"({"statut":"CONNU","nom":"Paul","url":"/c/2"})"});

    // A lookup already running: nothing more starts.
    essai.coeur->recherche_noms_en_cours = true;
    EXPECT_EQ(commande("noms_numeros", R"({"numeros":["0692000002"]})"), faux::ApplicationFaux::resolu("{}"));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(serveur.requetes().empty());
    essai.coeur->recherche_noms_en_cours = false;

    EXPECT_EQ(commande("noms_numeros", R"({"numeros":["0692000002"]})"), faux::ApplicationFaux::resolu("{}"));
    (void)essais::attendre_que([&] { return !essai.coeur->recherche_noms_en_cours && !essai.pont->etats().empty(); });
    ASSERT_FALSE(essai.coeur->recherche_noms_en_cours);
    ASSERT_EQ(serveur.requetes().size(), 1u);
    EXPECT_EQ(commande("noms_numeros", R"({"numeros":["0692000002"]})"),
              faux::ApplicationFaux::resolu(R"({"0692000002":{"nom":"Paul","fiche":")" + serveur.origine() + R"(/c/2"}})"));
    EXPECT_EQ(essai.revision_historique(), 1u);

    // Asked less than six hours ago: not asked again.
    essai.coeur->cache_noms.valeur.entrees.clear();
    EXPECT_EQ(commande("noms_numeros", R"({"numeros":["0692000002"]})"), faux::ApplicationFaux::resolu("{}"));
    EXPECT_FALSE(essai.coeur->recherche_noms_en_cours);
}

TEST_F(Commandes, PastilleSurLaFenetrePrincipale) {
    // No page window: nothing to draw on.
    EXPECT_EQ(commande("pastille_appels", R"({"nombre":1})"), faux::ApplicationFaux::resolu("null"));
    EXPECT_TRUE(app.bureau.operations().empty());
    EXPECT_EQ(commande("pastille_appels", R"({"nombre":-1})").first, false);

    ASSERT_TRUE(app.bureau.creer_fenetre(fenetre("mini")));
    EXPECT_EQ(commande("pastille_appels", R"({"nombre":57})"), faux::ApplicationFaux::resolu("null"));
    ASSERT_TRUE(app.bureau.creer_fenetre(fenetre("main")));
    EXPECT_EQ(commande("pastille_appels", R"({"nombre":1})"), faux::ApplicationFaux::resolu("null"));
    const auto image = image_pastille();
    EXPECT_EQ(app.bureau.pastille(), std::vector<std::uint8_t>(image.begin(), image.end()));
    EXPECT_EQ(commande("pastille_appels", R"({"nombre":0})"), faux::ApplicationFaux::resolu("null"));
    EXPECT_TRUE(app.bureau.pastille().empty());
    EXPECT_EQ(app.bureau.operations(),
              (std::vector<std::string>{"creer mini", "pastille mini", "creer main", "pastille main", "sans_pastille main"}));
}

}  // namespace
}  // namespace quorlin::commandes::historique
