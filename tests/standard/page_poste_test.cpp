// The station paired from the real page under the test display: the user types the office's code
// in Réglages › Poste, the fake pairing service answers with the station's configuration, the
// switchboard account registers on a real registrar through the real engine, and the station's
// lines are listed and switched from the page.

#include "coeur/page_reelle.hpp"
#include "faux/standard.hpp"
#include "standard/client_standard.hpp"

#include <gtest/gtest.h>

namespace quorlin::coeur {
namespace {

using namespace std::chrono_literals;

// Types a wrong code, then the office's code; waits for the registration and the lines; switches
// the second line on and a third one the office manages itself.
const std::string PILOTE_POSTE = essais::PRELUDE_PILOTE + R"(
let standard = null;
ecouter("etat", (e) => { standard = e?.standard ?? null; });
const avis = () => [...document.querySelectorAll(".avis > div")].map((d) => d.textContent);
const lignes = () => [...document.querySelectorAll(".ligne-poste")].map((l) =>
  l.querySelector("label span").textContent + "=" + (l.querySelector("input").checked ? "oui" : "non"));
const appairer = (code) => {
  document.querySelector("#code-appairage").value = code;
  document.querySelector("form.appairage").requestSubmit();
};
document.querySelector(".navigation button[data-vue='reglages']").click();
document.querySelector(".sections button[data-section='poste']").click();
await attendre(() => document.querySelector("#code-appairage"), "formulaire");
appairer("NOX-A73B-K9QU");
await attendre(() => avis().length === 1, "refus");
await noter("refus " + avis()[0]);
appairer("nox a73b k9qx");
await attendre(() => avis().some((a) => a.startsWith("Poste appairé")), "appairage");
await noter("appairé " + avis().find((a) => a.startsWith("Poste appairé")));
await attendre(() => standard?.etat === "inscrit", "inscription");
await noter("inscrit " + standard.identite);
// The status bar tells the station's registration, the only account set up here.
const pastilles = () => [...document.querySelectorAll(".barre .pastille")].filter((p) => !p.hidden).map((p) => p.textContent);
await attendre(() => pastilles().join() === "Standard : En ligne", "pastille du standard");
await noter("pastilles " + pastilles().join(" | "));
await attendre(() => lignes().length === 3, "lignes");
await noter("lignes " + lignes().join(" "));
const interrupteur = (e) => document.querySelector(`.ligne-poste input[data-etablissement='${e}']`);
interrupteur("e-2").click();
// The box turns at the click; the line is switched once the answer redraws the list.
await attendre(() => lignes().includes("Le Port=oui") && !interrupteur("e-2").disabled, "bascule");
const suite = new Promise((r) => { const fin = ecouter("essai_suite", () => { fin(); r(); }); });
await noter("basculé " + lignes().join(" "));
await suite;
interrupteur("e-3").click();
await attendre(() => avis().some((a) => a.startsWith("Ce poste est déclaré")), "refus de bascule");
await attendre(() => !interrupteur("e-3").disabled, "remise");
await noter("refusé " + lignes().join(" "));
)";

struct PagePoste : essai::PageReelle {
    using Json = faux::Standard::Json;
    // Both fakes stay empty until SetUp has passed the skip check, so a skipped run starts neither
    // of them.
    std::optional<faux::Registraire> registraire;
    std::optional<faux::Standard> standard;

    // The fakes and the client's configuration must be in place before the page is mounted,
    // because the script starts typing codes as soon as the form appears.
    void SetUp() override {
        if (const auto raison = manque(); !raison.empty()) GTEST_SKIP() << raison;
        // The registrar knows one account, and the pairing answer below carries the same name and
        // password. The script never types them, so the registration can succeed only with what
        // the pairing delivered.
        registraire.emplace(std::map<std::string, std::string>{{"p-301", "secret-301"}});
        standard.emplace();
        standard::client_standard::definir_configuration_standard({standard->adresse_appairage(), standard->fichier_ac()});
        // Each line has its part in the script: e-1 starts active and is left alone, e-2 is
        // switched on from the page, and e-3 is the one whose switch the office refuses.
        const Json lignes = {{{"etablissement", "e-1"}, {"agence", "Saint-Denis"}, {"active", true}},
                             {{"etablissement", "e-2"}, {"agence", "Le Port"}, {"cabinet", "Hoarau"}, {"active", false}},
                             {{"etablissement", "e-3"}, {"agence", "Cilaos"}, {"active", false}}};
        // The answer is tied to the code written with capitals and dashes. The script types "nox
        // a73b k9qx", so the client has to restore that form before sending it. The server address
        // takes the port the registrar reports at run time.
        standard->commander({{"commande", "appairage"},
                             {"code", "NOX-A73B-K9QX"},
                             {"corps",
                              {{"version", 1},
                               {"serveur", "127.0.0.1:" + std::to_string(registraire->port())},
                               {"identifiant", "p-301"},
                               {"motDePasse", "secret-301"},
                               {"cabinet", "Cabinet Hoarau"},
                               {"libelle", "Accueil"},
                               {"lignes", lignes}}}});
        // Nothing is configured yet: the pairing starts the engine.
        monter(PILOTE_POSTE, std::make_shared<faux::CoffreMemoire>(), false);
    }
};

// The test and the script advance together through the journal: each wait is for a line the script
// writes after finishing a step, and a missing line stops the test with the whole journal printed.
// The script runs on by itself up to "basculé", then stops until the test emits its event.
TEST_F(PagePoste, AppairageEtLignesDepuisLaPage) {
    // The refusal says what in the typed code is wrong.
    ASSERT_TRUE(attendre_journal("refus Ce n'est pas un code d'appairage (par exemple NOX-A73B-K9QX). Le caractère « U » "
                                 "n’entre dans aucun code : vérifiez-le sur le code reçu.")) << journal();
    ASSERT_TRUE(attendre_journal("appairé Poste appairé : Accueil (Cabinet Hoarau).")) << journal();
    ASSERT_TRUE(attendre_journal("inscrit p-301@127.0.0.1:" + std::to_string(registraire->port()))) << journal();
    ASSERT_TRUE(attendre_journal("pastilles Standard : En ligne")) << journal();
    GtkWindow* principale = essais::trouver_fenetre(programme.contexte->fenetre.titre);
    ASSERT_NE(principale, nullptr);
    // Two sizes in two themes make four captures. Each one returns its verdict as text, and EXPECT
    // lets the remaining captures run after a failure.
    for (const auto& [largeur, hauteur] : {std::pair{1280, 800}, std::pair{1024, 640}})
        for (const std::string theme : {"clair", "sombre"})
            EXPECT_EQ(essais::capturer_vue(*programme.fenetres, principale, dossier / "erreurs-interface.log", largeur,
                                           hauteur, "pastille-standard-" + theme + "-" + std::to_string(largeur), "", theme),
                      "rien à redire");
    ASSERT_TRUE(attendre_journal("lignes Saint-Denis=oui Le Port=non Cilaos=non")) << journal();
    // The script registers its listener before it writes this line, so once the line is seen the
    // event cannot be emitted too early and lost.
    ASSERT_TRUE(attendre_journal("basculé Saint-Denis=oui Le Port=oui Cilaos=non")) << journal();
    // From now on the office manages the lines itself.
    standard->incident({{"methode", "POST"}, {"chemin", "/postes/lignes"}, {"statut", 409},
                        {"corps", R"({"erreur":"poste déclaré"})"}});
    // The refusal is prepared first and the script released after it; the other way round, the
    // click on e-3 could reach the switchboard before the 409 was in place and succeed.
    programme.fenetres->emettre("essai_suite", "null");
    // Cilaos must read "non" again: the click had ticked the box, and the script waits until the
    // box is enabled before reading it.
    ASSERT_TRUE(attendre_journal("refusé Saint-Denis=oui Le Port=oui Cilaos=non")) << journal();
    EXPECT_EQ(journal().find("échec"), std::string::npos) << journal();

    // The pairing went without credentials; the lines with the paired account's alone.
    const auto requetes = standard->requetes();
    ASSERT_GE(requetes.size(), 3u);
    // The first request of all carries the right code, so the mistyped one ending in K9QU was
    // refused without being sent.
    EXPECT_EQ(requetes[0]["corps"], R"({"code":"NOX-A73B-K9QX"})");
    for (const auto& r : requetes)
        if (r["chemin"] == "/postes/lignes") {
            EXPECT_EQ(r["compte"], "p-301");
        }
    // Index 1 is e-2, which started inactive. Reading it from the switchboard shows that the
    // switch reached the office and did not merely redraw the page.
    EXPECT_EQ(standard->commander({{"commande", "lire"}, {"nom", "lignes"}, {"utilisateur", "p-301"}})[1]["active"], true);
}

}  // namespace
}  // namespace quorlin::coeur
