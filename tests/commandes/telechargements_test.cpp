/*
 * Checks where a download is saved and that saving never replaces what is already there. The tests
 * go from reading the user's folder configuration, through the ordered list of candidate folders,
 * to writing a file under a free name and falling back to the next folder. Apart from the parsing
 * test, they work on real files in a temporary folder, with HOME and the XDG variables set for the
 * test.
 */
#include "plateforme/telechargements.hpp"

#include "faux/dossier_temporaire.hpp"
#include "faux/environnement.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace quorlin::plateforme::telechargements {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so comparing with a non-empty text also
// checks that the file exists.
std::string lire(const fs::path& chemin) {
    std::ifstream flux(chemin, std::ios::binary);
    return {std::istreambuf_iterator<char>(flux), {}};
}

// A view, not a copy: the text must outlive the call it is passed to, which the string literals
// used here do.
std::span<const std::uint8_t> octets(std::string_view texte) {
    return {reinterpret_cast<const std::uint8_t*>(texte.data()), texte.size()};
}

// Parses the text of user-dirs.dirs without touching the disk. When a name is assigned twice the
// last one counts, and a path must be absolute once $HOME is replaced. Dots are then resolved:
// with /home/ana, "$HOME/../../etc" gives /etc. An unclosed quote or a longer name such as
// XDG_DOWNLOADS_DIR yields nothing.
TEST(Telechargements, DossierDesUtilisateurs) {
    const fs::path home = "/home/ana";
    struct Cas {
        std::string contenu;
        std::optional<fs::path> dossier;
    } cas[] = {
        {"# écrit par xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
         home / "Téléchargements"},
        {"XDG_DOWNLOAD_DIR=\"/srv/partage/dl\"", fs::path("/srv/partage/dl")},
        {"XDG_DOWNLOAD_DIR=\"$HOME/\"", home},
        {"XDG_DOWNLOAD_DIR=\"$HOME/Mes \\\"dl\\\"\"", home / "Mes \"dl\""},
        {"XDG_DOWNLOAD_DIR=\"$HOME/../../etc\"", fs::path("/etc")},
        {"XDG_DOWNLOAD_DIR=\"Downloads\"", std::nullopt},  // relative: not used
        {"XDG_DOWNLOAD_DIR=\"$HOME/ouvert", std::nullopt},
        {"XDG_DOWNLOADS_DIR=\"/x\"", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"", fs::path("/b")},
        {"", std::nullopt},
    };
    for (const auto& c : cas)
        EXPECT_EQ(lire_dossier_utilisateur(c.contenu, "XDG_DOWNLOAD_DIR", home), c.dossier) << c.contenu;
}

TEST(Telechargements, CandidatsToujoursSousLeDossierPersonnel) {
    faux::DossierTemporaire racine;
    const auto home = racine / "home";
    fs::create_directories(home / ".config");
    faux::VariableEnvironnement h{"HOME", home.string()};
    // A relative XDG_CONFIG_HOME must be ignored in favour of ~/.config; the second list below
    // shows it, since it comes from the file written there.
    faux::VariableEnvironnement c{"XDG_CONFIG_HOME", "relatif/config"};
    // Data outside the home folder: the fallback stays inside it.
    faux::VariableEnvironnement d{"XDG_DATA_HOME", (racine / "ailleurs").string()};
    EXPECT_EQ(dossiers_candidats("re.quorlin.ruziz"),
              (std::vector<fs::path>{home / "Downloads", home / ".local/share/re.quorlin.ruziz/Telechargements"}));
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // next call reads it.
    std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n";
    // Set inside the home folder this time, so the fallback follows it, unlike the outside path
    // above.
    faux::VariableEnvironnement d2{"XDG_DATA_HOME", (home / "donnees").string()};
    EXPECT_EQ(dossiers_candidats("re.quorlin.ruziz"),
              (std::vector<fs::path>{home / "Téléchargements", home / "donnees/re.quorlin.ruziz/Telechargements"}));
    faux::VariableEnvironnement relatif{"HOME", "relatif"};
    // With a relative HOME no candidate may be relative, as it would depend on the working
    // directory. An empty list passes too.
    for (const auto& dossier : dossiers_candidats("re.quorlin.ruziz")) EXPECT_TRUE(dossier.is_absolute()) << dossier;
}

TEST(Telechargements, JamaisRemplaceNiSuitUnLien) {
    faux::DossierTemporaire racine;
    const auto dossier = racine / "dl" / "profond";
    // The folder and its parent do not exist yet: the call creates them.
    auto premier = ecrire_fichier_nouveau(dossier, "rapport.pdf", octets("un"));
    auto second = ecrire_fichier_nouveau(dossier, "rapport.pdf", octets("deux"));
    ASSERT_TRUE(premier && second);
    EXPECT_EQ(*premier, dossier / "rapport.pdf");
    EXPECT_EQ(*second, dossier / "rapport (2).pdf");
    EXPECT_EQ(lire(*premier), "un");
    EXPECT_EQ(lire(*second), "deux");
    EXPECT_EQ(*ecrire_fichier_nouveau(dossier, "rapport.pdf", octets("trois")), dossier / "rapport (3).pdf");
    // A leading dot does not begin an extension, so the number goes after the whole name: ".profil
    // (2)", not " (2).profil".
    ASSERT_TRUE(ecrire_fichier_nouveau(dossier, ".profil", octets("p")));
    EXPECT_EQ(*ecrire_fichier_nouveau(dossier, ".profil", octets("p")), dossier / ".profil (2)");
    ASSERT_TRUE(ecrire_fichier_nouveau(dossier, "notes", octets("n")));
    EXPECT_EQ(*ecrire_fichier_nouveau(dossier, "notes", octets("n")), dossier / "notes (2)");

    // A link standing at the name (even a dangling one) is a taken name, never followed.
    const auto cible = racine / "cible.txt";
    std::ofstream(cible) << "intact";
    fs::create_symlink(cible, dossier / "lien.txt");
    // The dangling link is the harder case: fs::exists follows links and would report the name as
    // free, and opening it for writing would create the target "absent".
    fs::create_symlink(racine / "absent", dossier / "pendant.txt");
    EXPECT_EQ(*ecrire_fichier_nouveau(dossier, "lien.txt", octets("x")), dossier / "lien (2).txt");
    EXPECT_EQ(*ecrire_fichier_nouveau(dossier, "pendant.txt", octets("x")), dossier / "pendant (2).txt");
    EXPECT_EQ(lire(cible), "intact");
    EXPECT_FALSE(fs::exists(racine / "absent"));

    // Every name up to 999 taken: an error, nothing replaced.
    const auto plein = racine / "plein";
    fs::create_directories(plein);
    std::ofstream(plein / "a.txt") << "0";
    // Each file holds its own number, so a replaced one would be noticed. With a.txt as the first,
    // names 1 to 999 are all taken.
    for (int n = 2; n <= 999; ++n) std::ofstream(plein / ("a (" + std::to_string(n) + ").txt")) << n;
    EXPECT_EQ(ecrire_fichier_nouveau(plein, "a.txt", octets("x")).erreur(), "Le fichier n'a pas pu être enregistré.");
    EXPECT_EQ(lire(plein / "a (999).txt"), "999");
    EXPECT_FALSE(fs::exists(plein / "a (1000).txt"));

    // The next folder serves when one cannot be written.
    std::ofstream(racine / "fichier") << "pas un dossier";
    // The first folder would lie under a regular file, so it cannot be created whatever the user's
    // rights; a folder made read-only would not stop root.
    EXPECT_EQ(*enregistrer_fichier({racine / "fichier" / "dl", racine / "secours"}, "a.txt", octets("x")),
              racine / "secours" / "a.txt");
    EXPECT_EQ(enregistrer_fichier({racine / "fichier" / "dl"}, "a.txt", octets("x")).erreur(),
              "Le fichier n'a pas pu être enregistré.");
}

}  // namespace
}  // namespace quorlin::plateforme::telechargements
