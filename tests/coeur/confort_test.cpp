#include "coeur/confort.hpp"

#include "faux/attente.hpp"
#include "faux/coeur_essai.hpp"
#include "faux/standard.hpp"
#include "standard/client_standard.hpp"

#include <gtest/gtest.h>

namespace quorlin::coeur::confort {
namespace {

using namespace std::chrono_literals;
using Json = faux::Standard::Json;
using commun::temps::Instant;

const Instant MAINTENANT{std::chrono::seconds(1'800'000'000)};

TEST(Confort, CorpsEtResume) {
    struct Cas {
        bool pause;
        std::optional<Instant> fin;
        std::string mobile;
        bool actif;
        std::string_view corps;
    };
    const Cas cas[] = {
        {false, std::nullopt, "", false, R"({"pause":false,"renvoi":null})"},
        {true, std::nullopt, "", false, R"({"pause":{"minutes":null},"renvoi":null})"},
        {true, MAINTENANT + 90s, "", false, R"({"pause":{"minutes":2},"renvoi":null})"},
        {true, MAINTENANT + 60s + 999ms, "", false, R"({"pause":{"minutes":1},"renvoi":null})"},
        {true, MAINTENANT + 500ms, "", false, R"({"pause":{"minutes":1},"renvoi":null})"},
        {true, MAINTENANT + 13h, "", false, R"({"pause":{"minutes":720},"renvoi":null})"},
        {true, MAINTENANT - 1s, "", false, R"({"pause":false,"renvoi":null})"},
        {true, MAINTENANT, "", false, R"({"pause":false,"renvoi":null})"},
        {false, std::nullopt, "(06) 12.34 56-78", true, R"({"pause":false,"renvoi":{"actif":true,"mobile":"0612345678"}})"},
        {false, std::nullopt, "0033612345678", false, R"({"pause":false,"renvoi":{"actif":false,"mobile":"+33612345678"}})"},
        {false, std::nullopt, "+33812345678", true, R"({"pause":false,"renvoi":null})"},
        {false, std::nullopt, "+0612345678", true, R"({"pause":false,"renvoi":null})"},
        {false, std::nullopt, "+1234567890123456", true, R"({"pause":false,"renvoi":null})"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.corps);
        coffre::reglages::Reglages reglages;
        reglages.nePasDeranger = c.pause;
        reglages.nePasDerangerJusqua = c.fin;
        reglages.mobileRenvoi = c.mobile;
        reglages.renvoiMobileSiSansReponse = c.actif;
        EXPECT_EQ(composer_confort(reglages, MAINTENANT).corps, c.corps);
    }
    // The summary tells an absent end from any end, and follows every value.
    coffre::reglages::Reglages a, b;
    a.nePasDeranger = b.nePasDeranger = true;
    b.nePasDerangerJusqua = MAINTENANT + 1h;
    EXPECT_NE(composer_confort(a, MAINTENANT).resume, composer_confort(b, MAINTENANT).resume);
    EXPECT_EQ(composer_confort(a, MAINTENANT).resume, composer_confort(a, MAINTENANT + 1h).resume);
}

TEST(Confort, IssueDeLEnvoi) {
    struct Cas {
        std::optional<std::uint16_t> statut;
        std::string_view corps;
        std::optional<std::string> texte;
    };
    const Cas cas[] = {
        {std::nullopt, "", std::string(CONFORT_INJOIGNABLE)},
        {200, "", std::nullopt},
        {204, "", "Le standard a répondu 204."},
        {400, R"({"erreur":"Durée trop longue."})", "Durée trop longue."},
        {400, R"({"erreur":3})", std::string(CONFORT_REFUSE)},
        {400, "pas du json", std::string(CONFORT_REFUSE)},
        {401, "", std::string(CONFORT_IDENTIFIANTS)},
        {404, "", std::string(CONFORT_NON_GERE)},
        {429, "", std::string(CONFORT_TROP_ESSAIS)},
        {503, "", "Le standard a répondu 503."},
    };
    for (const auto& c : cas) EXPECT_EQ(issue_confort(c.statut, c.corps), c.texte) << c.statut.value_or(0);
}

struct BancConfort : faux::CoeurEssai {
    faux::Standard standard;
    BancConfort() {
        standard.ajouter_compte("p-201", "pw-poste");
        standard::client_standard::definir_configuration_standard({standard.adresse_appairage(), standard.fichier_ac()});
        (void)coffre::comptes::ecrire_compte_standard(*coffre, {"127.0.0.1:5070", "p-201", "pw-poste"});
    }
    std::vector<Json> envois() {
        std::vector<Json> liste;
        for (const auto& r : standard.requetes())
            if (r.value("chemin", "") == "/postes/confort") liste.push_back(r);
        return liste;
    }
    bool attendre_fin() { return coeur->taches.attendre_fin(essais::ATTENTE_MAX); }
    std::pair<bool, std::optional<std::string>> issue() {
        std::lock_guard verrou(coeur->verrou);
        return {coeur->etat.confort_synchronise, coeur->etat.confort_detail};
    }
};

TEST(Confort, EnvoisAuStandard) {
    BancConfort banc;
    {
        std::lock_guard verrou(banc.coeur->verrou);
        banc.coeur->etat.reglages.mobileRenvoi = "0612345678";
        banc.coeur->etat.reglages.renvoiMobileSiSansReponse = true;
    }
    synchroniser_confort(*banc.coeur, false);
    ASSERT_TRUE(banc.attendre_fin());
    synchroniser_confort(*banc.coeur, false);   // unchanged: nothing sent
    ASSERT_TRUE(banc.attendre_fin());
    auto envois = banc.envois();
    ASSERT_EQ(envois.size(), 1u);
    EXPECT_EQ(envois[0]["methode"], "PUT");
    EXPECT_EQ(envois[0]["entetes"]["authorization"], "Basic cC0yMDE6cHctcG9zdGU=");
    EXPECT_EQ(envois[0]["corps"], R"({"pause":false,"renvoi":{"actif":true,"mobile":"0612345678"}})");
    EXPECT_EQ(banc.issue(), (std::pair<bool, std::optional<std::string>>{true, std::nullopt}));

    // Forced: sent again. Refused: the reason shows, and the next unforced call sends again.
    banc.standard.incident({{"chemin", "/postes/confort"}, {"statut", 204}});
    synchroniser_confort(*banc.coeur, true);
    ASSERT_TRUE(banc.attendre_fin());
    EXPECT_EQ(banc.issue(), (std::pair<bool, std::optional<std::string>>{false, "Le standard a répondu 204."}));
    synchroniser_confort(*banc.coeur, false);
    ASSERT_TRUE(banc.attendre_fin());
    EXPECT_EQ(banc.envois().size(), 3u);
    EXPECT_TRUE(banc.issue().first);
}

TEST(Confort, SansLienRienNEstEnvoye) {
    faux::CoeurEssai banc;
    synchroniser_confort(*banc.coeur, true);
    std::lock_guard verrou(banc.coeur->verrou);
    EXPECT_FALSE(banc.coeur->etat.lien.dernier_confort_envoye);
    EXPECT_FALSE(banc.coeur->etat.confort_detail);
}

}  // namespace
}  // namespace quorlin::coeur::confort
