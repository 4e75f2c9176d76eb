// The position view from the real page under the test display, the position coming from our
// stand-in of the desktop's location service: the position read once, a sharing started (the
// position and its end shown), pictured in both themes at both sizes, then stopped (its end
// shown); then, with no location service at all, the refusal as the program words it.

#include "coeur/page_reelle.hpp"
#include "faux/geoclue_faux.hpp"
#include "natif/services_linux.hpp"

#include <gtest/gtest.h>

namespace quorlin::natif {
namespace {

// The page runs this script by itself and keeps in step with the test through the log: noter
// writes a line the test waits for, and suite gives a promise that one "essai_suite" event
// settles, its listener then removed. Each suite() is called before the noter that announces the
// pause, so an event sent as soon as that line appears is not missed. The stop button is waited
// for until enabled, since a click on a disabled button does nothing.
const std::string PILOTE_POSITION = essais::PRELUDE_PILOTE + R"(
const $ = (s) => document.querySelector(s);
const suite = () => new Promise((r) => { const fin = ecouter("essai_suite", () => { fin(); r(); }); });

document.querySelector(".navigation button[data-vue='position']").click();
$("button.lire-position").click();
await attendre(() => $("#coordonnees").textContent !== "Position inconnue", "position lue");
await noter("lue " + $("#coordonnees").textContent + " / " + $(".precision-position").textContent);
$("#duree-partage").value = "1h";
$("button.partager-position").click();
await attendre(() => $("#etat-partage").textContent.startsWith("Partage en cours jusqu’à"), "partage");
await attendre(() => !$("button.arreter-partage").disabled, "arrêt possible");
await noter("partage " + $("#etat-partage").textContent);
const capture = suite();
await noter("prêt pour la capture");
await capture;

$("button.arreter-partage").click();
await attendre(() => $("#etat-partage").textContent.startsWith("Le partage de position est terminé"), "fin");
await attendre(() => $("button.arreter-partage").disabled, "arrêt grisé");
await noter("fin " + $("#etat-partage").textContent);
const sansService = suite();
await noter("attente sans service");
await sansService;
$("button.lire-position").click();
await attendre(() => $(".refus-position").textContent, "refus");
await noter("refus " + $(".refus-position").textContent);
)";

struct PagePosition : ::testing::Test, coeur::essai::ProgrammeDansSonDossier {
    std::optional<faux::GeoclueFaux> geoclue;
    std::optional<faux::GeoclueFaux> sans_service;

    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "pas d'affichage";
        geoclue.emplace(faux::GeoclueFaux::Options{.autorises = {"re.quorlin.ruziz"}, .position = "48.8566,2.3522,25"});
        // A bus with an address but no location service on it, kept ready for the end of the test.
        sans_service.emplace(faux::GeoclueFaux::Options{.avec_service = false});
        essais::ajouter_page_programme(table, PILOTE_POSITION);
        const auto echec = programme.monter(table, dossier);
        ASSERT_TRUE(echec.empty()) << echec;
        auto cree = coeur::construction::creer_coeur({dossier, coeur::essai::RELAIS_MOTEUR, std::nullopt},
                                                     std::make_shared<faux::CoffreMemoire>(), programme.application->pont);
        ASSERT_TRUE(cree.ok()) << cree.erreur();
        programme.application->coeur = *cree;
        installer_services(geoclue->adresse());
        // The window comes last: its page starts clicking without any signal from the test, so the
        // core and the services must already be in place.
        ASSERT_TRUE(programme.fenetres->creer_fenetre(programme.contexte->fenetre).ok());
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp skipped or failed, and there may then be no
        // application to close.
        if (programme.application) cadre::sortie::sur_sortie_application(*programme.application);
    }

    // Puts a whole new native state in place of the current one, with an empty vault of its own,
    // so the same call serves at set-up and for changing bus while the page waits.
    void installer_services(const std::string& bus_geoclue) {
        services_linux::ConfigurationNatif configuration;
        configuration.geoclue.adresse_bus = bus_geoclue;
        auto natif = std::make_shared<services_natifs::EtatNatif>();
        natif->services = std::make_shared<services_linux::ServicesNatifsLinux>(std::make_shared<faux::CoffreMemoire>(),
                                                                               configuration);
        programme.application->natif = std::move(natif);
    }
    std::string journal() { return moteur::essai::lire_texte(dossier / "erreurs-interface.log"); }
    bool attendre_journal(const std::string& ligne) {
        return essais::attendre_journal(dossier / "erreurs-interface.log", ligne);
    }
};

TEST_F(PagePosition, LecturePartageEtFin) {
    GtkWindow* principale = essais::trouver_fenetre(programme.contexte->fenetre.titre);
    ASSERT_NE(principale, nullptr);
    ASSERT_TRUE(attendre_journal("lue 48,85660, 2,35220 / À 25 m près")) << journal();
    ASSERT_TRUE(attendre_journal("prêt pour la capture")) << journal();
    // This line was noted before the one just awaited, so a plain search is enough. The end time
    // that follows depends on the clock and is left out.
    EXPECT_NE(journal().find("partage Partage en cours jusqu’à "), std::string::npos) << journal();
    // The script is still paused here, so the sharing stays on screen for all four pictures, from
    // position-clair-1280 to position-sombre-1024.
    for (const auto& [largeur, hauteur] : {std::pair{1280, 800}, std::pair{1024, 640}})
        for (const std::string theme : {"clair", "sombre"})
            EXPECT_EQ(essais::capturer_vue(*programme.fenetres, principale, dossier / "erreurs-interface.log", largeur,
                                           hauteur, "position-" + theme + "-" + std::to_string(largeur), "position",
                                           theme),
                      "rien à redire");
    programme.fenetres->emettre("essai_suite", "null");
    ASSERT_TRUE(attendre_journal("attente sans service")) << journal();
    EXPECT_NE(journal().find("fin Le partage de position est terminé (prévu jusqu’à "), std::string::npos) << journal();
    // The bus is changed before the event is sent, because the script reads the position again as
    // soon as it resumes.
    installer_services(sans_service->adresse());
    programme.fenetres->emettre("essai_suite", "null");
    ASSERT_TRUE(attendre_journal("refus La position n'est pas disponible sur ce PC.")) << journal();
    EXPECT_EQ(journal().find("échec"), std::string::npos) << journal();
}

}  // namespace
}  // namespace quorlin::natif
