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

// The desktop's tools make the entry the handler of every link scheme, in the test's folders.
TEST(EntreesBureau, GestionnaireDesLiensInstalle) {
    if (!std::filesystem::exists("/usr/bin/xdg-mime")) GTEST_SKIP() << "xdg-utils absent";
    faux::DossierTemporaire racine;
    faux::VariableEnvironnement donnees{"XDG_DATA_HOME", (racine / "donnees").string()};
    faux::VariableEnvironnement configuration{"XDG_CONFIG_HOME", (racine / "config").string()};
    ASSERT_TRUE(installer_gestionnaire_liens("/opt/quorlin/quorlin-ruziz").ok());
    std::ifstream entree(racine / "donnees" / "applications" / std::string(NOM_ENTREE));
    const std::string texte((std::istreambuf_iterator<char>(entree)), {});
    EXPECT_NE(texte.find("Exec=/opt/quorlin/quorlin-ruziz %u\n"), std::string::npos) << texte;
    EXPECT_EQ(*entree_application("/opt/quorlin/quorlin-ruziz"), texte);
    for (std::string_view schema : SCHEMAS) {
        SCOPED_TRACE(schema);
        const auto [code, sortie] = essais::executer_programme(
            {"/usr/bin/xdg-mime", "query", "default", "x-scheme-handler/" + std::string(schema)});
        EXPECT_EQ(sortie, std::string(NOM_ENTREE) + "\n");
    }
}

}  // namespace
}  // namespace quorlin::cadre::entrees_bureau
