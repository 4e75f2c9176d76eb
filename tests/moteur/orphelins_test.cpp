#include "moteur/orphelins.hpp"

#include "moteur/moteur_essai.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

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
