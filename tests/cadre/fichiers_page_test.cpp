/*
 * Checks how a page request is answered from a table of files, and that the table built into the
 * program matches the dist folder. The first tests fill a small table by hand, with made-up script
 * hashes, then call servir and compare status, body, type and headers. The later ones read dist
 * from the disk: one compares it byte for byte with table_page(), the other searches its scripts
 * as plain text.
 */
#include "cadre/configuration.hpp"
#include "cadre/fichiers_page.hpp"
#include "outils_bureau.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace quorlin;
using namespace quorlin::cadre::fichiers_page;

namespace {

// Gives the first header whose name matches exactly, case included. An absent header gives an
// empty string, so it cannot be told from an empty one here.
std::string entete(const ReponsePage& r, std::string_view nom) {
    for (const auto& [n, v] : r.entetes)
        if (n == nom) return v;
    return {};
}

struct PageEssai : ::testing::Test {
    essais::TableEssai table;
    void SetUp() override {
        table.ajouter("/index.html", "<!doctype html><p>entree</p>");
        table.ajouter("/route.html", "<p>route</p>");
        table.ajouter("/dossier/index.html", "<p>dossier</p>");
        table.ajouter("/a.js", "console.log(1)");
        table.ajouter("/b.css", "p{}");
        // The length is given because the bytes contain zeros: built from the literal alone, the
        // string would stop after "wOF2".
        table.ajouter("/police.woff2", std::string("wOF2\0\1\0\0", 8));
        table.ajouter("/casse.js", "pas du brotli", true);
        // These two go into the policy of both HTML pages checked below, while the one added next
        // belongs to /route.html alone.
        table.hachages({"'sha256-A'", "'sha256-B'"});
        table.en_ligne("/route.html", {"'sha256-C'"});
    }
};

TEST_F(PageEssai, ServiceDansLOrdreDesFormes) {
    struct Cas { std::string_view demande, corps, type; };
    // The rows show the forms tried: /route is answered by /route.html, /dossier by
    // /dossier/index.html, and a path matching neither by /index.html. Query and fragment are cut,
    // so /route?x=1#y is read as /route.
    const Cas cas[] = {
        {"index.html?vue=mini", "<!doctype html><p>entree</p>", "text/html"},
        {"/index.html", "<!doctype html><p>entree</p>", "text/html"},
        {"", "<!doctype html><p>entree</p>", "text/html"},
        {"/", "<!doctype html><p>entree</p>", "text/html"},
        {"/route", "<p>route</p>", "text/html"},
        {"/route?x=1#y", "<p>route</p>", "text/html"},
        {"/dossier", "<p>dossier</p>", "text/html"},
        {"/une/route/de/la/page", "<!doctype html><p>entree</p>", "text/html"},
        {"/a.js", "console.log(1)", "text/javascript"},
        {"/b.css", "p{}", "text/css"},
        {"/police.woff2", std::string_view("wOF2\0\1\0\0", 8), "application/font-woff"},
        // A stored file that does not decompress counts as missing.
        {"/casse.js", "<!doctype html><p>entree</p>", "text/html"},
    };
    const auto& t = table.table();
    for (const auto& c : cas) {
        SCOPED_TRACE(c.demande);
        ReponsePage r = servir(t, c.demande);
        // Holds for the fallback too: an unknown path gets the entry page with 200, not 404.
        EXPECT_EQ(r.statut, 200);
        EXPECT_EQ(r.corps, c.corps);
        EXPECT_EQ(r.type_contenu, c.type);
    }
}

TEST_F(PageEssai, PolitiqueSeulementSurLesPagesHtml) {
    const auto& t = table.table();
    const std::string base =
        "default-src 'self'; img-src 'self' data: blob: https://tile.openstreetmap.org; "
        "style-src 'self' 'unsafe-inline'; font-src 'self'; script-src 'self' 'sha256-A' "
        "'sha256-B'%s; connect-src 'self'; media-src 'self' blob:; base-uri 'none'; "
        "form-action 'none'";
    // The placeholder touches the quote closing B's hash, so an added hash brings its own leading
    // space and an empty addition leaves no gap.
    auto attendu = [&](std::string_view ajout) {
        std::string s = base;
        s.replace(s.find("%s"), 2, ajout);
        return s;
    };
    EXPECT_EQ(entete(servir(t, "/index.html"), "Content-Security-Policy"), attendu(""));
    EXPECT_EQ(entete(servir(t, "/route"), "Content-Security-Policy"), attendu(" 'sha256-C'"));
    // Counts every header rather than looking for the policy, so any header added to these types
    // fails here.
    EXPECT_EQ(servir(t, "/a.js").entetes.size(), 0u);
    EXPECT_EQ(servir(t, "/b.css").entetes.size(), 0u);
    EXPECT_EQ(servir(t, "/police.woff2").entetes.size(), 0u);
}

// Without /index.html the fallback itself is missing, and the plain-text answer must name the path
// that was asked for.
TEST(Page, SansEntreeLaRequeteEchoue) {
    essais::TableEssai table;
    table.ajouter("/a.js", "1");
    ReponsePage r = servir(table.table(), "/ailleurs");
    EXPECT_EQ(r.statut, 500);
    EXPECT_EQ(r.type_contenu, "text/plain");
    EXPECT_NE(r.corps.find("/ailleurs"), std::string::npos);
}

// The generated table holds dist/ as it is, with one hash per script file, sorted.
TEST(Page, TableGenereeDepuisDist) {
    namespace fs = std::filesystem;
    const fs::path dist = fs::path(QR_SOURCES) / "dist";
    std::vector<std::string> attendus;
    size_t fichiers = 0;
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
        if (!e.is_regular_file()) continue;
        ++fichiers;
        std::ifstream flux(e.path(), std::ios::binary);
        std::ostringstream contenu;
        contenu << flux.rdbuf();
        // Table keys start with a slash and use forward slashes: dist/a/b.js is looked up as
        // /a/b.js.
        const std::string chemin = std::string("/").append(fs::relative(e.path(), dist).generic_string());
        SCOPED_TRACE(chemin);
        auto lu = lire_fichier_page(table_page(), chemin);
        ASSERT_TRUE(lu.has_value());
        EXPECT_EQ(*lu, contenu.str());
        if (chemin.ends_with(".js")) attendus.push_back(essais::hachage_script(contenu.str()));
    }
    // Directory order is unspecified while the table's hashes are sorted, so the expected ones are
    // sorted before comparing by index.
    std::sort(attendus.begin(), attendus.end());
    // The loop only proves that each file of dist is in the table; equal counts also rule out
    // leftover entries.
    EXPECT_EQ(table_page().fichiers.size(), fichiers);
    ASSERT_EQ(table_page().hachages_scripts.size(), attendus.size());
    for (size_t i = 0; i < attendus.size(); ++i)
        EXPECT_EQ(table_page().hachages_scripts[i], attendus[i]);
    // The page entry has no inline script: only the script files' hashes go with it.
    EXPECT_EQ(hachages_scripts(table_page(), "/index.html").size(), attendus.size());
    EXPECT_FALSE(lire_fichier_page(table_page(), "/absent.js").has_value());
}

// The window host never shows the web view's script dialogs: a confirm() there answers "no" and a
// prompt() nothing, so an action behind one would silently never happen. The page asks with its
// own dialogs.
TEST(Page, AucunDialogueDuNavigateur) {
    namespace fs = std::filesystem;
    // A call of one of them, alone or as window's: not a method of anything else, nor part of a name.
    const auto appelle = [](const std::string& ligne) {
        for (const std::string nom : {"alert", "confirm", "prompt"})
            for (auto i = ligne.find(nom); i != std::string::npos; i = ligne.find(nom, i + 1)) {
                const auto avant = ligne.substr(0, i);
                // A space stands in for the start of the line, which counts as a free-standing
                // position.
                const char p = avant.empty() ? ' ' : avant.back();
                // So boite.confirm( and maconfirm( are passed over, while window.confirm( is kept
                // although a dot comes before the name.
                if ((std::isalnum(static_cast<unsigned char>(p)) || p == '_' || p == '$' || p == '.') &&
                    !avant.ends_with("window."))
                    continue;
                // Spaces and tabs may separate the name from its parenthesis. The search knows no
                // JavaScript, so a match inside a string or a comment counts as well.
                const auto suite = ligne.find_first_not_of(" \t", i + nom.size());
                if (suite != std::string::npos && ligne[suite] == '(') return true;
            }
        return false;
    };
    for (const auto& e : fs::recursive_directory_iterator(fs::path(QR_SOURCES) / "dist")) {
        if (e.path().extension() != ".js") continue;
        std::ifstream flux(e.path());
        int numero = 0;
        for (std::string ligne; std::getline(flux, ligne);) {
            ++numero;
            EXPECT_FALSE(appelle(ligne)) << e.path().filename().string() << ":" << numero << ": " << ligne;
        }
    }
}

}  // namespace
