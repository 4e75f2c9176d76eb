// Every JSON from outside is read under one nesting bound. A value read without recursion is
// still copied, written and compared recursively later: 2 MB of "[" then as many "]" from any
// service, or from the page, must be refused where it is read, never kept.

#include "banc.hpp"

#include "commun/json_profondeur.hpp"
#include "e2e/transport.hpp"
#include "faux/application_faux.hpp"
#include "faux/coeur_essai.hpp"
#include "securite/requetes_v2.hpp"
#include "standard/modeles/presence.hpp"
#include "velmorand/api.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

namespace quorlin::e2e {
namespace {

const std::string JSON_PROFOND = std::string(1u << 20, '[') + std::string(1u << 20, ']');

struct JsonProfond : essais::BancRelais {};

TEST_F(JsonProfond, ChaqueServiceEtLaPageLeRefusent) {
    serveur.repondre("GET", "/comptes/v2/e2e/profond", {.corps = JSON_PROFOND});
    serveur.repondre("GET", "/comptes/v2/moi", {.corps = JSON_PROFOND});
    serveur.repondre("GET", std::string(velmorand::api::CHEMIN_BASE) + "/contact", {.corps = JSON_PROFOND});
    faux::CoeurEssai essai;
    essai.appairer(serveur);
    faux::ApplicationFaux page;

    struct Cas {
        std::string_view source;
        std::function<std::string()> issue;
        std::string attendu;
    };
    const Cas cas[] = {
        {"standard", [] { return standard::modeles::presence::lire_presence(JSON_PROFOND).erreur(); },
         "recursion limit exceeded at line 1 column 128"},
        {"service Velmorand",
         [&] { return velmorand::api::demander_contact(**essai.coeur->client_velmorand.valeur, "1").erreur().message; },
         "réponse illisible"},
        {"relais personnel",
         [&]() -> std::string {
             auto client = standard::client_standard::construire_client_http_standard(std::chrono::seconds(30), false);
             auto reponse = transport::requete_e2e(*client, {serveur.origine(), "jeton"}, "GET", "/profond", std::nullopt);
             return reponse ? fmt::format("{} {}", reponse->statut, reponse->corps.dump()) : reponse.erreur();
         },
         "200 null"},
        {"service des comptes",
         [&]() -> std::string {
             auto reponse = quorlin::securite::requetes_v2::v2_requete(*essai.coeur, "compte", "GET", "/comptes/v2/moi", {}, std::nullopt);
             return reponse ? commun::json::ecrire(*reponse) : reponse.erreur();
         },
         R"({"statut":200,"corps":null})"},
        {"page", [&] { return page.appeler(JSON_PROFOND).second; },
         faux::ApplicationFaux::rejet("appel illisible de la page").second},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(c.issue(), c.attendu);
    }
}

// The reader every outside JSON without a record goes through: the bound and no further.
TEST(JsonProfondLecteur, LaBorneEtPasAuDela) {
    const auto imbrique = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(commun::json::analyser_borne(imbrique(commun::json::PROFONDEUR_MAX)));
    EXPECT_FALSE(commun::json::analyser_borne(imbrique(commun::json::PROFONDEUR_MAX + 1)));
    EXPECT_FALSE(commun::json::analyser_borne(std::string(64, '{')));
    EXPECT_EQ(commun::json::analyser_borne(R"({"a":[1,{"b":null}]} )"), nlohmann::json::parse(R"({"a":[1,{"b":null}]})"));
    EXPECT_FALSE(commun::json::analyser_borne("{} x"));
    EXPECT_FALSE(commun::json::analyser_borne(""));
}

}  // namespace
}  // namespace quorlin::e2e
