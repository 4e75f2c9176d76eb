#include "commun/journaliseur.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorlin::commun::journaliseur {
namespace {

// An anonymous in-memory file stands in for standard error.
class Sortie {
public:
    Sortie() : fd_(memfd_create("journal", 0)) {}
    ~Sortie() { close(fd_); }
    int fd() const { return fd_; }
    std::string contenu() const {
        std::string texte;
        char tampon[4096];
        for (off_t position = 0;;) {
            ssize_t n = pread(fd_, tampon, sizeof tampon, position);
            if (n <= 0) break;
            texte.append(tampon, static_cast<size_t>(n));
            position += n;
        }
        return texte;
    }

private:
    int fd_;
};

TEST(Journaliseur, FormatEtFiltre) {
    struct Cas {
        Niveau niveau;
        std::string_view cible, message, attendu;
    };
    const Cas cas[] = {
        {Niveau::Avert, "quorlin_ruziz_lib::coeur", "moteur arrêté", "[quorlin] WARN moteur arrêté\n"},
        {Niveau::Info, "quorlin_ruziz", "prêt", "[quorlin] INFO prêt\n"},
        {Niveau::Erreur, "quorlin_ruziz_lib::cadre", "échec", "[quorlin] ERROR échec\n"},
        {Niveau::Info, "quorlin_ruziz_lib", "deux\nlignes", "[quorlin] INFO deux\nlignes\n"},
        {Niveau::Avert, "hyper::client", "ailleurs", ""},
        {Niveau::Debug, "quorlin_ruziz_lib::coeur", "détail", ""},
        {Niveau::Trace, "quorlin_ruziz_lib::coeur", "détail", ""},
        {Niveau::Avert, "Quorlin_ruziz_lib::coeur", "majuscule", ""},
        {Niveau::Avert, "quorlin_ruzi", "trop court", ""},
        {Niveau::Avert, "", "vide", ""},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(std::string(c.cible) + " / " + std::string(c.message));
        Sortie sortie;
        Journaliseur journaliseur(sortie.fd());
        EXPECT_EQ(journaliseur.actif(c.niveau, c.cible), !c.attendu.empty());
        journaliseur.ecrire(c.niveau, c.cible, c.message);
        EXPECT_EQ(sortie.contenu(), c.attendu);
    }
}

TEST(Journaliseur, EcritureRateeIgnoree) {
    Journaliseur journaliseur(-1);
    journaliseur.ecrire(Niveau::Avert, "quorlin_ruziz", "personne n'écoute");
    SUCCEED();
}

TEST(Journaliseur, LignesEntieresSousEcrivainsConcurrents) {
    Sortie sortie;
    Journaliseur journaliseur(sortie.fd());
    constexpr int FILS = 8, LIGNES = 500;
    // Long messages make a torn write visible if the lock did not cover the whole line.
    std::vector<std::thread> fils;
    for (int f = 0; f < FILS; ++f)
        fils.emplace_back([&, f] {
            const std::string corps(300, static_cast<char>('a' + f));
            for (int i = 0; i < LIGNES; ++i)
                journaliseur.ecrire(Niveau::Info, "quorlin_ruziz_lib::test", corps);
        });
    for (auto& t : fils) t.join();

    std::istringstream lignes(sortie.contenu());
    std::string ligne;
    int total = 0;
    while (std::getline(lignes, ligne)) {
        ++total;
        ASSERT_TRUE(ligne.starts_with("[quorlin] INFO ")) << ligne.substr(0, 40);
        const std::string corps = ligne.substr(15);
        ASSERT_EQ(corps.size(), 300u);
        EXPECT_EQ(std::set<char>(corps.begin(), corps.end()).size(), 1u);
    }
    EXPECT_EQ(total, FILS * LIGNES);
}

TEST(Journaliseur, FacadeMuetteAvantInstallationPuisNiveauInfo) {
    // Each test case runs in a process of its own, so the logger is not installed yet here.
    EXPECT_FALSE(journal_actif(Niveau::Avert, "quorlin_ruziz"));
    installer_journaliseur();
    EXPECT_TRUE(journal_actif(Niveau::Avert, "quorlin_ruziz"));
    EXPECT_TRUE(journal_actif(Niveau::Info, "quorlin_ruziz"));
    EXPECT_FALSE(journal_actif(Niveau::Debug, "quorlin_ruziz"));
    EXPECT_FALSE(journal_actif(Niveau::Info, "reqwest::connect"));
}

}  // namespace
}  // namespace quorlin::commun::journaliseur
