// The program's entries for the desktop: written in the test's own folders only, read by the
// desktop's own tools.

#include "cadre/entrees_bureau.hpp"

#include "faux/dossier_temporaire.hpp"
#include "faux/environnement.hpp"
#include "outils_bureau.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace quorlin::cadre::entrees_bureau {
namespace {

TEST(EntreesBureau, CheminDansLaCleExec) {
    EXPECT_EQ(programme_exec("/opt/quorlin/quorlin-ruziz"), "/opt/quorlin/quorlin-ruziz");
    EXPECT_EQ(programme_exec("/opt/100%/q"), "/opt/100%%/q");
    // Reserved characters get the Exec key's backslash, itself doubled by the string escape.
    EXPECT_EQ(programme_exec("/opt/a b/$x`\"%\\q"), R"("/opt/a b/\\$x\\`\\"%%\\\\q")");
    EXPECT_FALSE(programme_exec("/opt/a\nExec=/bin/sh"));
    EXPECT_FALSE(programme_exec(""));
}

// The desktop's tools make the entry the default of the program's own scheme, in the test's
// folders; the phone links the user gave another program stay with it, and the entry still
// offers the program for every scheme.
TEST(EntreesBureau, GestionnaireDesLiensInstalle) {
    if (!std::filesystem::exists("/usr/bin/xdg-mime")) GTEST_SKIP() << "xdg-utils absent";
    faux::DossierTemporaire racine;
    faux::VariableEnvironnement donnees{"XDG_DATA_HOME", (racine / "donnees").string()};
    faux::VariableEnvironnement configuration{"XDG_CONFIG_HOME", (racine / "config").string()};
    const auto applications = racine / "donnees" / "applications";
    std::filesystem::create_directories(applications);
    std::ofstream(applications / "autre-telephone.desktop")
        << "[Desktop Entry]\nType=Application\nName=Autre\nExec=/bin/true %u\n"
           "MimeType=x-scheme-handler/tel;x-scheme-handler/sip;\n";
    const auto defaut = [](std::string_view schema) {
        return essais::executer_programme(
                   {"/usr/bin/xdg-mime", "query", "default", "x-scheme-handler/" + std::string(schema)})
            .second;
    };
    for (const char* schema : {"tel", "sip"})
        ASSERT_EQ(essais::executer_programme({"/usr/bin/xdg-mime", "default", "autre-telephone.desktop",
                                              std::string("x-scheme-handler/") + schema})
                      .first,
                  0);

    ASSERT_TRUE(installer_gestionnaire_liens("/opt/quorlin/quorlin-ruziz").ok());
    std::ifstream entree(applications / std::string(NOM_ENTREE));
    const std::string texte((std::istreambuf_iterator<char>(entree)), {});
    EXPECT_NE(texte.find("Exec=/opt/quorlin/quorlin-ruziz %u\n"), std::string::npos) << texte;
    EXPECT_NE(texte.find("MimeType=x-scheme-handler/quorlin;x-scheme-handler/tel;x-scheme-handler/callto;"
                         "x-scheme-handler/sip;x-scheme-handler/sips;\n"),
              std::string::npos)
        << texte;
    EXPECT_EQ(*entree_application("/opt/quorlin/quorlin-ruziz"), texte);
    EXPECT_EQ(defaut("quorlin"), std::string(NOM_ENTREE) + "\n");
    EXPECT_EQ(defaut("tel"), "autre-telephone.desktop\n");
    EXPECT_EQ(defaut("sip"), "autre-telephone.desktop\n");
    // The user's choices file names the program for its own scheme only.
    std::ifstream choix(racine / "config" / "mimeapps.list");
    const std::string choisis((std::istreambuf_iterator<char>(choix)), {});
    for (std::string_view schema : {"tel", "callto", "sip", "sips"})
        EXPECT_EQ(choisis.find("x-scheme-handler/" + std::string(schema) + "=" + std::string(NOM_ENTREE)),
                  std::string::npos)
            << choisis;
}

}  // namespace
}  // namespace quorlin::cadre::entrees_bureau
