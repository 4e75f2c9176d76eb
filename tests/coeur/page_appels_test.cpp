// The page's call controls under the test display: the real page files (with a small driver
// script of the test beside them) in the real window host and dispatcher, over a core whose engine
// is the scripted fake engine. The driver dials from the dial box, holds, resumes and hangs up,
// then answers an incoming call and hangs it up, by clicking the page's own buttons; each step
// waits for the snapshot to redraw the call.

#include "cadre/aiguillage.hpp"
#include "cadre/application.hpp"
#include "cadre/programme_essai.hpp"
#include "cadre/configuration.hpp"
#include "cadre/outils_bureau.hpp"
#include "cadre/pont.hpp"
#include "coeur/construction.hpp"
#include "coeur/superviseur.hpp"
#include "coffre/comptes.hpp"
#include "faux/coffre_memoire.hpp"
#include "faux/dossier_temporaire.hpp"
#include "faux/environnement.hpp"
#include "moteur/moteur_essai.hpp"
#include "moteur/orphelins.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quorlin::coeur {
namespace {

using namespace std::chrono_literals;
namespace bureau = plateforme::bureau;
using moteur::essai::lire_texte;


const std::string AOR = "sip:alice@sip.exemple.re";

std::string trame(const std::string& declencheur, const std::string& type, const std::string& id,
                  const std::string& suite = "") {
    return declencheur + R"( trame {"event":true,"class":"call","type":")" + type + R"(","accountaor":")" + AOR +
           R"(","id":")" + id + "\"" + suite + "}\n";
}

// Every engine answer the calls need, and the events that move them on.
const std::string SCENARIO =
    "uanew trame {\"event\":true,\"type\":\"REGISTER_OK\",\"accountaor\":\"" + AOR + "\",\"param\":\"200 OK\"}\n"
    "dial repondre call id: c1\n"
    "dial attendre 300\n" +
    trame("dial", "CALL_ESTABLISHED", "c1", R"(,"peeruri":"sip:205@sip.exemple.re")") +
    trame("hangup", "CALL_CLOSED", "c1", R"(,"param":"Connection reset by user")") +
    trame("signal", "CALL_INCOMING", "c2",
          R"(,"direction":"incoming","peeruri":"sip:0692123456@sip.exemple.re","param":"sip:0692123456@sip.exemple.re")") +
    trame("accept", "CALL_ESTABLISHED", "c2") +
    trame("hangup", "CALL_CLOSED", "c2", R"(,"param":"Connection reset by user")");

// Clicks through the page; every step is written to the page-error journal.
const std::string PILOTE = essais::PRELUDE_PILOTE + R"(
const bouton = (texte) => [...document.querySelectorAll(".appel button")].find((b) => b.textContent === texte);
const phase = () => document.querySelector(".appel .phase")?.textContent;

await attendre(() => document.querySelector(".pastille.inscrit"), "inscription");
document.querySelector("#numero").value = "205";
document.querySelector("form.composer").requestSubmit();
await attendre(() => bouton("Attente"), "appel établi");
await noter("établi " + phase());
bouton("Attente").click();
await attendre(() => bouton("Reprendre"), "attente");
await noter("attente " + phase());
bouton("Reprendre").click();
await attendre(() => bouton("Attente"), "reprise");
await noter("repris " + phase());
bouton("Raccrocher").click();
await attendre(() => !document.querySelector(".appel"), "raccroché");
await noter("raccroché");
await attendre(() => bouton("Décrocher"), "sonnerie");
await noter("sonne " + phase());
bouton("Décrocher").click();
await attendre(() => bouton("Attente"), "décroché");
await noter("décroché " + phase());
bouton("Raccrocher").click();
await attendre(() => !document.querySelector(".appel"), "fin");
await noter("fin");
)";

struct PageAppels : ::testing::Test {
    faux::DossierTemporaire racine;
    faux::VariableEnvironnement donnees{"XDG_DATA_HOME", racine.chemin().string()};
    std::filesystem::path dossier = racine / "re.quorlin.ruziz";
    essais::TableEssai table;
    essais::ProgrammeEssai programme;
    std::optional<cadre::configuration::ContexteApplication>& contexte = programme.contexte;
    std::unique_ptr<bureau::Bureau>& fenetres = programme.fenetres;
    std::unique_ptr<cadre::application::Application>& application = programme.application;
    std::shared_ptr<coeur::Coeur> noyau;

    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "pas d'affichage";
        essais::ajouter_page_programme(table, PILOTE);

        const auto echec = programme.monter(table, dossier);
        ASSERT_TRUE(echec.empty()) << echec;

        std::filesystem::create_directories(dossier / "moteur");
        moteur::essai::ecrire_texte(dossier / "moteur" / "scenario", SCENARIO);
        auto coffre = std::make_shared<faux::CoffreMemoire>();
        coffre::comptes::CompteSip compte;
        compte.utilisateur = "alice";
        compte.motDePasse = "pw-alice";
        compte.domaine = "sip.exemple.re";
        ASSERT_TRUE(coffre::comptes::ecrire_compte_sip(*coffre, compte).ok());
        auto cree = construction::creer_coeur({dossier, moteur::essai::MoteurFaux::executable(), std::nullopt}, coffre,
                                              application->pont);
        ASSERT_TRUE(cree.ok()) << cree.erreur();
        noyau = *cree;
        application->coeur = noyau;
        superviseur::lancer_superviseur(noyau);
        ASSERT_TRUE(fenetres->creer_fenetre(contexte->fenetre).ok());
    }

    void TearDown() override {
        if (!noyau) return;
        std::shared_ptr<moteur::pilote::PiloteMoteur> pilote;
        {
            std::lock_guard verrou(noyau->verrou);
            pilote = superviseur::retirer_moteur(noyau->etat);
        }
        if (pilote) pilote->arreter_moteur_et_attendre(2s);
        moteur::orphelins::arreter_moteurs_orphelins(dossier / "moteur", 0);
    }

    bool attendre_journal(const std::string& ligne) {
        return essais::iterer_jusqua(
            [&] { return lire_texte(dossier / "erreurs-interface.log").find("[interface] " + ligne + "\n") != std::string::npos; },
            30s);
    }
    std::vector<std::string> commandes_moteur() {
        std::vector<std::string> noms;
        std::istringstream texte(lire_texte(dossier / "moteur" / "journal-faux"));
        for (std::string ligne; std::getline(texte, ligne);) {
            std::istringstream mots(ligne);
            std::string genre, token, nom;
            mots >> genre >> token >> nom;
            if (genre == "recu" && (nom == "dial" || nom == "hold" || nom == "resume" || nom == "hangup" || nom == "accept"))
                noms.push_back(nom);
        }
        return noms;
    }
    std::vector<std::string> phases() {
        std::lock_guard verrou(noyau->verrou);
        std::vector<std::string> p;
        for (const auto& a : noyau->etat.appels)
            p.push_back(appel::noms(static_cast<const appel::PhaseAppel*>(nullptr))[static_cast<std::size_t>(a.phase)]);
        return p;
    }
};

TEST_F(PageAppels, LaPagePiloteLesAppels) {
    ASSERT_TRUE(attendre_journal("établi En cours")) << lire_texte(dossier / "erreurs-interface.log");
    EXPECT_EQ(phases(), std::vector<std::string>{"en_cours"});
    ASSERT_TRUE(attendre_journal("attente En attente"));
    ASSERT_TRUE(attendre_journal("repris En cours"));
    ASSERT_TRUE(attendre_journal("raccroché"));
    {
        std::lock_guard verrou(noyau->verrou);
        ASSERT_EQ(noyau->etat.appels.size(), 1u);
        EXPECT_TRUE(noyau->etat.appels[0].fin);
        EXPECT_EQ(noyau->etat.appels[0].numero, "205");
    }

    // An incoming call from the engine rings on the page.
    pid_t pid = 0;
    std::istringstream journal(lire_texte(dossier / "moteur" / "journal-faux"));
    for (std::string ligne; std::getline(journal, ligne);)
        if (ligne.starts_with("pret ")) pid = static_cast<pid_t>(std::stoi(ligne.substr(5)));
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGUSR1);
    ASSERT_TRUE(attendre_journal("sonne Sonne")) << lire_texte(dossier / "erreurs-interface.log");
    ASSERT_TRUE(attendre_journal("décroché En cours"));
    ASSERT_TRUE(attendre_journal("fin"));
    EXPECT_EQ(commandes_moteur(),
              (std::vector<std::string>{"dial", "hold", "resume", "hangup", "accept", "hangup"}));
    EXPECT_EQ(lire_texte(dossier / "erreurs-interface.log").find("échec"), std::string::npos);
}

}  // namespace
}  // namespace quorlin::coeur
