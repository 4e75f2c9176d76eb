#include "moteur/orphelins.hpp"

#include "faux/attente.hpp"
#include "moteur/moteur_essai.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>

namespace quorlin::moteur::orphelins {
namespace {

using essai::MoteurFaux;

std::filesystem::path fichier_pid(const MoteurFaux& faux) { return faux.dossier() / FICHIER_PID; }

TEST(OrphelinsMoteur, RienATuer) {
    MoteurFaux faux;
    EXPECT_EQ(arreter_moteurs_orphelins(faux.dossier(), 1), 0u);

    // The phone's own id, garbage, or a live process that is not an engine: nothing is killed and
    // the file stays.
    auto autre = plateforme::processus::lancer("/bin/sleep", {"30"});
    ASSERT_TRUE(autre);
    const std::string contenus[] = {std::to_string(::getpid()), "pas un nombre", "-1", "0", "4294967296",
                                    std::to_string(autre->pid())};
    for (const auto& contenu : contenus) {
        SCOPED_TRACE(contenu);
        essai::ecrire_texte(fichier_pid(faux), contenu);
        EXPECT_TRUE(trouver_moteurs_orphelins(faux.dossier()).empty());
        EXPECT_EQ(arreter_moteurs_orphelins(faux.dossier(), 0), 0u);
        EXPECT_TRUE(std::filesystem::exists(fichier_pid(faux)));
    }
    EXPECT_FALSE(essai::processus_fini(autre->pid()));
}

// What stands at the pid file's place is read without waiting and within a small bound: a pipe
// (no writer would ever come) or a 2 GiB file names no engine, at once.
TEST(OrphelinsMoteur, NiTubeNiFichierEnormeNeRetiennent) {
    struct Cas {
        std::string_view nom;
        std::function<void(const std::filesystem::path&)> poser;
    };
    const Cas cas[] = {
        {"tube", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"2 Gio",
         [](const std::filesystem::path& p) {
             essai::ecrire_texte(p, "123");
             ASSERT_EQ(::truncate(p.c_str(), off_t{2} << 30), 0);
         }},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        MoteurFaux faux;
        c.poser(fichier_pid(faux));
        auto trouves = std::async(std::launch::async, [&] { return arreter_moteurs_orphelins(faux.dossier(), 0); });
        const bool fini = trouves.wait_for(essais::ATTENTE_MAX) == std::future_status::ready;
        if (!fini) {
            // Lets a reader held by the pipe go, so that the failure is reported rather than hung.
            const int ecrivain = ::open(fichier_pid(faux).c_str(), O_WRONLY | O_NONBLOCK);
            if (ecrivain >= 0) ::close(ecrivain);
        }
        EXPECT_TRUE(fini);
        EXPECT_EQ(trouves.get(), 0u);
    }
}

TEST(OrphelinsMoteur, MoteurLaisseParUneSessionPrecedente) {
    MoteurFaux faux;
    auto moteur = faux.lancer();
    ASSERT_TRUE(faux.attendre_ligne("pret"));
    // Written as a hand might leave it: spaces and a line end around the id.
    essai::ecrire_texte(fichier_pid(faux), "  " + std::to_string(moteur.pid()) + " \r\n");
    EXPECT_EQ(trouver_moteurs_orphelins(faux.dossier()), std::vector<pid_t>{moteur.pid()});
    EXPECT_EQ(arreter_moteurs_orphelins(faux.dossier(), 1), 1u);
    EXPECT_TRUE(essai::processus_fini(moteur.pid()));
    EXPECT_FALSE(std::filesystem::exists(fichier_pid(faux)));
}

// Another run of the program (here a copy of this test process) with its engine: the engine is
// spared while that run lives, and is an orphan once it has ended.
TEST(OrphelinsMoteur, MoteurDUnAutreLancementEpargne) {
    MoteurFaux faux;
    const std::string executable = MoteurFaux::executable().string();
    const std::string dossier = faux.dossier().string();
    const char* argv[] = {executable.c_str(), "-f", dossier.c_str(), nullptr};
    const pid_t programme = ::fork();
    if (programme == 0) {
        if (::fork() == 0) {
            ::execv(argv[0], const_cast<char* const*>(argv));
            ::_exit(127);
        }
        for (;;) ::pause();
    }
    ASSERT_GT(programme, 0);
    plateforme::processus::Enfant autre_lancement(programme);
    ASSERT_TRUE(faux.attendre_ligne("pret"));
    const pid_t moteur = std::stoi(faux.lignes("pret").front().substr(5));
    essai::ecrire_texte(fichier_pid(faux), std::to_string(moteur));

    EXPECT_TRUE(trouver_moteurs_orphelins(faux.dossier()).empty());
    EXPECT_EQ(arreter_moteurs_orphelins(faux.dossier(), 0), 0u);
    EXPECT_FALSE(essai::processus_fini(moteur));
    EXPECT_TRUE(std::filesystem::exists(fichier_pid(faux)));

    autre_lancement.tuer();
    ASSERT_TRUE(autre_lancement.attendre_fin(essais::ATTENTE_MAX));
    EXPECT_EQ(arreter_moteurs_orphelins(faux.dossier(), 1), 1u);
    EXPECT_TRUE(essai::processus_fini(moteur));
}

// A stand-in killed outright: its group, led by a process that has ended, lives on while its
// baresip un-registers, and ends with that baresip.
TEST(OrphelinsMoteur, GroupeDontLeChefEstFini) {
    MoteurFaux faux;
    EXPECT_FALSE(groupe_moteur_actif(faux.dossier()));
    auto chef = plateforme::processus::lancer("/bin/sh", {"-c", "sleep 600 & exit 0"});
    ASSERT_TRUE(chef);
    ecrire_pid_moteur(faux.dossier(), chef->pid());
    ASSERT_TRUE(essais::attendre_que([&] { return essai::processus_fini(chef->pid()); }));
    EXPECT_TRUE(groupe_moteur_actif(faux.dossier()));
    ASSERT_EQ(::kill(-chef->pid(), SIGKILL), 0);
    EXPECT_TRUE(essais::attendre_que([&] { return !groupe_moteur_actif(faux.dossier()); }));
}

TEST(OrphelinsMoteur, EcrirePid) {
    MoteurFaux faux;
    ecrire_pid_moteur(faux.dossier(), 4242);
    EXPECT_EQ(essai::lire_texte(fichier_pid(faux)), "4242");
    ecrire_pid_moteur(faux.dossier(), 7);
    EXPECT_EQ(essai::lire_texte(fichier_pid(faux)), "7");
    // A folder that cannot be written is not an error.
    ecrire_pid_moteur("/proc/inexistant", 7);
}

}  // namespace
}  // namespace quorlin::moteur::orphelins
