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

const std::filesystem::path RELAIS = std::filesystem::path(QR_BINAIRES) / "programmes" / "baresip-quorlin";

// Fills and sends the page's own forms; every step goes to the page-error journal.
std::string pilote(std::uint16_t port) {
    return essais::PRELUDE_PILOTE + R"(
const champ = (id, valeur) => {
  const e = document.getElementById(id);
  e.value = valeur;
  e.dispatchEvent(new Event("input", { bubbles: true }));
};
const pastille = (etat) => document.querySelector(".pastille." + etat);
const avis = (texte) => [...document.querySelectorAll(".avis > div")].find((d) => d.textContent === texte);

await attendre(() => document.querySelector("form.compte-sip") && pastille("non_configure"), "formulaire");
champ("sip-utilisateur", "alice");
champ("sip-motDePasse", "secret-alice");
champ("sip-domaine", "127.0.0.1:)" + std::to_string(port) + R"(");
champ("sip-transport", "tcp");
document.querySelector("form.compte-sip").requestSubmit();
await attendre(() => pastille("inscrit"), "inscription");
await noter("inscrit");

champ("reglage-gain", "6");
document.querySelector("form.reglages-general").requestSubmit();
await attendre(() => avis("Réglages enregistrés."), "gain enregistré");
await attendre(() => !pastille("inscrit"), "redémarrage");
await attendre(() => pastille("inscrit"), "réinscription");
await noter("gain");
for (const d of document.querySelectorAll(".avis > div")) d.remove();

champ("reglage-theme", "sombre");
document.querySelector("form.reglages-general").requestSubmit();
await attendre(() => avis("Réglages enregistrés."), "thème enregistré");
await noter("thème");

document.querySelector("form.compte-sip button.danger").click();
await attendre(() => pastille("non_configure"), "oubli");
await noter("oublié");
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

    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "pas d'affichage";
        if (!std::filesystem::exists("/usr/bin/baresip") || !faux::Registraire::disponible() ||
            !std::filesystem::exists(RELAIS))
            GTEST_SKIP() << "baresip, kamailio ou baresip-quorlin absent";
        registraire.emplace(std::map<std::string, std::string>{{"alice", "secret-alice"}});

        essais::ajouter_page_programme(table, pilote(registraire->port()));

        const auto echec = programme.monter(table, dossier);
        ASSERT_TRUE(echec.empty()) << echec;

        auto cree = coeur::construction::creer_coeur({dossier, RELAIS, std::nullopt},
                                                     std::make_shared<faux::CoffreMemoire>(), application->pont);
        ASSERT_TRUE(cree.ok()) << cree.erreur();
        noyau = *cree;
        {
            std::lock_guard verrou(noyau->verrou);
            noyau->etat.veille.adresse_reseau = "127.0.0.1";  // the engine's interface on loopback
        }
        application->coeur = noyau;
        ASSERT_TRUE(fenetres->creer_fenetre(contexte->fenetre).ok());
    }

    // As the program's exit: the supervisor ends and the engine stops.
    void TearDown() override {
        if (application) cadre::sortie::sur_sortie_application(*application);
    }

    bool attendre_journal(const std::string& ligne) {
        return essais::iterer_jusqua(
            [&] { return lire_texte(dossier / "erreurs-interface.log").find("[interface] " + ligne + "\n") != std::string::npos; },
            90s);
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
    const auto avant_gain = generation();
    EXPECT_EQ(lire_texte(dossier / "moteur" / "config").find("augain_level"), std::string::npos);

    // The gain needs a new engine: its configuration file carries it.
    ASSERT_TRUE(attendre_journal("gain")) << lire_texte(dossier / "erreurs-interface.log");
    EXPECT_GT(generation(), avant_gain);
    EXPECT_EQ(fichier_reglages().gainMicro, 6);
    EXPECT_NE(lire_texte(dossier / "moteur" / "config").find("augain_level            6"), std::string::npos);

    // The theme does not.
    const auto avant_theme = generation();
    ASSERT_TRUE(attendre_journal("thème")) << lire_texte(dossier / "erreurs-interface.log");
    EXPECT_EQ(fichier_reglages().theme, coffre::reglages::Theme::Sombre);
    EXPECT_EQ(generation(), avant_theme);

    // Forgotten: no engine any more, none restarted.
    ASSERT_TRUE(attendre_journal("oublié")) << lire_texte(dossier / "erreurs-interface.log");
    EXPECT_FALSE(coffre::comptes::lire_compte_sip(*noyau->coffre));
    std::this_thread::sleep_for(500ms);
    {
        std::lock_guard verrou(noyau->verrou);
        EXPECT_FALSE(noyau->etat.moteur);
        EXPECT_EQ(noyau->etat.generation_demarrage, avant_theme + 1);
    }
    EXPECT_TRUE(moteur::essai::attendre_que(
        [&] { return !std::filesystem::exists(dossier / "moteur" / "baresip.pid"); }, 10s));
    EXPECT_EQ(lire_texte(dossier / "erreurs-interface.log").find("échec"), std::string::npos);
}

}  // namespace
}  // namespace quorlin::commandes
