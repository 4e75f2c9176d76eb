#pragma once
// The set-up step: run once on the main thread when the main loop is ready and the declared
// window exists. It creates what lives for the whole process and registers it with the
// application, connects the program to the outside and builds the tray, then decides whether
// the main window stays hidden. An error stops the process.

#include "commun/resultat.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::cadre::application {
class Application;
}

namespace quorlin::cadre::preparation {

// $XDG_DATA_HOME (when set and absolute), else ~/.local/share, joined with the application's
// identifier; an error when neither can be found.
commun::Resultat<std::filesystem::path> dossier_donnees(const char* xdg_data_home, const char* home);

// The SIP engine: QUORLIN_BARESIP as it is when it is set and valid UTF-8 (empty included), else
// the engine beside the running program, else the bare name.
std::filesystem::path chemin_moteur(const char* variable, std::optional<std::filesystem::path> executable);

// Whether the argument list (program path included) holds exactly "--minimise".
bool demande_minimise(const std::vector<std::string>& arguments);

commun::Resultat<void> preparer_application(application::Application& application,
                                            const std::vector<std::string>& arguments);

}  // namespace quorlin::cadre::preparation
