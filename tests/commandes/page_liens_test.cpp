// Links and global shortcuts as a user meets them, on the real page under the test display, over
// a core whose engine is the real one registering with a registrar on loopback. This process
// plays the running program's single instance: the desktop's own xdg-open, and the program
// itself started again, hand their links over to it through the instance socket. The page asks
// before each call; the driver confirms the first (the engine dials it) and turns down the
// others.

#include "cadre/application.hpp"
#include "cadre/configuration.hpp"
#include "cadre/entrees_bureau.hpp"
#include "cadre/instance_unique.hpp"
#include "cadre/liens.hpp"
#include "cadre/outils_bureau.hpp"
#include "cadre/programme_essai.hpp"
#include "cadre/sortie.hpp"
#include "coeur/construction.hpp"
#include "coeur/page_reelle.hpp"
#include "coeur/superviseur.hpp"
#include "faux/coffre_memoire.hpp"
#include "faux/dossier_temporaire.hpp"
#include "faux/environnement.hpp"
#include "faux/registraire.hpp"
#include "moteur/moteur_essai.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

namespace quorlin::commandes {
namespace {

using namespace std::chrono_literals;
namespace bureau = plateforme::bureau;
using moteur::essai::lire_texte;

const std::filesystem::path PROGRAMME = std::filesystem::path(QR_BINAIRES) / "programmes" / "quorlin-ruziz";

const std::string PILOTE_LIENS = essais::PRELUDE_PILOTE + R"(
const pastille = (etat) => document.querySelector(".pastille." + etat);
const ouverte = () => document.querySelector("dialog.dialogue[open]");
// Questions come when the test opens links, however long that takes.
async function question(n, bouton) {
  let d;
  while (!(d = ouverte())) await pause();
  await noter("question " + d.querySelector("p").textContent);
  d.querySelector(bouton).click();
  await attendre(() => !ouverte(), "réponse " + n);
}

await attendre(() => pastille("inscrit"), "inscription");
await noter("inscrit");
await question(1, "button.principal");
for (let n = 2; ; n++) await question(n, "button[value='non']");

)";

struct PageLiens : ::testing::Test {
    faux::VariableEnvironnement webkit{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"};
    faux::DossierTemporaire racine;
    faux::VariableEnvironnement donnees{"XDG_DATA_HOME", (racine / "donnees").string()};
    faux::VariableEnvironnement configuration{"XDG_CONFIG_HOME", (racine / "config").string()};
    faux::VariableEnvironnement execution{"XDG_RUNTIME_DIR", (racine / "execution").string()};
    std::filesystem::path dossier = racine / "donnees" / "re.quorlin.ruziz";
    std::optional<faux::Registraire> registraire;
    essais::TableEssai table;
    essais::ProgrammeEssai programme;
    std::shared_ptr<coeur::coeur::Coeur> noyau;
    std::shared_ptr<faux::CoffreMemoire> coffre_essai = std::make_shared<faux::CoffreMemoire>();
    std::optional<cadre::instance_unique::VerrouInstance> instance;
    std::optional<cadre::instance_unique::EcouteInstance> ecoute;

    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "pas d'affichage";
        if (!std::filesystem::exists("/usr/bin/baresip") || !faux::Registraire::disponible() ||
            !std::filesystem::exists(coeur::essai::RELAIS_MOTEUR) || !std::filesystem::exists("/usr/bin/xdg-open"))
            GTEST_SKIP() << "baresip, kamailio, baresip-quorlin ou xdg-utils absent";
        ASSERT_EQ(::mkdir((racine / "execution").c_str(), 0700), 0);
        registraire.emplace(std::map<std::string, std::string>{{"alice", "secret-alice"}});
        const std::string domaine = "127.0.0.1:" + std::to_string(registraire->port());
        ASSERT_TRUE(coffre_essai
                        ->ecrire("compte-sip", R"({"utilisateur":"alice","motDePasse":"secret-alice","domaine":")" +
                                                   domaine + R"(","proxy":"sip:)" + domaine +
                                                   R"(;transport=tcp","identifiantAuth":"alice","nomAffiche":"",)"
                                                   R"("transport":"tcp"})")
                        .ok());

        essais::ajouter_page_programme(table, PILOTE_LIENS);
        const auto echec = programme.monter(table, dossier);
        ASSERT_TRUE(echec.empty()) << echec;
        auto& application = *programme.application;
        application.coffre = coffre_essai;

        // This process is the running program: it holds the instance and listens.
        auto verrou = cadre::instance_unique::VerrouInstance::prendre(racine / "execution");
        ASSERT_TRUE(verrou.ok() && verrou->premiere() && verrou->prise());
        instance.emplace(std::move(verrou).valeur());
        ecoute.emplace(*instance->prise(), [this](std::vector<std::string> recus) {
            programme.fenetres->poster([this, recus = std::move(recus)] {
                cadre::liens::sur_seconde_instance(*programme.application, recus);
            });
        });
        // The desktop's own tools make the program the handler of its links.
        ASSERT_TRUE(cadre::entrees_bureau::installer_gestionnaire_liens(PROGRAMME).ok());

        auto cree = coeur::construction::creer_coeur({dossier, coeur::essai::RELAIS_MOTEUR, std::nullopt}, coffre_essai, application.pont);
        ASSERT_TRUE(cree.ok()) << cree.erreur();
        noyau = *cree;
        {
            std::lock_guard verrou_coeur(noyau->verrou);
            noyau->etat.veille.adresse_reseau = "127.0.0.1";
        }
        application.coeur = noyau;
        coeur::superviseur::lancer_superviseur(noyau);
        ASSERT_TRUE(programme.fenetres->creer_fenetre(programme.contexte->fenetre).ok());
    }

    void TearDown() override {
        ecoute.reset();
        if (programme.application) cadre::sortie::sur_sortie_application(*programme.application);
    }

    bool attendre_journal(const std::string& ligne) {
        return essais::attendre_journal(dossier / "erreurs-interface.log", ligne);
    }
    // Runs programs side by side to their ends while the main loop keeps turning; their statuses.
    std::vector<int> executer_ensemble(const std::vector<std::vector<std::string>>& commandes) {
        std::vector<int> codes(commandes.size(), -1);
        std::atomic<std::size_t> finis = 0;
        std::vector<std::thread> fils;
        for (std::size_t i = 0; i < commandes.size(); ++i)
            fils.emplace_back([&, i] {
                codes[i] = essais::executer_programme(commandes[i]).first;
                ++finis;
            });
        essais::iterer_jusqua([&] { return finis == commandes.size(); });
        for (auto& f : fils) f.join();
        return codes;
    }
    int executer(std::vector<std::string> arguments) { return executer_ensemble({std::move(arguments)}).front(); }
    bool appel_vers(std::string_view cible) {
        std::lock_guard verrou(noyau->verrou);
        for (const auto& a : noyau->etat.appels)
            if (a.uriDistante.find(cible) != std::string::npos) return true;
        for (const auto& l : noyau->etat.historique)
            if (l.numero && l.numero->find(cible) != std::string::npos) return true;
        return false;
    }
};

TEST_F(PageLiens, LiensDuBureau) {
    const std::string journal = (dossier / "erreurs-interface.log").string();
    ASSERT_TRUE(attendre_journal("inscrit")) << lire_texte(journal);
    const std::string bob = "sip:bob@127.0.0.1:" + std::to_string(registraire->port());

    // The desktop opens a SIP link on the account's own host: the page asks, the user confirms,
    // the engine dials.
    EXPECT_EQ(executer({"/usr/bin/xdg-open", bob}), 0);
    ASSERT_TRUE(attendre_journal("question Un lien demande d’appeler " + bob + ".")) << lire_texte(journal);
    EXPECT_TRUE(essais::iterer_jusqua([&] { return appel_vers("bob@127.0.0.1"); }));

    // The program started again with the same number twice (as a tel link and escaped): the start
    // hands both over and ends with status 0; the repeat is dropped, the page asks once.
    EXPECT_EQ(executer({PROGRAMME.string(), "tel:+262 692 12 34 56", "tel:%2B262692123456"}), 0);
    ASSERT_TRUE(attendre_journal("question Un lien demande d’appeler +262692123456.")) << lire_texte(journal);

    // The desktop opens a tel link and a link of the program's own scheme with the program too.
    EXPECT_EQ(executer({"/usr/bin/xdg-open", "tel:0262%2000%2000%2001"}), 0);
    ASSERT_TRUE(attendre_journal("question Un lien demande d’appeler 0262000001.")) << lire_texte(journal);
    EXPECT_EQ(executer({"/usr/bin/xdg-open", "quorlin://appeler/0262000002"}), 0);
    ASSERT_TRUE(attendre_journal("question Un lien demande d’appeler 0262000002.")) << lire_texte(journal);

    // Hostile links do nothing: the next question is the plain link that follows them.
    EXPECT_EQ(executer({PROGRAMME.string(), "sip:<accueil>@autre.example", "tel:0692%0A123456",
                        "quorlin://appeler/0692\x01" "123456", "tel:" + std::string(3000, '1'),
                        "quorlin://appeler/0262000000"}),
              0);
    ASSERT_TRUE(attendre_journal("question Un lien demande d’appeler 0262000000.")) << lire_texte(journal);
    // Only the confirmed link was dialled.
    EXPECT_FALSE(appel_vers("692123456"));
    EXPECT_FALSE(appel_vers("026200000"));

    EXPECT_EQ(lire_texte(journal).find("échec"), std::string::npos) << lire_texte(journal);
}

}  // namespace
}  // namespace quorlin::commandes
