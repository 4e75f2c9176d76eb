// The frame as a whole under the test display: the real window host, dispatcher and set-up step,
// and the program itself driven through its tray.

#include "cadre/aiguillage.hpp"
#include "cadre/application.hpp"
#include "cadre/configuration.hpp"
#include "cadre/demarrage.hpp"
#include "cadre/preparation.hpp"
#include "cadre/sortie.hpp"
#include "coeur/coeur.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/historique.hpp"
#include "coeur/pont.hpp"
#include "coffre/fichier_local.hpp"
#include "commandes/table.hpp"
#include "commun/base64.hpp"
#include "faux/affichage_prive.hpp"
#include "faux/bureau_faux.hpp"
#include "faux/correspondant.hpp"
#include "faux/dossier_temporaire.hpp"
#include "faux/environnement.hpp"
#include "faux/registraire.hpp"
#include "moteur/audio_essai.hpp"
#include "outils_bureau.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

using namespace quorlin;
using namespace quorlin::plateforme::bureau;

namespace {

std::string lire(const std::filesystem::path& chemin) {
    std::ifstream flux(chemin, std::ios::binary);
    std::ostringstream contenu;
    contenu << flux.rdbuf();
    return contenu.str();
}

// Passes the answers on, and notes them.
class ReponseNotee final : public Reponse {
public:
    ReponseNotee(std::shared_ptr<Reponse> vraie, std::string message,
                 std::shared_ptr<std::vector<std::string>> notes)
        : vraie_(std::move(vraie)), message_(std::move(message)), notes_(std::move(notes)) {}
    void resoudre(std::string json) override {
        notes_->push_back(message_ + " -> " + json);
        vraie_->resoudre(std::move(json));
    }
    void rejeter(std::string json) override {
        notes_->push_back(message_ + " !> " + json);
        vraie_->rejeter(std::move(json));
    }

private:
    std::shared_ptr<Reponse> vraie_;
    std::string message_;
    std::shared_ptr<std::vector<std::string>> notes_;
};

struct ApplicationEssai : ::testing::Test {
    faux::DossierTemporaire dossier;
    faux::VariableEnvironnement donnees{"XDG_DATA_HOME", dossier.chemin().string()};
    std::optional<cadre::configuration::ContexteApplication> contexte;
    std::unique_ptr<Bureau> bureau;
    std::unique_ptr<cadre::application::Application> application;
    std::shared_ptr<std::vector<std::string>> reponses = std::make_shared<std::vector<std::string>>();

    void demarrer(const cadre::fichiers_page::TablePage& table, std::vector<std::string> arguments) {
        commandes::table::brancher_commandes();
        contexte = cadre::configuration::construire_contexte(table);
        auto b = creer_bureau({[&table](std::string_view chemin) {
                                   return cadre::fichiers_page::servir(table, chemin);
                               },
                               [this](AppelPage appel, std::shared_ptr<Reponse> reponse) {
                                   auto notee = std::make_shared<ReponseNotee>(
                                       std::move(reponse), appel.message, reponses);
                                   cadre::aiguillage::traiter_appel_page(*application, std::move(appel),
                                                                         std::move(notee));
                               }});
        ASSERT_TRUE(b.ok()) << b.erreur();
        bureau = std::move(b).valeur();
        application = std::make_unique<cadre::application::Application>(*bureau, *contexte);
        ASSERT_TRUE(bureau->creer_fenetre(contexte->fenetre).ok());
        auto prete = cadre::preparation::preparer_application(*application, arguments);
        ASSERT_TRUE(prete.ok()) << prete.erreur();
    }

    // What set-up started ends, and the bridge closes, before the application goes, as when the
    // program quits: a task still publishing would otherwise reach a freed application.
    void TearDown() override {
        if (application) cadre::sortie::sur_sortie_application(*application);
    }

    std::filesystem::path fichier_journal() const {
        return dossier / "re.quorlin.ruziz" / "erreurs-interface.log";
    }
    bool attendre_journal(const std::string& texte) {
        return essais::iterer_jusqua(
            [&] { return lire(fichier_journal()).find(texte) != std::string::npos; });
    }
};

TEST_F(ApplicationEssai, LaVraiePageSAfficheEtObtientSaVersion) {
    demarrer(cadre::fichiers_page::table_page(), {"quorlin-ruziz"});
    GtkWindow* w = essais::trouver_fenetre("Quorlin Ruziz");
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(essais::iterer_jusqua([&] {
        return std::find(reponses->begin(), reponses->end(),
                         R"({"commande":"version_appli","args":{}} -> "0.2.12")") != reponses->end();
    }));
    EXPECT_TRUE(essais::iterer_jusqua([&] { return essais::fenetre_dessinee(w); }));

    // A state with calls, a message and an incoming video call draw without a page error; the
    // link event makes the page call the program, which marks the end of the run.
    {
        using namespace coeur::appel;
        coeur::etat_interface::EtatInterface etat;
        etat.version = "0.2.12";
        etat.inscription = {coeur::coeur::EtatInscription::Inscrit, std::nullopt, "101"};
        VueAppel entrant;
        entrant.id = "a1";
        entrant.numero = "0692123456";
        entrant.debut = "2026-03-01T08:00:00Z";
        VueAppel sortant;
        sortant.id = "a2";
        sortant.sens = SensAppel::Sortant;
        sortant.phase = PhaseAppel::EnCours;
        sortant.numero = "102";
        sortant.nom = "Accueil";
        sortant.debut = "2026-03-01T08:00:00Z";
        sortant.decrocheLe = "2026-03-01T08:00:05Z";
        sortant.muet = true;
        etat.appels = {entrant, sortant};
        application->pont->emettre_etat(etat);
    }
    application->pont->emettre_message("Action refusée par le moteur SIP : occupé");
    application->pont->emettre_visio_entrants(*commun::json::analyser(
        R"([{"appel": "v1", "de": {"nom": "Marie", "poste": "103"}, "depuis": null, "expire": null}])"));
    bureau->emettre("transferer", "null");
    bureau->emettre("lien_v2", R"({"genre":"message","jeton":"x"})");
    const auto lien = std::count(reponses->begin(), reponses->end(),
                                 R"({"commande":"lien_v2_en_attente","args":{}} -> null)");
    EXPECT_TRUE(essais::iterer_jusqua([&] {
        return std::count(reponses->begin(), reponses->end(),
                          R"({"commande":"lien_v2_en_attente","args":{}} -> null)") > lien;
    }));
    EXPECT_EQ(lire(fichier_journal()), "");

    // The compact call window shows the page's mini view, and the main window steps aside.
    const std::string version = R"({"commande":"version_appli","args":{}} -> "0.2.12")";
    cadre::aiguillage::traiter_appel_page(
        *application, {"main", R"({"commande":"mini_fenetre","args":{"active":true}})"},
        std::make_shared<ReponseNotee>(std::make_shared<faux::ReponseEnregistree>(), "mini", reponses));
    EXPECT_TRUE(essais::iterer_jusqua(
        [&] { return std::count(reponses->begin(), reponses->end(), version) == 2; }));
    EXPECT_TRUE(essais::fenetre_visible("Quorlin Ruziz — appel en cours"));
    EXPECT_FALSE(essais::fenetre_visible("Quorlin Ruziz"));
    EXPECT_EQ(lire(fichier_journal()), "");
}

// A page of the test, over the page's own bridge module, that writes what it gets to the
// program's journal of page errors.
TEST_F(ApplicationEssai, LaPageParleAuProgramme) {
    essais::TableEssai table;
    table.ajouter("/index.html",
                  "<!doctype html><html lang=\"fr\"><head>"
                  "<script type=\"module\" src=\"/essai.js\"></script></head>"
                  "<body><div id=\"racine\"></div></body></html>");
    for (const char* module : {"pont.js", "francais.js"})
        table.ajouter(std::string("/assets/") + module, lire(std::filesystem::path(QR_SOURCES) / "dist/assets" / module));
    table.ajouter("/essai.js", R"(
        import { invoquer, ecouter } from "/assets/pont.js";
        const noter = (texte) => invoquer("journaliser_erreur", { texte });
        ecouter("message", (m) => noter("reçu " + m));
        invoquer("version_appli").then((v) => noter("version " + v));
        invoquer("plugin:window|set_title", { titre: "x" }).catch((e) => noter("refus " + e));
        invoquer("appeler", {}).catch((e) => noter("refus " + e));
        await noter("prête");
    )");
    demarrer(table.table(), {"quorlin-ruziz"});

    ASSERT_TRUE(attendre_journal("[interface] prête\n"));
    EXPECT_TRUE(attendre_journal("[interface] version 0.2.12\n"));
    // The dispatcher's own English refusals reach the page's code as French sentences.
    EXPECT_TRUE(attendre_journal("[interface] refus Cette action n'est pas permise depuis cette fenêtre. "
                                 "Faites-la depuis la fenêtre principale.\n"));
    EXPECT_TRUE(attendre_journal("[interface] refus Le programme n'a pas compris la demande. "
                                 "Rechargez la fenêtre (Ctrl+R) puis réessayez.\n"));

    application->pont->emettre_message("Bonjour « vous »");
    EXPECT_TRUE(attendre_journal("[interface] reçu Bonjour « vous »\n"));

    // Closing the main window hides it; the page lives on.
    ASSERT_TRUE(essais::fenetre_visible("Quorlin Ruziz"));
    ASSERT_TRUE(bureau->fermer("main").ok());
    EXPECT_TRUE(essais::iterer_jusqua([] { return !essais::fenetre_visible("Quorlin Ruziz"); }));
    EXPECT_TRUE(bureau->existe("main"));
    application->pont->emettre_message("cachée");
    EXPECT_TRUE(attendre_journal("[interface] reçu cachée\n"));
}

// The program itself, on a session bus of its own with a stand-in panel: its tray menu is the
// program's, and choosing "Quitter" there ends it with status 0. A panel that refuses the tray
// item's first registration (not ready yet) still gets the item: the program registers it again.
TEST(Programme, QuitterDepuisLeMenuDuPlateau) {
    for (const std::string refus : {"0", "1"}) {
        SCOPED_TRACE("refus " + refus);
        const auto [code, sortie] = essais::executer_programme(
            {"/usr/bin/python3", std::string(QR_SOURCES) + "/tests/cadre/plateau_quitter.py",
             std::string(QR_BINAIRES) + "/programmes/quorlin-ruziz",
             std::string(QR_SOURCES) + "/tests/cadre/veilleur_plateau.py", "--refus", refus});
        EXPECT_EQ(code, 0) << sortie;
        EXPECT_NE(sortie.find("id quorlin\ntitre Quorlin Ruziz\n"), std::string::npos) << sortie;
        EXPECT_NE(sortie.find("menu Afficher Quorlin Ruziz|Ne pas déranger|-|Quitter\ncoche [0]\n"),
                  std::string::npos)
            << sortie;
        EXPECT_NE(sortie.find("code 0\n"), std::string::npos) << sortie;
    }
}

// The program registered with kamailio on loopback under the recording policy "toujours" calls a
// peer from its window (the peer answers), and the user quits from the tray during the call: the
// process ends within the stop's bounds (no task left running) with no sanitizer report, and the call's history line and
// its stored recording are there.
TEST(Programme, QuitterPendantUnAppelEnregistre) {
    if (!std::filesystem::exists("/usr/bin/baresip") || !faux::Registraire::disponible() ||
        !std::filesystem::exists(faux::Correspondant::executable()))
        GTEST_SKIP() << "baresip, kamailio ou baresip-quorlin absent (paquets baresip-core et kamailio)";
    // The script types into the window under the pointer and sets the focus.
    const auto affichage = faux::affichage_prive();
    ASSERT_TRUE(affichage.empty()) << affichage;
    faux::Registraire registraire{std::map<std::string, std::string>{{"201", "secret-201"}, {"202", "secret-202"}}};
    const std::string domaine = "127.0.0.1:" + std::to_string(registraire.port());
    faux::Correspondant pair;
    pair.inscrire("202", domaine);
    // The peer answers the program's call.
    std::atomic<bool> fini = false;
    std::thread repondeur([&] {
        while (!fini) {
            const auto entrant = pair.evenement([](const auto& e) { return e.value("type", "") == "CALL_INCOMING"; },
                                                std::chrono::milliseconds(200));
            if (!entrant.is_null()) (void)pair.commande("accept", entrant.value("id", ""));
        }
    });

    faux::DossierTemporaire copie;
    const auto donnees = copie / "donnees";
    const nlohmann::json compte = {{"utilisateur", "201"}, {"motDePasse", "secret-201"}, {"domaine", domaine},
                                   {"proxy", ""}, {"identifiantAuth", ""}, {"nomAffiche", ""}, {"transport", "udp"}};
    const auto [code, sortie] = essais::executer_programme(
        {"/usr/bin/python3", std::string(QR_SOURCES) + "/tests/cadre/plateau_quitter.py",
         std::string(QR_BINAIRES) + "/programmes/quorlin-ruziz",
         std::string(QR_SOURCES) + "/tests/cadre/veilleur_plateau.py", "--compte-sip", compte.dump(),
         "--reglages", R"({"enregistrement":"toujours","identificationAppelant":false,"miseAJourAuto":false})", "--appeler", "202", "--copie", donnees.string()},
        true);
    fini = true;
    repondeur.join();
    ASSERT_EQ(code, 0) << sortie;
    EXPECT_NE(sortie.find("\ncode 0\n"), std::string::npos) << sortie;
    EXPECT_EQ(sortie.find("Sanitizer"), std::string::npos) << sortie;
    EXPECT_EQ(sortie.find("runtime error"), std::string::npos) << sortie;
    // Nor any warning of the desktop libraries (a Gdk or GLib critical, for one).
    EXPECT_EQ(sortie.find("-CRITICAL **"), std::string::npos) << sortie;
    // What the script printed after a word of its own, up to the end of that line.
    const auto valeur = [&sortie](const std::string& mot) -> std::optional<std::string> {
        const auto debut = sortie.find("\n" + mot + " ");
        if (debut == std::string::npos) return std::nullopt;
        const auto fin = sortie.find('\n', debut + 1);
        return sortie.substr(debut + mot.size() + 2, fin - debut - mot.size() - 2);
    };
    // Ended within the stop's bounds: no task was left running when they ran out (how long the
    // end took depends on the machine's load, and is not what is checked).
    EXPECT_EQ(sortie.find("des tâches tournent encore à la sortie"), std::string::npos) << sortie;
    const auto cle = valeur("cle");
    ASSERT_TRUE(cle) << sortie;
    auto octets_cle = commun::base64::decoder_base64(*cle);
    ASSERT_TRUE(octets_cle);
    const coeur::coeur::FichierChiffre historique{donnees / "historique.qrp",
                                                  commun::crypto::OctetsSecrets(std::move(octets_cle).valeur())};
    const auto& cle_locale = historique.cle;

    // The call's history line, and its recording stored beside it.
    const auto lignes = coeur::historique::charger_historique(historique);
    ASSERT_FALSE(lignes.empty()) << sortie;
    EXPECT_EQ(lignes[0].sens, coeur::historique::SensAppel::Sortant);
    EXPECT_EQ(lignes[0].issue, coeur::historique::IssueAppel::Abouti);
    EXPECT_EQ(lignes[0].enregistrement, coeur::historique::StatutEnregistrement::Local);
    EXPECT_TRUE(std::filesystem::is_empty(donnees / "enregistrements-en-cours"));
    const auto blob = lire(donnees / "enregistrements" / (lignes[0].id + ".flac.qrp"));
    auto clair = coffre::fichier_local::dechiffrer_local(cle_locale.vue(), commun::crypto::octets_de(blob));
    ASSERT_TRUE(clair) << clair.erreur();
    const auto flac = moteur::essai::decoder_flac(*clair);
    ASSERT_TRUE(flac.ok);
    EXPECT_EQ(flac.voies.size(), 2u);
}

// The program ended by a signal, with its personal account registered with kamailio on loopback:
// TERM, as a desktop session sends at log-out, ends it as "Quitter" does; KILL gives it no time
// at all, and its engine, left without its program, stops by itself. Either way the registrar
// loses the account's contact (no call rings where no program is) and no engine process is left.
TEST(Programme, FinParSignalSansMoteurNiInscription) {
    if (!std::filesystem::exists("/usr/bin/baresip") || !faux::Registraire::disponible() ||
        !std::filesystem::exists(faux::Correspondant::executable()))
        GTEST_SKIP() << "baresip, kamailio ou baresip-quorlin absent (paquets baresip-core et kamailio)";
    for (const std::string signal : {"TERM", "KILL"}) {
        SCOPED_TRACE(signal);
        faux::Registraire registraire{std::map<std::string, std::string>{{"201", "secret-201"}}};
        const nlohmann::json compte = {{"utilisateur", "201"}, {"motDePasse", "secret-201"},
                                       {"domaine", "127.0.0.1:" + std::to_string(registraire.port())},
                                       {"proxy", ""}, {"identifiantAuth", ""}, {"nomAffiche", ""}, {"transport", "udp"}};
        const auto [code, sortie] = essais::executer_programme(
            {"/usr/bin/python3", std::string(QR_SOURCES) + "/tests/cadre/plateau_quitter.py",
             std::string(QR_BINAIRES) + "/programmes/quorlin-ruziz",
             std::string(QR_SOURCES) + "/tests/cadre/veilleur_plateau.py", "--compte-sip", compte.dump(),
             "--reglages", R"({"identificationAppelant":false,"miseAJourAuto":false})", "--signal", signal},
            true);
        ASSERT_EQ(code, 0) << sortie;
        EXPECT_NE(sortie.find(signal == "TERM" ? "\ncode 0\n" : "\ncode -9\n"), std::string::npos) << sortie;
        EXPECT_NE(sortie.find("\nmoteurs restants []\n"), std::string::npos) << sortie;
        EXPECT_TRUE(essais::attendre_que([&] { return !registraire.inscrit("201"); })) << sortie;
        EXPECT_EQ(sortie.find("Sanitizer"), std::string::npos) << sortie;
    }
}

TEST(Programme, SansAffichageUneLigneClaire) {
    const auto [code, sortie] = essais::executer_programme(
        {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
         std::string(QR_BINAIRES) + "/programmes/quorlin-ruziz"},
        true);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(sortie,
              "Quorlin Ruziz n'a pas pu démarrer : aucun affichage : ni DISPLAY ni WAYLAND_DISPLAY "
              "ne désigne un écran ouvert\n");
}

}  // namespace

namespace {

// `make run` builds the program and its engine stand-in, not the benchmarks nor the MLS tools.
TEST(Programme, MakeRunNeConstruitQueCeQuIlLance) {
    const auto [code, sortie] = essais::executer_programme({"/usr/bin/make", "-n", "-C", QR_SOURCES, "run"});
    ASSERT_EQ(code, 0) << sortie;
    std::istringstream lignes(sortie);
    int constructions = 0;
    for (std::string ligne; std::getline(lignes, ligne);) {
        if (ligne.find("cmake --build") == std::string::npos) continue;
        ++constructions;
        EXPECT_NE(ligne.find("--target quorlin-ruziz baresip-quorlin"), std::string::npos) << ligne;
    }
    EXPECT_EQ(constructions, 1) << sortie;
    // The polkit action the identity confirmation asks for is installed with the packages.
    EXPECT_NE(sortie.find("install -D -m 0644 programmes/re.quorlin.ruziz.policy "
                          "/usr/share/polkit-1/actions/re.quorlin.ruziz.policy"),
              std::string::npos)
        << sortie;
}

// Started from the desktop's menu with no keyring to reach, the program says so in a window of
// its own, with what to do, and waits for the user before it ends; the terminal gets the line too.
TEST(Programme, EchecAuDemarrageDansUneFenetre) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "pas d'affichage";
    faux::DossierTemporaire dossier;
    const std::string programme = std::string(QR_BINAIRES) + "/programmes/quorlin-ruziz";
    const std::vector<std::string> arguments = {
        "/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dossier / "aucun-bus").string(),
        "XDG_DATA_HOME=" + dossier.chemin().string(), "XDG_RUNTIME_DIR=" + dossier.chemin().string(),
        "WEBKIT_DISABLE_DMABUF_RENDERER=1", programme};
    int tube[2];
    ASSERT_EQ(::pipe(tube), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, tube[1], 2);
    posix_spawn_file_actions_addclose(&actions, tube[0]);
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(tube[1]);

    // The window's title, as the display lists it (its accented letter aside).
    const auto fenetre_ouverte = [] {
        return essais::executer_programme({"/usr/bin/xwininfo", "-root", "-tree"}).second.find(
                   "Quorlin Ruziz n'a pas pu d") != std::string::npos;
    };
    const bool vue = essais::attendre_que(fenetre_ouverte, essais::ATTENTE_MAX, std::chrono::milliseconds(100));
    int statut = 0;
    // Still there: the window waits for the user.
    EXPECT_EQ(::waitpid(pid, &statut, WNOHANG), 0);
    ::kill(pid, SIGTERM);
    std::string erreurs;
    char tampon[4096];
    for (ssize_t n; (n = ::read(tube[0], tampon, sizeof tampon)) > 0;) erreurs.append(tampon, static_cast<size_t>(n));
    ::close(tube[0]);
    ::waitpid(pid, &statut, 0);
    EXPECT_TRUE(vue) << erreurs;
    EXPECT_NE(erreurs.find("Quorlin Ruziz n'a pas pu démarrer : "), std::string::npos) << erreurs;
}

TEST(Programme, ConseilSelonLEchec) {
    EXPECT_NE(cadre::demarrage::conseil_echec_demarrage(
                  "coffre illisible : Couldn't access platform secure storage: the collection 'login' is locked")
                  .find("trousseau"),
              std::string_view::npos);
    EXPECT_NE(cadre::demarrage::conseil_echec_demarrage("Le dossier des données est introuvable : ni XDG_DATA_HOME ni HOME.")
                  .find("Relancez"),
              std::string_view::npos);
}

// The main window fits the screen's work area; its minimum too.
TEST(Programme, LaFenetreTientDansLaZoneDeTravail) {
    struct Cas {
        Taille zone;
        TaillesFenetre attendu;
    };
    const Cas cas[] = {
        {{1920, 1080}, {{1180, 760}, {360, 560}}},
        {{1024, 640}, {{1008, 584}, {360, 560}}},
        {{800, 500}, {{784, 444}, {360, 444}}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.zone.largeur);
        EXPECT_EQ(tailles_dans_zone({1180, 760}, {360, 560}, c.zone), c.attendu);
    }
}

}  // namespace
