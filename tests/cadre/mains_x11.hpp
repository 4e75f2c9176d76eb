#pragma once
// A person's hands on the page, through xdotool on the test's own X server (faux::affichage_prive):
// the window given the keyboard, a click on a point the driver named, text typed, keys pressed;
// and what they saw of the page's notices.
// The driver names a point by noting "point {nom} {x} {y}" (the middle of a control, in the
// page's pixels, which are the window's).

#include "outils_bureau.hpp"

#include <gdk/gdkx.h>
// Xlib's macros named as plain words must not reach what a test includes after this header
// (gtest has a type named None); nothing here uses them.
#undef None
#undef Bool
#undef Status

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorlin::essais {

// The driver's helper that names a point: `await pointer("nom", element)`.
inline const std::string POINTER_PILOTE = R"(
const pointer = (nom, e) => {
  const r = e.getBoundingClientRect();
  return noter(`point ${nom} ${Math.round(r.left + r.width / 2)} ${Math.round(r.top + r.height / 2)}`);
};
)";

// The driver's record of every notice the page showed, even one gone again by the end: `avisVus`.
inline const std::string AVIS_VUS_PILOTE = R"(
const avisVus = [];
new MutationObserver((changements) => {
  for (const c of changements)
    for (const n of c.addedNodes)
      if (n.nodeType === 1 && n.matches(".avis > div")) avisVus.push(n.textContent);
}).observe(document.body, { childList: true, subtree: true });
)";

inline bool xdotool_present() { return std::filesystem::exists("/usr/bin/xdotool"); }

inline bool xdotool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/usr/bin/xdotool");
    return executer_programme(arguments).first == 0;
}

inline std::string identifiant_x(GtkWindow* fenetre) {
    return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(fenetre))));
}

// The point "point {nom} x y" the driver noted in the page-error journal, once it is there.
inline std::optional<std::pair<int, int>> point_note(const std::filesystem::path& journal, const std::string& nom) {
    const std::string debut = "[interface] point " + nom + " ";
    std::optional<std::pair<int, int>> point;
    iterer_jusqua([&] {
        std::ifstream flux(journal, std::ios::binary);
        const std::string texte{std::istreambuf_iterator<char>(flux), std::istreambuf_iterator<char>()};
        const auto i = texte.rfind(debut);
        if (i == std::string::npos) return false;
        const auto ligne = texte.substr(i + debut.size(), texte.find('\n', i) - i - debut.size());
        int x = 0, y = 0;
        const auto espace = ligne.find(' ');
        if (espace == std::string::npos) return false;
        std::from_chars(ligne.data(), ligne.data() + espace, x);
        std::from_chars(ligne.data() + espace + 1, ligne.data() + ligne.size(), y);
        point = std::pair{x, y};
        return true;
    });
    return point;
}

// Gives the window the keyboard and clicks the point the driver named.
inline bool cliquer_point(GtkWindow* fenetre, const std::filesystem::path& journal, const std::string& nom) {
    const auto point = point_note(journal, nom);
    if (!point) return false;
    const auto id = identifiant_x(fenetre);
    return xdotool({"windowfocus", "--sync", id}) &&
           xdotool({"mousemove", "--sync", "--window", id, std::to_string(point->first), std::to_string(point->second)}) &&
           xdotool({"click", "1"});
}

// Types the text in whatever has the keyboard, as keys pressed one after the other.
inline bool taper(const std::string& texte) { return xdotool({"type", "--delay", "20", texte}); }

// Presses one key or combination, by X's names ("Return", "ctrl+a").
inline bool presser(const std::string& touche) { return xdotool({"key", touche}); }

}  // namespace quorlin::essais
