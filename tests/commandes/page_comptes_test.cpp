// The account and settings forms of the real page under the test display, over a core whose engine
// is the real one (the engine stand-in over Debian's baresip) registering with a registrar on
// loopback. The driver enters a personal account, changes the microphone gain (the engine is
// rebuilt with it), then the theme alone (it is not), and forgets the account (the engine stops).

#include "cadre/aiguillage.hpp"
#include "cadre/application.hpp"
#include "cadre/programme_essai.hpp"
#include "cadre/configuration.hpp"
#include "cadre/outils_bureau.hpp"
#include "cadre/pont.hpp"
#include "cadre/sortie.hpp"
#include "coeur/construction.hpp"
#include "coeur/page_reelle.hpp"
#include "coeur/superviseur.hpp"
#include "coffre/reglages.hpp"
#include "faux/coffre_memoire.hpp"
#include "faux/dossier_temporaire.hpp"
#include "faux/environnement.hpp"
#include "faux/registraire.hpp"
#include "moteur/moteur_essai.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quorlin::commandes {
namespace {

using namespace std::chrono_literals;
namespace bureau = plateforme::bureau;
using moteur::essai::lire_texte;

// Fills and sends the page's own forms; every step goes to the page-error journal. Loaded a
// second time over the same vault (the program restarted), it finds the stored account in the
// form, saves it untouched and forgets it.
std::string pilote(std::uint16_t port) {
  return essais::PRELUDE_PILOTE + R"(
const champ = (id, valeur) => {
  const e = document.getElementById(id);
  e.value = valeur;
  e.dispatchEvent(new Event("input", { bubbles: true }));
  e.dispatchEvent(new Event("change", { bubbles: true }));
};
const pastille = (etat) => document.querySelector(".pastille." + etat);
const avis = (texte) => [...document.querySelectorAll(".avis > div")].find((d) => d.textContent === texte);
const section = (nom) => document.querySelector(`.sections button[data-section='${nom}']`).click();
const PORT = )" + std::to_string(port) + R"(;
const CHAMPS = ["utilisateur", "motDePasse", "domaine", "proxy", "identifiantAuth", "nomAffiche", "transport"];

document.querySelector(".navigation button[data-vue='reglages']").click();
await attendre(() => pastille("non_configure") || pastille("inscrit") || pastille("inscription") || pastille("demarrage"), "état");
if (pastille("non_configure")) {
  section("compte-sip");
  champ("sip-utilisateur", "alice");
  champ("sip-motDePasse", "secret-alice");
  champ("sip-domaine", "127.0.0.1:" + PORT);
  champ("sip-proxy", "sip:127.0.0.1:" + PORT + ";transport=tcp");
  champ("sip-identifiantAuth", "alice");
  champ("sip-nomAffiche", "Alice Martin");
  champ("sip-transport", "tcp");
  document.querySelector("form.compte-sip").requestSubmit();
  await attendre(() => pastille("inscrit"), "inscription");
  await noter("inscrit");

  section("general");
  champ("reglage-gain", "6");
  document.querySelector("form.reglages-general").requestSubmit();
  await attendre(() => avis("Réglages enregistrés."), "gain enregistré");
  await attendre(() => !pastille("inscrit"), "redémarrage");
  await attendre(() => pastille("inscrit"), "réinscription");
  await noter("gain");
  for (const d of document.querySelectorAll(".avis > div")) d.remove();

  // The theme applies as soon as it is chosen, and is kept.
  champ("reglage-theme", "sombre");
  await attendre(() => document.documentElement.dataset.theme === "sombre", "thème appliqué");
  await attendre(() => avis("Réglages enregistrés."), "thème enregistré");
  await noter("thème");
} else {
  await attendre(() => document.getElementById("sip-nomAffiche").value !== "", "formulaire rempli");
  await noter("relu " + CHAMPS.map((c) => document.getElementById("sip-" + c).value).join("|"));
  await noter("thème au démarrage " + document.documentElement.dataset.theme);
  document.querySelector("form.compte-sip").requestSubmit();
  await attendre(() => avis("Compte enregistré."), "réenregistré");
  await attendre(() => pastille("inscrit"), "réinscrit");
  await noter("réenregistré");
  document.querySelector("form.compte-sip button.danger").click();
  await attendre(() => document.querySelector("dialog.dialogue[open]"), "question");
  document.querySelector("dialog.dialogue button.danger").click();
  await attendre(() => pastille("non_configure"), "oubli");
  await noter("oublié");
}
)";
}

struct PageComptes : ::testing::Test {
    faux::VariableEnvironnement webkit{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"};
    faux::DossierTemporaire racine;
    faux::VariableEnvironnement donnees{"XDG_DATA_HOME", racine.chemin().string()};
    std::filesystem::path dossier = racine / "re.quorlin.ruziz";
    std::optional<faux::Registraire> registraire;
    essais::TableEssai table;
    essais::ProgrammeEssai programme;
    std::optional<cadre::configuration::ContexteApplication>& contexte = programme.contexte;
    std::unique_ptr<bureau::Bureau>& fenetres = programme.fenetres;
    std::unique_ptr<cadre::application::Application>& application = programme.application;
    std::shared_ptr<coeur::coeur::Coeur> noyau;
    std::shared_ptr<faux::CoffreMemoire> coffre_essai = std::make_shared<faux::CoffreMemoire>();

    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "pas d'affichage";
        if (!std::filesystem::exists("/usr/bin/baresip") || !faux::Registraire::disponible() ||
            !std::filesystem::exists(coeur::essai::RELAIS_MOTEUR))
            GTEST_SKIP() << "baresip, kamailio ou baresip-quorlin absent";
        registraire.emplace(std::map<std::string, std::string>{{"alice", "secret-alice"}});

        essais::ajouter_page_programme(table, pilote(registraire->port()));

        const auto echec = programme.monter(table, dossier);
        ASSERT_TRUE(echec.empty()) << echec;

        demarrer();
    }

    // As the program starts: a core over the data folder and the vault, its engine when an
    // account is stored, and the main window.
    void demarrer() {
        auto cree = coeur::construction::creer_coeur({dossier, coeur::essai::RELAIS_MOTEUR, std::nullopt}, coffre_essai, application->pont);
        ASSERT_TRUE(cree.ok()) << cree.erreur();
        noyau = *cree;
        {
            std::lock_guard verrou(noyau->verrou);
            noyau->etat.veille.adresse_reseau = "127.0.0.1";  // the engine's interface on loopback
        }
        application->coeur = noyau;
        coeur::superviseur::lancer_superviseur(noyau);
        ASSERT_TRUE(fenetres->creer_fenetre(contexte->fenetre).ok());
    }

    // As the program's exit: the supervisor ends and the engine stops.
    void TearDown() override {
        if (application) cadre::sortie::sur_sortie_application(*application);
    }

    bool attendre_journal(const std::string& ligne) {
        return essais::attendre_journal(dossier / "erreurs-interface.log", ligne);
    }
    std::uint64_t generation() {
        std::lock_guard verrou(noyau->verrou);
        return noyau->etat.generation_demarrage;
    }
    coffre::reglages::Reglages fichier_reglages() {
        return *coffre::reglages::lire_reglages(lire_texte(dossier / "reglages.json"));
    }
};

TEST_F(PageComptes, CompteSipEtReglagesDepuisLaPage) {
    ASSERT_TRUE(attendre_journal("inscrit")) << lire_texte(dossier / "erreurs-interface.log");
    const auto stocke = coffre::comptes::lire_compte_sip(*noyau->coffre);
    ASSERT_TRUE(stocke);
    EXPECT_EQ(stocke->transport, "tcp");
    EXPECT_EQ(stocke->nomAffiche, "Alice Martin");
    const auto avant_gain = generation();
    EXPECT_EQ(lire_texte(dossier / "moteur" / "config").find("augain_level"), std::string::npos);

    // The gain needs a new engine: its configuration file carries it.
    ASSERT_TRUE(attendre_journal("gain")) << lire_texte(dossier / "erreurs-interface.log");
    EXPECT_GT(generation(), avant_gain);
    EXPECT_EQ(fichier_reglages().gainMicro, 6);
    EXPECT_NE(lire_texte(dossier / "moteur" / "config").find("augain_level            6"), std::string::npos);

    // The theme does not; it shows at once: the window turns dark.
    const auto avant_theme = generation();
    ASSERT_TRUE(attendre_journal("thème")) << lire_texte(dossier / "erreurs-interface.log");
    EXPECT_EQ(fichier_reglages().theme, coffre::reglages::Theme::Sombre);
    EXPECT_EQ(generation(), avant_theme);
    GtkWindow* principale = essais::trouver_fenetre(contexte->fenetre.titre);
    ASSERT_NE(principale, nullptr);
    EXPECT_TRUE(essais::iterer_jusqua([&] { return essais::luminosite(principale, 300, 200, 200, 100) < 60; }))
        << essais::luminosite(principale, 300, 200, 200, 100);
    for (const auto& [largeur, hauteur] : {std::pair{1280, 800}, std::pair{1024, 640}})
        EXPECT_EQ(essais::capturer_vue(*fenetres, principale, dossier / "erreurs-interface.log", largeur, hauteur,
                                       "reglages-sombre-" + std::to_string(largeur)),
                  "rien à redire");

    // The program restarts over the same vault: the form shows every stored field, and saving it
    // untouched stores exactly the same account.
    const auto compte_avant = coffre_essai->entrees().at("compte-sip");
    cadre::sortie::sur_sortie_application(*application);
    ASSERT_TRUE(fenetres->fermer("main").ok());
    ASSERT_TRUE(essais::iterer_jusqua([&] { return !fenetres->existe("main"); }));
    // The exit closed the bridge for good, as a program's does: the next start has its own.
    application->pont = std::make_shared<cadre::pont::PontApplication>(*application);
    demarrer();
    ASSERT_TRUE(attendre_journal("relu alice|••••••••|127.0.0.1:" + std::to_string(registraire->port()) + "|sip:127.0.0.1:" +
                                 std::to_string(registraire->port()) + ";transport=tcp|alice|Alice Martin|tcp"))
        << lire_texte(dossier / "erreurs-interface.log");
    ASSERT_TRUE(attendre_journal("thème au démarrage sombre"));
    ASSERT_TRUE(attendre_journal("réenregistré")) << lire_texte(dossier / "erreurs-interface.log");
    EXPECT_EQ(coffre_essai->entrees().at("compte-sip"), compte_avant);

    // Forgotten, after the page's own question: no engine any more, none restarted.
    ASSERT_TRUE(attendre_journal("oublié")) << lire_texte(dossier / "erreurs-interface.log");
    EXPECT_FALSE(coffre::comptes::lire_compte_sip(*noyau->coffre));
    std::this_thread::sleep_for(500ms);
    {
        std::lock_guard verrou(noyau->verrou);
        EXPECT_FALSE(noyau->etat.moteur);
    }
    EXPECT_TRUE(moteur::essai::attendre_que(
        [&] { return !std::filesystem::exists(dossier / "moteur" / "baresip.pid"); }));
    EXPECT_EQ(lire_texte(dossier / "erreurs-interface.log").find("échec"), std::string::npos);
}

}  // namespace
}  // namespace quorlin::commandes
