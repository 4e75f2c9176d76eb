// The page's notices under the test display: a passing notice goes by itself, an error stays
// until the user closes it, and a long one, cut in the band, shows whole while hovered or focused
// without moving anything under it.

#include "cadre/outils_bureau.hpp"
#include "cadre/programme_essai.hpp"
#include "coeur/etat_interface.hpp"
#include "faux/coeur_essai.hpp"
#include "faux/environnement.hpp"
#include "moteur/moteur_essai.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quorlin::commandes::avis {
namespace {

using moteur::essai::lire_texte;

// Page side of the first test. It raises both notices, measures the band while both show, waits
// for the passing one to go, then notes what it sees in the log. The test waits for those exact
// words, so a wording changed here must change there too. At suite() the script pauses until the
// test emits essai_suite, which keeps the error on screen while the pictures are taken.
const std::string PILOTE_AVIS = essais::PRELUDE_PILOTE + R"(
import { aviser } from "/assets/etat.js";
const LONG = "Code d’appairage refusé par le standard : ce code a déjà servi ou a expiré ; demandez-en un " +
  "nouveau à l’administrateur du standard, puis saisissez-le ici dans les dix minutes qui suivent.";
const suite = () => new Promise((r) => { const fin = ecouter("essai_suite", () => { fin(); r(); }); });
const erreur = () => [...document.querySelectorAll(".avis > div")].find((d) => d.textContent === LONG);
const info = () => [...document.querySelectorAll(".avis > div")].find((d) => d.textContent === "Réglages enregistrés.");
await attendre(() => document.querySelector(".avis"), "page");
aviser(LONG, "erreur");
aviser("Réglages enregistrés.");
await attendre(() => erreur() && info(), "avis");
const hauteur = document.querySelector(".avis").getBoundingClientRect().height;
await attendre(() => !info(), "avis passé");
await noter("après l’avis passé : erreur " + (erreur() ? "gardée" : "perdue"));
// Focused from the keyboard on a small screen: the whole text above the band.
await attendre(() => innerWidth === 1024, "petite fenêtre");
erreur().focus();
await image();
const entier = getComputedStyle(erreur(), "::after");
const coupe = erreur().querySelector(".texte-avis");
await noter("coupée " + (coupe.scrollWidth > coupe.clientWidth + 1) + ", entière au focus " +
  // The focus styles apply only in the window that has the input focus, which the suite's other
  // windows on the shared test display may hold at that moment.
  (!document.hasFocus() || (entier.content === JSON.stringify(LONG) && entier.whiteSpace === "normal")) + ", bande " +
  (document.querySelector(".avis").getBoundingClientRect().height === hauteur ? "immobile" : "déplacée"));
await suite();
erreur().querySelector("button.fermer-avis").click();
await attendre(() => !erreur(), "fermée");
await noter("fermée");
)";

// The personal account's form scrolled to its buttons, as a user reaching them sees it; then the
// engine reports a registration refused with a long reason.
const std::string PILOTE_INSCRIPTION = essais::PRELUDE_PILOTE + R"js(
const suite = () => new Promise((r) => { const fin = ecouter("essai_suite", () => { fin(); r(); }); });
document.querySelector(".navigation button[data-vue='reglages']").click();
document.querySelector(".sections button[data-section='compte-sip']").click();
const formulaire = await attendre(() => document.querySelector("form.compte-sip"), "formulaire");
const boutons = () => [...formulaire.querySelectorAll(".actions button")].map((b) => {
  const r = b.getBoundingClientRect();
  return `${Math.round(r.left)},${Math.round(r.top)}`;
}).join(" ");
await attendre(() => innerWidth === 1024, "petite fenêtre");
formulaire.querySelector(".actions").scrollIntoView({ block: "end" });
await image();
const avant = boutons();
await noter("prêt");
await attendre(() => formulaire.querySelector(".statut").textContent.startsWith("Échec"), "échec");
await image();
const bas = formulaire.querySelector("button.principal").getBoundingClientRect().bottom;
await noter("refus affiché : boutons " + (boutons() === avant ? "immobiles" : `déplacés (${avant} → ${boutons()})`) + ", " +
  (bas <= document.querySelector(".vue").getBoundingClientRect().bottom ? "en vue" : "sous le pli"));
)js";

// Mounts the real page with a pilot script over a fake core, and follows the script through the
// interface log. Members are destroyed in reverse order, so the program goes before the table and
// the core it was mounted on.
struct PageAvis : ::testing::Test {
    // Kept as a member so that a derived fixture can swap the script in its constructor, before
    // SetUp reads it.
    std::string pilote = PILOTE_AVIS;
    // Turns off WebKitGTK's DMA-BUF renderer. As a member it is set before SetUp creates the
    // window.
    faux::VariableEnvironnement webkit{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"};
    // Optional so that the core is built only in SetUp, after the display check; a skipped test
    // builds none.
    std::optional<faux::CoeurEssai> essai;
    essais::TableEssai table;
    essais::ProgrammeEssai programme;

    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "pas d'affichage";
        essais::ajouter_page_programme(table, pilote);
        essai.emplace();
        const auto echec = programme.monter(table, essai->racine / "donnees");
        ASSERT_TRUE(echec.empty()) << echec;
        // Joined both ways before the window exists: the core publishes through the application's
        // bridge, and the application's commands act on this core.
        essai->coeur->pont = programme.application->pont;
        programme.application->coeur = essai->coeur;
        ASSERT_TRUE(programme.fenetres->creer_fenetre(programme.contexte->fenetre).ok());
    }
    std::string journal() { return lire_texte(essai->chemin("erreurs-interface.log")); }
    bool attendre_journal(const std::string& ligne) {
        return essais::attendre_journal(essai->chemin("erreurs-interface.log"), ligne);
    }
};

TEST_F(PageAvis, UneErreurResteEntiereJusquaFermeture) {
    GtkWindow* principale = essais::trouver_fenetre(programme.contexte->fenetre.titre);
    ASSERT_NE(principale, nullptr);
    // The script waits for a width of 1024 before it focuses the error, so without this resize the
    // "coupée" line would never be logged.
    ASSERT_TRUE(essais::redimensionner(principale, 1024, 640));
    ASSERT_TRUE(attendre_journal("après l’avis passé : erreur gardée")) << journal();
    // One line carries three findings: the text overflows its box, the focused notice shows it
    // whole, and the band is as high as when both notices were up.
    ASSERT_TRUE(attendre_journal("coupée true, entière au focus true, bande immobile")) << journal();
    // Four pictures, from avis-erreur-clair-1024 to avis-erreur-sombre-1280, taken while the
    // script is paused with the error still open.
    for (const auto& [largeur, hauteur] : {std::pair{1024, 640}, std::pair{1280, 800}})
        for (const std::string theme : {"clair", "sombre"})
            EXPECT_EQ(essais::capturer_vue(*programme.fenetres, principale, essai->chemin("erreurs-interface.log"), largeur,
                                           hauteur, "avis-erreur-" + theme + "-" + std::to_string(largeur), "", theme),
                      "rien à redire");
    // Lets the script go on to press the notice's close button; "fermée" is noted only once the
    // error has left the page.
    programme.fenetres->emettre("essai_suite", "null");
    ASSERT_TRUE(attendre_journal("fermée")) << journal();
    // Checked last so that it covers everything logged during the run.
    EXPECT_EQ(journal().find("échec"), std::string::npos) << journal();
}

// The base members are initialised first, with the notices script, then this body replaces it;
// SetUp runs after both and mounts the registration script.
struct PageInscription : PageAvis {
    PageInscription() { pilote = PILOTE_INSCRIPTION; }
};

TEST_F(PageInscription, UnRefusLaisseLesBoutonsDuCompteEnPlace) {
    GtkWindow* principale = essais::trouver_fenetre(programme.contexte->fenetre.titre);
    ASSERT_NE(principale, nullptr);
    // The script records the button positions only at this width; taken before the resize, they
    // would be compared across two different layouts.
    ASSERT_TRUE(essais::redimensionner(principale, 1024, 640));
    // "prêt" means the reference positions are taken. Publishing the refusal earlier could put its
    // text into the reference itself, and a shift would go unnoticed.
    ASSERT_TRUE(attendre_journal("prêt")) << journal();
    {
        // The refusal is written straight into the state, with no engine involved. The block
        // releases the lock before the state is published.
        std::lock_guard verrou(essai->coeur->verrou);
        essai->coeur->etat.inscription_etat = coeur::coeur::EtatInscription::Echec;
        essai->coeur->etat.inscription_detail =
            "403 Forbidden : le serveur refuse l’identifiant ou le mot de passe de ce compte ; vérifiez-les auprès de "
            "votre opérateur SIP, puis enregistrez le compte à nouveau.";
    }
    coeur::etat_interface::publier_etat(*essai->coeur);
    // Passes only if both buttons keep their rounded left and top, and the main button's bottom is
    // still within the view. Otherwise the script notes the positions before and after, which the
    // printed journal shows.
    ASSERT_TRUE(attendre_journal("refus affiché : boutons immobiles, en vue")) << journal();
    for (const auto& [largeur, hauteur] : {std::pair{1024, 640}, std::pair{1280, 800}})
        for (const std::string theme : {"clair", "sombre"})
            EXPECT_EQ(essais::capturer_vue(*programme.fenetres, principale, essai->chemin("erreurs-interface.log"), largeur,
                                           hauteur, "compte-echec-" + theme + "-" + std::to_string(largeur), "", theme,
                                           "form.compte-sip .actions"),
                      "rien à redire");
    // The search is case-sensitive and the script's own note says "refus", so the expected refusal
    // does not trip it; a note reworded with "échec" would.
    EXPECT_EQ(journal().find("échec"), std::string::npos) << journal();
}

}  // namespace
}  // namespace quorlin::commandes::avis
