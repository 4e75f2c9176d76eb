// The page's call history under the test display: the real page files (with a small driver script
// beside them) in the real window host and dispatcher, over a core holding two history lines and
// a cached name. The driver reads the list as drawn, marks the missed call as seen and wipes the
// local call data by clicking the page's own buttons; each step waits for the redraw.

#include "cadre/aiguillage.hpp"
#include "cadre/application.hpp"
#include "cadre/configuration.hpp"
#include "cadre/outils_bureau.hpp"
#include "cadre/programme_essai.hpp"
#include "coeur/pont.hpp"
#include "faux/coeur_essai.hpp"
#include "faux/environnement.hpp"
#include "moteur/moteur_essai.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quorlin::commandes::historique {
namespace {

using namespace std::chrono_literals;
namespace bureau = plateforme::bureau;
using moteur::essai::lire_texte;


// Every step is written to the page-error journal.
const std::string PILOTE_HISTORIQUE = essais::PRELUDE_PILOTE + R"(
const lignes = () => [...document.querySelectorAll(".ligne-historique")];
const texte = (l) => l.querySelector(".qui").textContent.trim() + (l.classList.contains("non-vu") ? " non-vu" : "");
const issue = (l) => l.querySelector(".qui strong").textContent + "=" + l.querySelector(".issue").textContent;
const bouton = (t) => [...document.querySelectorAll(".historique button")].find((b) => b.textContent === t);
const ligne = (id) => document.querySelector(`.ligne-historique[data-id="${id}"]`);

// Each duration stands clear of the line's other parts, whatever the layout the width gives.
ecouter("essai_durees", async (largeur) => {
  await attendre(() => innerWidth === largeur, "largeur " + largeur);
  await image();
  const couvre = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 &&
    Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
  const fautes = lignes().filter((l) => l.querySelector(".duree").textContent).filter((l) => {
    const d = l.querySelector(".duree").getBoundingClientRect();
    return d.width < 1 || [...l.children].some((e) => !e.classList.contains("duree") && couvre(d, e.getBoundingClientRect()));
  });
  await noter("durées " + innerWidth + " : " + (fautes.map((l) => l.dataset.id).join(",") || "lisibles"));
});
// The window's focus reaches the program as the page sees it.
window.dispatchEvent(new Event("focus"));
await noter("focus");
document.querySelector(".navigation button[data-vue='historique']").click();
await attendre(() => lignes().length === 6 && lignes().some((l) => l.textContent.includes("Léa Hoarau")), "liste");
await noter("liste " + lignes().map(texte).join(" | "));
await noter("issues " + lignes().map(issue).join(" | "));
await noter("durées " + lignes().map((l) => l.querySelector(".duree").textContent).join(" | "));
// A call-back dials the party as stored: the address of a user name, the number of a number.
ligne("a5").querySelector(".rappeler").click();
await attendre(() => document.querySelector(".appel"), "rappel adresse");
ligne("a2").querySelector(".rappeler").click();
await attendre(() => document.querySelectorAll(".appel").length === 2, "rappel numéro");
await noter("rappels");
bouton("Marquer les appels manqués comme vus").click();
await attendre(() => !document.querySelector(".non-vu") && bouton("Marquer les appels manqués comme vus").hidden, "vus");
await noter("vus " + lignes().slice(0, 2).map(texte).join(" | "));
// The test looks at the list meanwhile.
await new Promise((r) => { const fin = ecouter("essai_suite", () => { fin(); r(); }); });
// Wiping asks first, in the page's own dialog; "Annuler" keeps everything.
bouton("Effacer l’historique").click();
await attendre(() => document.querySelector("dialog.dialogue[open]"), "question");
await noter("question " + document.querySelector("dialog.dialogue h2").textContent);
[...document.querySelectorAll("dialog.dialogue button")].find((b) => b.textContent === "Annuler").click();
await attendre(() => !document.querySelector("dialog.dialogue"), "annulé");
await noter("gardé " + lignes().length);
bouton("Effacer l’historique").click();
await attendre(() => document.querySelector("dialog.dialogue[open]"), "question 2");
document.querySelector("dialog.dialogue button.danger").click();
await attendre(() => document.querySelector(".historique .vide"), "effacé");
await noter("effacé");
window.dispatchEvent(new Event("blur"));
await noter("blur");
)";

struct PageHistorique : ::testing::Test {
    faux::VariableEnvironnement webkit{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"};
    std::vector<bool> icones;  // the window's icon after each change: badge or none
    std::optional<faux::CoeurEssai> essai;
    essais::TableEssai table;
    essais::ProgrammeEssai programme;
    std::optional<cadre::configuration::ContexteApplication>& contexte = programme.contexte;
    std::unique_ptr<bureau::Bureau>& fenetres = programme.fenetres;
    std::unique_ptr<cadre::application::Application>& application = programme.application;

    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "pas d'affichage";
        essais::ajouter_page_programme(table, PILOTE_HISTORIQUE);
        essai.emplace();
        const auto echec = programme.monter(table, essai->racine / "donnees");
        ASSERT_TRUE(echec.empty()) << echec;

        essai->coeur->pont = application->pont;
        application->coeur = essai->coeur;

        auto manque = faux::CoeurEssai::ligne_manquee("a2", "0692000001");
        manque.debut = "2026-01-02T09:00:00.000Z";
        auto emis = faux::CoeurEssai::ligne_manquee("a1", "0262000002");
        emis.sens = coeur::appel::SensAppel::Sortant;
        emis.manque = false;
        emis.vu = true;
        emis.nom = "Agence Nord";
        emis.dureeSecondes = 75;
        // Started last, though written before the others (a call's line is written at its end).
        emis.debut = "2026-01-02T10:00:00.000Z";
        // A call refused here, a failed call, an unanswered one, and a call from a user name.
        auto refuse = faux::CoeurEssai::ligne_manquee("a3", "0692000003");
        refuse.manque = false;
        refuse.vu = true;
        refuse.issue = coeur::historique::IssueAppel::NonRepondu;
        auto echoue = faux::CoeurEssai::ligne_manquee("a4", "0692000004");
        echoue.sens = coeur::appel::SensAppel::Sortant;
        echoue.manque = false;
        echoue.vu = true;
        echoue.echec = "inconnu";
        echoue.issue = coeur::historique::IssueAppel::NonRepondu;
        auto sans_reponse = echoue;
        sans_reponse.id = "a6";
        sans_reponse.numero = "0692000006";
        sans_reponse.echec.reset();
        auto adresse = faux::CoeurEssai::ligne_manquee("a5", "bob");
        adresse.manque = false;
        adresse.vu = true;
        adresse.issue = coeur::historique::IssueAppel::Abouti;
        adresse.dureeSecondes = 3725;
        adresse.adresse = "sip:bob@127.0.0.1:17060";
        essai->poser_historique({manque, emis, refuse, echoue, adresse, sans_reponse});
        {
            // A personal account for the call-backs; no engine runs.
            std::lock_guard verrou(essai->coeur->verrou);
            essai->coeur->etat.compte_sip_configure = true;
            essai->coeur->etat.domaine_sip = "sip.exemple.re";
        }
        essai->coeur->cache_noms.valeur.entrees["+262692000001"] = {"Léa Hoarau", 1, std::nullopt};

        ASSERT_TRUE(fenetres->creer_fenetre(contexte->fenetre).ok());
    }

    bool attendre_journal(const std::string& ligne) {
        return essais::attendre_journal(essai->chemin("erreurs-interface.log"), ligne);
    }
    bool fenetre_active() {
        std::lock_guard verrou(essai->coeur->verrou);
        return essai->coeur->etat.lien.fenetre_active;
    }
};

TEST_F(PageHistorique, LaPageMontreMarqueEtEfface) {
    // The window's icon carries the badge while a missed call is not seen.
    GtkWindow* principale = essais::trouver_fenetre(contexte->fenetre.titre);
    ASSERT_NE(principale, nullptr);
    g_signal_connect(principale, "notify::icon", G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer d) {
                         static_cast<std::vector<bool>*>(d)->push_back(gtk_window_get_icon(GTK_WINDOW(o)) != nullptr);
                     }),
                     &icones);
    ASSERT_TRUE(attendre_journal("focus"));
    // The page's calls are separate requests that may arrive in any order and are answered on
    // this thread: the main loop keeps running while the focus call is awaited.
    EXPECT_TRUE(essais::iterer_jusqua([&] { return fenetre_active(); }));
    // Newest start first, whatever the order the lines were written in.
    ASSERT_TRUE(attendre_journal("liste Agence Nord 0262000002 | Léa Hoarau 0692000001 non-vu | 0692000003 | 0692000004 | "
                                 "bob sip:bob@127.0.0.1:17060 | 0692000006"))
        << lire_texte(essai->chemin("erreurs-interface.log"));
    // Each way a call ends reads its own way.
    ASSERT_TRUE(attendre_journal("issues Agence Nord=Émis | Léa Hoarau=Manqué | 0692000003=Refusé | "
                                 "0692000004=Échec : inconnu | bob=Reçu | 0692000006=Sans réponse"));
    // How long each answered call lasted; nothing for the others.
    ASSERT_TRUE(attendre_journal("durées 1:15 |  |  |  | 1:02:05 | "));
    ASSERT_TRUE(attendre_journal("rappels")) << lire_texte(essai->chemin("erreurs-interface.log"));
    {
        std::lock_guard verrou(essai->coeur->verrou);
        ASSERT_EQ(essai->coeur->etat.appels.size(), 2u);
        EXPECT_EQ(essai->coeur->etat.appels[0].uriDistante, "sip:bob@127.0.0.1:17060");
        EXPECT_EQ(essai->coeur->etat.appels[0].numero, "bob");
        EXPECT_EQ(essai->coeur->etat.appels[1].numero, "0692000001");
    }
    ASSERT_TRUE(attendre_journal("vus Agence Nord 0262000002 | Léa Hoarau 0692000001"));
    // Every line readable whole, at the usual size and on a small screen, in either theme.
    for (const auto& [largeur, hauteur] : {std::pair{1280, 800}, std::pair{1024, 640}})
        for (const std::string theme : {"sombre", "clair"})
            EXPECT_EQ(essais::capturer_vue(*fenetres, principale, essai->chemin("erreurs-interface.log"), largeur, hauteur,
                                           "historique-lignes-" + theme + "-" + std::to_string(largeur), "", theme),
                      "rien à redire");
    for (const auto& [largeur, hauteur] : {std::pair{1280, 800}, std::pair{1024, 640}}) {
        ASSERT_TRUE(essais::redimensionner(principale, largeur, hauteur));
        fenetres->emettre("essai_durees", std::to_string(largeur));
        EXPECT_TRUE(attendre_journal("durées " + std::to_string(largeur) + " : lisibles"))
            << lire_texte(essai->chemin("erreurs-interface.log"));
    }
    fenetres->emettre("essai_suite", "null");
    {
        std::lock_guard verrou(essai->coeur->verrou);
        ASSERT_EQ(essai->coeur->etat.historique.size(), 6u);
        EXPECT_TRUE(essai->coeur->etat.historique[0].vu);
    }
    ASSERT_TRUE(attendre_journal("question Effacer l’historique ?"));
    ASSERT_TRUE(attendre_journal("gardé 6"));
    ASSERT_TRUE(attendre_journal("effacé"));
    ASSERT_TRUE(attendre_journal("blur"));
    EXPECT_TRUE(essais::iterer_jusqua([&] { return !fenetre_active(); }));
    EXPECT_EQ(essai->lire_chiffre("historique.qrp"), "[]");
    EXPECT_EQ(essai->lire_chiffre("noms.qrp"), R"({"entrees":{}})");
    EXPECT_EQ(lire_texte(essai->chemin("erreurs-interface.log")).find("échec"), std::string::npos);
    EXPECT_EQ(icones, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace quorlin::commandes::historique
