// The office service paired from the real page under the test display: the user types the
// office-service code (holding I, L and O) in Réglages › Poste, the fake switchboard's pairing
// service does not know it, and the fake office service pairs the station with it as typed.

#include "coeur/page_reelle.hpp"
#include "faux/standard.hpp"
#include "standard/client_standard.hpp"
#include "velmorand/poste.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace quorlin::coeur {
namespace {

const std::string PILOTE_VELMORAND = essais::PRELUDE_PILOTE + R"(
let velmorand = null;
ecouter("etat", (e) => { velmorand = e?.velmorand ?? null; });
const avis = () => [...document.querySelectorAll(".avis > div")].map((d) => d.textContent);
document.querySelector(".navigation button[data-vue='reglages']").click();
document.querySelector(".sections button[data-section='poste']").click();
await attendre(() => document.querySelector("#code-appairage"), "formulaire");
document.querySelector("#code-appairage").value = "k7il-3xho";
document.querySelector("form.appairage").requestSubmit();
await attendre(() => avis().length === 1, "appairage");
await noter("avis " + avis()[0]);
await attendre(() => velmorand?.appaire, "état");
await noter("relié " + velmorand.cabinet);
)";

std::string contenu_fichier_page_velmorand(const std::string& chemin) {
    std::ifstream f(chemin);
    return {std::istreambuf_iterator<char>(f), {}};
}

struct PageVelmorand : essai::PageReelle {
    using Json = faux::Standard::Json;
    std::optional<faux::Standard> standard;
    std::optional<faux::Standard> cabinet;
    standard::client_standard::ConfigurationStandard avant = standard::client_standard::configuration_standard();

    void SetUp() override {
        if (const auto raison = manque(); !raison.empty()) GTEST_SKIP() << raison;
        standard.emplace();
        cabinet.emplace(QR_VELMORAND_FAUX);
        // One file trusting both fakes' certificates.
        const auto ac = racine / "ac.pem";
        std::ofstream(ac) << contenu_fichier_page_velmorand(standard->fichier_ac())
                          << contenu_fichier_page_velmorand(cabinet->fichier_ac());
        standard::client_standard::definir_configuration_standard({standard->adresse_appairage(), ac.string()});
        velmorand::poste::definir_adresse_publique(cabinet->origine());
        cabinet->commander({{"commande", "appairage"},
                            {"code", "K7IL3XHO"},
                            {"corps", {{"identifiant", "poste-7"}, {"cle", "clé"}, {"cabinet", {{"nom", "Cabinet Lenoir"}}}}}});
        monter(PILOTE_VELMORAND, std::make_shared<faux::CoffreMemoire>(), false);
    }
    void TearDown() override {
        essai::PageReelle::TearDown();
        velmorand::poste::definir_adresse_publique("velmorand.quorlin.re");
        standard::client_standard::definir_configuration_standard(avant);
    }
};

TEST_F(PageVelmorand, AppairageDuCabinetDepuisLaPage) {
    ASSERT_TRUE(attendre_journal("avis Velmorand appairé : Cabinet Lenoir.")) << journal();
    ASSERT_TRUE(attendre_journal("relié Cabinet Lenoir")) << journal();
    // The switchboard was asked first, with its own reading of the code; the office service got
    // the code as typed.
    EXPECT_EQ(standard->requetes().at(0)["corps"], R"({"code":"K7113XH0"})");
    const auto requete = cabinet->requetes().at(0);
    EXPECT_EQ(requete["chemin"], "/api/webhooks/telephonie/poste/v1/appairage");
    EXPECT_EQ(Json::parse(requete["corps"].get<std::string>()).at("code"), "K7IL3XHO");
}

}  // namespace
}  // namespace quorlin::coeur
