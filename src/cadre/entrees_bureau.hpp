#pragma once
// The program as the desktop knows it, through the freedesktop.org files every desktop reads:
// - the application entry in the user's applications folder, which declares the program a
//   handler of the links it opens ("quorlin", "tel", "callto", "sip", "sips") and is made the
//   default of its own scheme "quorlin" only, with the desktop's own tools
//   (update-desktop-database, xdg-mime), so that the desktop and xdg-open start the program with
//   the link, and a running program gets it handed over. Phone links stay with the program the
//   user chose for them: the entry only offers the program among their handlers;
// - the autostart entry that launches the program, hidden, when the user logs on.
// Only the user's own folders are written ($XDG_DATA_HOME, $XDG_CONFIG_HOME, else their defaults
// under the home folder).

#include "commun/resultat.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::cadre::entrees_bureau {

inline constexpr std::string_view NOM_ENTREE = "re.quorlin.ruziz.desktop";
inline constexpr std::string_view SCHEMA_PROGRAMME = "quorlin";
inline constexpr std::array<std::string_view, 5> SCHEMAS = {SCHEMA_PROGRAMME, "tel", "callto", "sip", "sips"};

// The running program's path (/proc/self/exe), or none.
std::optional<std::filesystem::path> programme_courant();

// The user's applications folder ($XDG_DATA_HOME/applications) and autostart folder
// ($XDG_CONFIG_HOME/autostart); an error when neither the variable (absolute) nor HOME is there.
commun::Resultat<std::filesystem::path> dossier_applications();
commun::Resultat<std::filesystem::path> dossier_demarrage_session();

// The program path as an Exec key holds it: as it is when it holds no reserved character, else in
// double quotes with '"', '`', '$' and '\' escaped; '%' doubled; none for a path no desktop can
// start (a control character in it).
std::optional<std::string> programme_exec(const std::filesystem::path& programme);

// The entry texts: the application with its link handlers (Exec with %u), and the autostart entry
// (Exec with "--minimise"). None when the path cannot be written in an Exec key.
std::optional<std::string> entree_application(const std::filesystem::path& programme);
std::optional<std::string> entree_demarrage_session(const std::filesystem::path& programme);

// Writes the application entry when it differs from the one in place, then refreshes the
// folder's cache and makes the entry the default of SCHEMA_PROGRAMME. Waits for the tools
// (at most a few seconds each): never on the main thread. The first failure's text.
commun::Resultat<void> installer_gestionnaire_liens(const std::filesystem::path& programme);

// Launch at log-on: whether the autostart entry is there and not hidden (none when the folder
// cannot be found); writing and removing it.
std::optional<bool> lancement_session_actif();
commun::Resultat<void> activer_lancement_session(const std::filesystem::path& programme);
commun::Resultat<void> desactiver_lancement_session();

}  // namespace quorlin::cadre::entrees_bureau
