#pragma once
// Where files the user asked to keep are saved: the user's Downloads folder as the XDG user
// directories name it (user-dirs.dirs, read as xdg-user-dirs writes it), else "Downloads" in
// the home folder, else a folder of the program's own under the home folder. A file is always
// created new: never over an existing file, never through a symbolic link; a taken name is
// numbered "nom (2).ext" … "nom (999).ext", and no further.

#include "commun/resultat.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::plateforme::telechargements {

inline constexpr std::string_view NON_ENREGISTRE = "Le fichier n'a pas pu être enregistré.";
inline constexpr int NUMERO_MAX = 999;

// The home folder: $HOME when it is absolute, else the user's entry in the password database;
// none when neither gives an absolute path.
std::optional<std::filesystem::path> dossier_personnel();

// The folder that `cle` ("XDG_DOWNLOAD_DIR") names in the text of a user-dirs.dirs file:
// "$HOME/…" or an absolute path, in double quotes, backslash escaping the next character. None
// when the key is missing or its value is relative; "$HOME" alone is the home folder.
std::optional<std::filesystem::path> lire_dossier_utilisateur(std::string_view contenu, std::string_view cle,
                                                              const std::filesystem::path& personnel);

// The folders to try in order: the XDG Downloads folder (from $XDG_CONFIG_HOME/user-dirs.dirs
// when $XDG_CONFIG_HOME is absolute, else ~/.config/user-dirs.dirs), ~/Downloads when that file
// names none, then "Telechargements" in the program's data folder `identifiant` under the home
// folder ($XDG_DATA_HOME when it lies inside the home folder, else ~/.local/share). Every one is
// absolute; empty when there is no home folder.
std::vector<std::filesystem::path> dossiers_candidats(std::string_view identifiant);

// Creates `dossier` (and its parents) and a new file in it named `nom`, or its first free
// numbered form, holding `octets`, flushed. The path, or a failure when the folder cannot be
// made, every name up to 999 is taken, or the write fails (the partial file is removed).
commun::Resultat<std::filesystem::path> ecrire_fichier_nouveau(const std::filesystem::path& dossier, std::string_view nom,
                                                              std::span<const std::uint8_t> octets);

// The first folder of `dossiers` where the file could be written, or NON_ENREGISTRE.
commun::Resultat<std::filesystem::path> enregistrer_fichier(const std::vector<std::filesystem::path>& dossiers,
                                                           std::string_view nom, std::span<const std::uint8_t> octets);

}  // namespace quorlin::plateforme::telechargements
