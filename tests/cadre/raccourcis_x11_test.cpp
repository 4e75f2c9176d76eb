// Global shortcuts on an X server of the test's own, pressed with xdotool as a user would.

#include "faux/affichage_prive.hpp"
#include "outils_bureau.hpp"
#include "plateforme/bureau.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

// Last: Xlib's macros (None, Bool, Status) must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

using namespace quorlin;
using namespace quorlin::plateforme::bureau;

namespace {

struct RaccourcisX11 : ::testing::Test {
    std::unique_ptr<Bureau> bureau;
    void ouvrir(const cadre::fichiers_page::TablePage& table) {
        auto b = creer_bureau({[&table](std::string_view chemin) { return cadre::fichiers_page::servir(table, chemin); },
                               [](AppelPage, std::shared_ptr<Reponse>) {}});
        ASSERT_TRUE(b.ok()) << b.erreur();
        bureau = std::move(b).valeur();
    }
};

// The desktop's global shortcuts on the X server: a key press fires the registered shortcut, a
// shortcut registered again keeps its identifier, and one another program holds is refused while
// the others still work.
TEST_F(RaccourcisX11, TouchesPresseesEtTouchePrise) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "pas d'affichage";
    if (!std::filesystem::exists("/usr/bin/xdotool")) GTEST_SKIP() << "xdotool absent";
    const auto affichage = faux::affichage_prive();
    ASSERT_TRUE(affichage.empty()) << affichage;
    essais::TableEssai table;
    table.hachages({});
    ouvrir(table.table());

    // Another program holds Ctrl+Shift+Alt+F12 on the whole screen.
    Display* autre = XOpenDisplay(nullptr);
    ASSERT_NE(autre, nullptr);
    const KeyCode f12 = XKeysymToKeycode(autre, XK_F12);
    XGrabKey(autre, f12, ControlMask | ShiftMask | Mod1Mask, DefaultRootWindow(autre), True, GrabModeAsync,
             GrabModeAsync);
    XSync(autre, False);

    std::vector<std::uint32_t> presses;
    bureau->sur_raccourci([&](std::uint32_t id, bool presse) {
        if (presse) presses.push_back(id);
    });
    const auto k = bureau->enregistrer_raccourci("Ctrl+Shift+Alt+F11");
    ASSERT_TRUE(k.ok()) << k.erreur();
    EXPECT_EQ(bureau->enregistrer_raccourci("ctrl+alt+shift+f11").valeur(), *k);
    EXPECT_FALSE(bureau->enregistrer_raccourci("Ctrl+Shift+Alt+F12").ok());
    EXPECT_FALSE(bureau->enregistrer_raccourci("Ctrl+Hyper+K").ok());

    EXPECT_EQ(essais::executer_programme({"/usr/bin/xdotool", "key", "ctrl+shift+alt+F11"}).first, 0);
    ASSERT_TRUE(essais::iterer_jusqua([&] { return !presses.empty(); }));
    EXPECT_EQ(presses, std::vector<std::uint32_t>{*k});

    // Once unregistered, the key reaches no one of ours.
    bureau->desenregistrer_raccourcis();
    EXPECT_EQ(essais::executer_programme({"/usr/bin/xdotool", "key", "ctrl+shift+alt+F11"}).first, 0);
    essais::iterer_jusqua([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(presses.size(), 1u);
    XCloseDisplay(autre);
}

}  // namespace
