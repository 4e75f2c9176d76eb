// The settings as a user meets them: the program's real window and page over a core whose engine
// is the scripted fake engine, which cannot forward calls. A forwarding number typed and sent with
// Enter (xdotool, on an X server of the test's own) is refused once, plainly, and not kept; the
// audio devices and the ring's tune the settings hold are shown and changed. The settings are
// pictured in both themes at both sizes.

#include "cadre/mains_x11.hpp"
#include "cadre/outils_bureau.hpp"
#include "coeur/page_reelle.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/superviseur.hpp"
#include "faux/affichage_prive.hpp"

#include <gtest/gtest.h>

namespace quorlin::commandes {
namespace {

using moteur::essai::lire_texte;

const std::string AOR_REGLAGES = "sip:alice@sip.exemple.re";

// Registered at once; forwarding is refused, as the engine the program ships refuses it.
const std::string SCENARIO_REGLAGES =
    "uanew trame {\"event\":true,\"type\":\"REGISTER_OK\",\"accountaor\":\"" + AOR_REGLAGES +
    "\",\"param\":\"200 OK\"}\n"
    "cfu refuser renvoi d'appel non pris en charge par ce moteur SIP\n";

const std::string PILOTE_REGLAGES = essais::PRELUDE_PILOTE + essais::POINTER_PILOTE + essais::AVIS_VUS_PILOTE + R"(
const $ = (s) => document.querySelector(s);
const suite = () => new Promise((r) => { const fin = ecouter("essai_suite", () => { fin(); r(); }); });

await attendre(() => $(".pastille.inscrit"), "inscription");
$(".navigation button[data-vue='reglages']").click();
$(".sections button[data-section='renvois']").click();
await pointer("renvoi", $("#renvoi-numero"));
await attendre(() => avisVus.length > 0, "réponse au renvoi");
// A notice that would follow the first one comes within the same answer's handling.
await image();
await noter("renvoi " + avisVus.join(" | ") + " ; champ « " + $("#renvoi-numero").value + " »");

// The devices and the tune the settings hold, changed from the Audio section.
const devices = suite();
await noter("attente périphériques");
await devices;
$(".sections button[data-section='audio']").click();
await attendre(() => $("#audio-micro").options.length === 3, "périphériques");
const micro = $("#audio-micro");
await noter("audio " + [...micro.options].map((o) => o.value || "défaut").join(",") + " / " + micro.value + " / " +
  $("#audio-sonnerie").value + " / " + $("#audio-motif").value);
$("#audio-motif").value = "douce";
$("#audio-motif").dispatchEvent(new Event("change", { bubbles: true }));
micro.value = "";
micro.dispatchEvent(new Event("change", { bubbles: true }));
$("form.reglages-audio").requestSubmit();
await attendre(() => avisVus.includes("Réglages enregistrés."), "audio enregistré");
await noter("audio enregistré");
const capture = suite();
await noter("prêt pour la capture");
await capture;
)";

struct PageReglages : ::testing::Test, coeur::essai::ProgrammeDansSonDossier {
    faux::VariableEnvironnement configuration{"XDG_CONFIG_HOME", (racine / "config").string()};
    std::shared_ptr<coeur::coeur::Coeur> noyau;

    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "pas d'affichage";
        if (!essais::xdotool_present()) GTEST_SKIP() << "xdotool absent";
        const auto affichage = faux::affichage_prive();
        ASSERT_TRUE(affichage.empty()) << affichage;

        essais::ajouter_page_programme(table, PILOTE_REGLAGES);
        const auto echec = programme.monter(table, dossier);
        ASSERT_TRUE(echec.empty()) << echec;
        auto cree = coeur::essai::creer_coeur_moteur_faux(dossier, SCENARIO_REGLAGES, programme.application->pont);
        ASSERT_TRUE(cree.ok()) << cree.erreur();
        noyau = *cree;
        programme.application->coeur = noyau;
        coeur::superviseur::lancer_superviseur(noyau);
        ASSERT_TRUE(programme.fenetres->creer_fenetre(programme.contexte->fenetre).ok());
    }

    void TearDown() override {
        if (noyau) coeur::essai::arreter_moteur_faux(*noyau, dossier);
    }

    std::filesystem::path chemin_journal() { return dossier / "erreurs-interface.log"; }
    std::string journal() { return lire_texte(chemin_journal()); }
    bool attendre_journal(const std::string& ligne) { return essais::attendre_journal(chemin_journal(), ligne); }
    template <class F>
    auto lire(F f) {
        std::lock_guard verrou(noyau->verrou);
        return f(noyau->etat);
    }
};

TEST_F(PageReglages, RenvoiRefuseEtAudio) {
    GtkWindow* principale = essais::trouver_fenetre(programme.contexte->fenetre.titre);
    ASSERT_NE(principale, nullptr);
    ASSERT_TRUE(essais::cliquer_point(principale, chemin_journal(), "renvoi")) << journal();
    ASSERT_TRUE(essais::taper("0692123456") && essais::presser("Return"));
    // One notice, the engine's refusal; the field shows the forwarding in force: none.
    ASSERT_TRUE(attendre_journal("renvoi Action refusée par le moteur SIP : renvoi d'appel non pris en charge par ce "
                                 "moteur SIP ; champ «  »"))
        << journal();
    EXPECT_EQ(lire([](auto& e) { return e.reglages.renvoi; }), "");

    // Devices as the engine's start found them (the test display has no sound card), and the
    // choices stored: a headset, and a ringer no longer plugged in.
    ASSERT_TRUE(attendre_journal("attente périphériques")) << journal();
    {
        std::lock_guard verrou(noyau->verrou);
        noyau->etat.peripheriques.micros = {{"hw:1,0", "Micro-casque USB", false}, {"default", "Micro intégré", true}};
        noyau->etat.peripheriques.hautParleurs = {{"hw:1,0", "Micro-casque USB", false},
                                                  {"default", "Haut-parleurs intégrés", true}};
        noyau->etat.reglages.peripheriques.micro = "hw:1,0";
        noyau->etat.reglages.peripheriques.sonnerie = "hw:2,0";
    }
    coeur::etat_interface::publier_etat(*noyau);
    programme.fenetres->emettre("essai_suite", "null");

    // The absent ringer stays chosen, marked absent.
    ASSERT_TRUE(attendre_journal("audio défaut,hw:1,0,default / hw:1,0 / hw:2,0 / carillon")) << journal();
    ASSERT_TRUE(attendre_journal("audio enregistré")) << journal();
    lire([](auto& e) {
        EXPECT_EQ(e.reglages.peripheriques.micro, std::nullopt);
        EXPECT_EQ(e.reglages.peripheriques.sonnerie, "hw:2,0");
        EXPECT_EQ(e.reglages.sonnerieMotif, "douce");
        return 0;
    });

    ASSERT_TRUE(attendre_journal("prêt pour la capture")) << journal();
    for (const auto& [largeur, hauteur] : {std::pair{1280, 800}, std::pair{1024, 640}})
        for (const std::string theme : {"clair", "sombre"})
            EXPECT_EQ(essais::capturer_vue(*programme.fenetres, principale, chemin_journal(), largeur, hauteur,
                                           "reglages-" + theme + "-" + std::to_string(largeur), "reglages", theme),
                      "rien à redire");
    programme.fenetres->emettre("essai_suite", "null");
    EXPECT_EQ(journal().find("échec"), std::string::npos) << journal();
}

}  // namespace
}  // namespace quorlin::commandes
