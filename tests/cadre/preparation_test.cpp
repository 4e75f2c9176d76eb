#include "cadre/preparation.hpp"
#include "cadre/sortie.hpp"

#include "cadre/application.hpp"
#include "cadre/plateau.hpp"
#include "coeur/acces_standard.hpp"
#include "coeur/coeur.hpp"
#include "commun/journaliseur.hpp"
#include "faux/application_faux.hpp"
#include "faux/attente.hpp"
#include "faux/dossier_temporaire.hpp"
#include "faux/environnement.hpp"
#include "faux/erreur_standard.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

using namespace quorlin;
using namespace quorlin::cadre;
using plateforme::bureau::GenreElement;

namespace {

TEST(Preparation, DossierDesDonnees) {
    EXPECT_EQ(*preparation::dossier_donnees("/x/donnees", "/home/a"), "/x/donnees/re.quorlin.ruziz");
    EXPECT_EQ(*preparation::dossier_donnees(nullptr, "/home/a"), "/home/a/.local/share/re.quorlin.ruziz");
    EXPECT_EQ(*preparation::dossier_donnees("relatif", "/home/a"),
              "/home/a/.local/share/re.quorlin.ruziz");
    EXPECT_FALSE(preparation::dossier_donnees(nullptr, nullptr).ok());
    EXPECT_FALSE(preparation::dossier_donnees("", "").ok());
}

TEST(Preparation, CheminDuMoteur) {
    const std::filesystem::path exe = "/opt/quorlin/quorlin-ruziz";
    EXPECT_EQ(preparation::chemin_moteur("/usr/bin/baresip", exe), "/usr/bin/baresip");
    EXPECT_EQ(preparation::chemin_moteur("", exe), "");
    EXPECT_EQ(preparation::chemin_moteur(nullptr, exe), "/opt/quorlin/baresip-quorlin");
    EXPECT_EQ(preparation::chemin_moteur("\xff\xfe", exe), "/opt/quorlin/baresip-quorlin");
    EXPECT_EQ(preparation::chemin_moteur(nullptr, std::nullopt), "baresip-quorlin");
}

TEST(Preparation, DemandeMinimise) {
    EXPECT_TRUE(preparation::demande_minimise({"quorlin-ruziz", "--minimise"}));
    EXPECT_TRUE(preparation::demande_minimise({"--minimise"}));
    EXPECT_FALSE(preparation::demande_minimise({"quorlin-ruziz", "--minimise=1", "-minimise"}));
}

struct PreparationEssai : ::testing::Test, faux::ApplicationFaux {
    faux::DossierTemporaire dossier;
    faux::VariableEnvironnement donnees{"XDG_DATA_HOME", dossier.chemin().string()};

    void preparer(std::vector<std::string> arguments) {
        ASSERT_TRUE(bureau.creer_fenetre(contexte.fenetre).ok());
        auto r = preparation::preparer_application(application, arguments);
        ASSERT_TRUE(r.ok()) << r.erreur();
    }
    // Set-up starts the engine supervisor, which publishes once and ends when no account is
    // configured: it must be done with the application before the test lets it go.
    void TearDown() override {
        if (!application.coeur) return;
        EXPECT_TRUE(essais::attendre_que([this] {
            for (const auto& e : bureau.evenements())
                if (e.nom == "etat") return true;
            return false;
        }));
        // The program made itself the handler of its own links, in the test's own folders, before
        // the test lets them go; phone links are left to the user's choice.
        if (std::filesystem::exists("/usr/bin/xdg-mime")) {
            const auto mime = configuration_utilisateur.chemin() / "mimeapps.list";
            EXPECT_TRUE(essais::attendre_que(
                [&] { return lire(mime).find("x-scheme-handler/quorlin=re.quorlin.ruziz.desktop") != std::string::npos; }))
                << lire(mime);
            EXPECT_EQ(lire(mime).find("x-scheme-handler/tel="), std::string::npos) << lire(mime);
            EXPECT_TRUE(std::filesystem::exists(dossier / "applications" / "re.quorlin.ruziz.desktop"));
        }
        // The tasks set-up started (the device listing among them) may still publish: they end,
        // and the bridge closes, before the application goes, as when the program quits.
        cadre::sortie::sur_sortie_application(application);
    }
    static std::string lire(const std::filesystem::path& chemin) {
        std::ifstream flux(chemin);
        return std::string(std::istreambuf_iterator<char>(flux), {});
    }
    std::vector<std::string> depuis(size_t debut) const {
        auto ops = bureau.operations();
        return {ops.begin() + static_cast<std::ptrdiff_t>(debut), ops.end()};
    }
};

TEST_F(PreparationEssai, EtatsEtPlateau) {
    preparer({"quorlin-ruziz"});
    EXPECT_EQ(application.dossier_donnees, dossier / "re.quorlin.ruziz");
    EXPECT_NE(application.coffre, nullptr);
    EXPECT_NE(application.pont, nullptr);
    EXPECT_TRUE(application.element_npd);
    ASSERT_NE(application.coeur, nullptr);
    EXPECT_EQ(application.coeur->demarrage.dossier, dossier / "re.quorlin.ruziz");
    EXPECT_TRUE(std::filesystem::is_directory(dossier / "re.quorlin.ruziz"));

    const auto plateau = bureau.plateau();
    ASSERT_TRUE(plateau.has_value());
    EXPECT_EQ(plateau->identifiant, "quorlin");
    EXPECT_EQ(plateau->infobulle, "Quorlin Ruziz");
    ASSERT_EQ(plateau->elements.size(), 4u);
    const std::pair<std::string, GenreElement> attendus[] = {
        {"afficher", GenreElement::Simple}, {"npd", GenreElement::Case},
        {"", GenreElement::Separateur}, {"quitter", GenreElement::Simple}};
    const std::string textes[] = {"Afficher Quorlin Ruziz", "Ne pas déranger", "", "Quitter"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(plateau->elements[i].identifiant, attendus[i].first);
        EXPECT_EQ(plateau->elements[i].genre, attendus[i].second);
        EXPECT_EQ(plateau->elements[i].texte, textes[i]);
        EXPECT_TRUE(plateau->elements[i].actif);
        EXPECT_FALSE(plateau->elements[i].coche);
    }
    // The main window stays shown; closing it only hides it. GTK takes the settings' theme.
    EXPECT_EQ(depuis(0), (std::vector<std::string>{"creer main", "theme bureau"}));
    ASSERT_TRUE(bureau.fermer("main").ok());
    EXPECT_TRUE(bureau.existe("main"));
    EXPECT_EQ(depuis(2), (std::vector<std::string>{"fermer main", "cacher main"}));
}

// The core reaches the switchboard link only through what set-up installs: a missing piece would
// silently leave the comfort settings, the presence or the transfer notes unsent.
TEST_F(PreparationEssai, LeCoeurJoignantLeStandard) {
    preparer({"quorlin-ruziz"});
    const auto acces = coeur::acces_standard::acces_standard();
    EXPECT_TRUE(acces.lien && acces.client && acces.resynchroniser_presence && acces.apprendre_cabinet_organisation &&
                acces.lire_note_transfert && acces.envoyer_note_transfert && acces.oublier_jeton_occupant);
}

// Set-up registers the five shortcuts of the settings and reads the links among its arguments.
TEST_F(PreparationEssai, RaccourcisEtLiensDuDemarrage) {
    const std::string jeton(24, 'j');
    preparer({"quorlin-ruziz", "--minimise", "quorlin://groupe?jeton=" + jeton});
    EXPECT_EQ(bureau.raccourcis().size(), 5u);
    bool lien = false;
    for (const auto& e : bureau.evenements())
        lien = lien || (e.nom == "lien_v2" && e.charge == R"({"genre":"groupe","jeton":")" + jeton + "\"}");
    EXPECT_TRUE(lien);
    // Hidden at once all the same: the link's bringing the window forward came first.
    EXPECT_EQ(depuis(0).back(), "cacher main");
}

TEST_F(PreparationEssai, MinimiseCacheAvantLeGestionnaire) {
    preparer({"quorlin-ruziz", "--minimise", "quorlin://message?x=1"});
    EXPECT_EQ(depuis(0), (std::vector<std::string>{"creer main", "theme bureau", "cacher main"}));
    EXPECT_TRUE(bureau.plateau().has_value());
    ASSERT_TRUE(bureau.fermer("main").ok());
    EXPECT_TRUE(bureau.existe("main"));
}

TEST_F(PreparationEssai, UnPlateauImpossibleArreteLaPreparation) {
    bureau.faire_echouer_plateau();
    EXPECT_FALSE(preparation::preparer_application(application, {"quorlin-ruziz"}).ok());
}

TEST_F(PreparationEssai, MenuDuPlateau) {
    preparer({"quorlin-ruziz", "--minimise"});
    const auto avant = bureau.operations().size();
    bureau.choisir("afficher");
    EXPECT_EQ(depuis(avant),
              (std::vector<std::string>{"deminimiser main", "montrer main", "focaliser main"}));
    // Do-not-disturb toggles from what the state says, for the default 30 minutes from the tray.
    bureau.choisir("npd");
    EXPECT_TRUE(bureau.coches().at("npd"));
    {
        std::lock_guard verrou(application.coeur->verrou);
        EXPECT_TRUE(application.coeur->etat.ne_pas_deranger);
        EXPECT_TRUE(application.coeur->etat.reglages.nePasDerangerJusqua.has_value());
    }
    bureau.choisir("npd");
    EXPECT_FALSE(bureau.coches().at("npd"));
    {
        std::lock_guard verrou(application.coeur->verrou);
        EXPECT_FALSE(application.coeur->etat.ne_pas_deranger);
        EXPECT_FALSE(application.coeur->etat.reglages.nePasDerangerJusqua.has_value());
    }
    bureau.choisir("inconnu");
    EXPECT_FALSE(bureau.code_sortie().has_value());
    bureau.choisir("quitter");
    EXPECT_EQ(bureau.code_sortie(), 0);
}

using faux::ErreurStandardCapturee;

TEST_F(PreparationEssai, UnMoteurOrphelinEstArreteEtSignale) {
    // A process named as the engine, in a process group of its own, named in the engine's file.
    const auto moteur = dossier / "baresip";
    std::filesystem::copy_file("/bin/sleep", moteur);
    posix_spawnattr_t attributs;
    posix_spawnattr_init(&attributs);
    posix_spawnattr_setflags(&attributs, POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    std::string chemin = moteur.string(), duree = "60";
    char* argv[] = {chemin.data(), duree.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid, chemin.c_str(), nullptr, &attributs, argv, environ), 0);
    posix_spawnattr_destroy(&attributs);
    std::filesystem::create_directories(dossier / "re.quorlin.ruziz" / "moteur");
    std::ofstream(dossier / "re.quorlin.ruziz" / "moteur" / "baresip.pid") << pid;

    commun::journaliseur::installer_journaliseur();
    std::string journal;
    {
        ErreurStandardCapturee capture;
        preparer({"quorlin-ruziz"});
        journal = capture.contenu();
    }
    int statut = 0;
    ASSERT_EQ(waitpid(pid, &statut, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(statut));
    EXPECT_EQ(journal, "[quorlin] WARN 1 moteur(s) SIP orphelin(s) d'une session précédente arrêté(s)\n");
    EXPECT_TRUE(bureau.plateau().has_value());
}

TEST_F(PreparationEssai, SansMoteurOrphelinRienNEstEcrit) {
    commun::journaliseur::installer_journaliseur();
    ErreurStandardCapturee capture;
    preparer({"quorlin-ruziz"});
    EXPECT_EQ(capture.contenu(), "");
}

// The page can offer the sound devices before any account exists: set-up lists them once. The
// machine has no sound card, so ALSA is given a configuration whose hints name one device.
TEST_F(PreparationEssai, PeripheriquesListesSansCompte) {
    std::ofstream(dossier / "alsa.conf") << "pcm.essai_preparation { type null hint { show on description "
                                            "\"Micro d'essai\" } }\n";
    faux::VariableEnvironnement alsa{"ALSA_CONFIG_PATH", (dossier / "alsa.conf").string()};
    preparer({"quorlin-ruziz"});
    EXPECT_TRUE(essais::attendre_que([this] {
        for (const auto& e : bureau.evenements())
            if (e.nom == "etat" && e.charge.find(R"({"id":"essai_preparation","nom":"Micro d'essai")") != std::string::npos)
                return true;
        return false;
    }));
}

}  // namespace
