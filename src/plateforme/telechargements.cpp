/*
 * Chooses the folders a saved file may go to and creates the file in the first one that accepts
 * it. dossiers_candidats builds the ordered list from the environment, the password database and
 * the user-dirs text; enregistrer_fichier then hands those folders one by one to
 * ecrire_fichier_nouveau. Nothing is kept between calls, so a changed environment shows at the
 * next call. A failed save gives the same NON_ENREGISTRE text whatever the cause.
 */
#include "plateforme/telechargements.hpp"

#include "commun/fichier.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>

namespace quorlin::plateforme::telechargements {
namespace {

namespace fs = std::filesystem;

// An unset, empty or relative value gives none, so callers fall back in one step. Normalising
// works on the text alone: "/home/a/../b" becomes "/home/b" without touching the disk or resolving
// links.
std::optional<fs::path> absolu(const char* valeur) {
    if (valeur == nullptr || *valeur == '\0') return std::nullopt;
    fs::path chemin(valeur);
    if (!chemin.is_absolute()) return std::nullopt;
    return chemin.lexically_normal();
}

// Compares path elements, not raw prefixes: from "/home/ab", "/home/ab/x" gives "x" and is inside,
// while "/home/abc" gives "../abc" and is not. The folder itself gives "." and counts as inside.
// Links are not followed.
bool est_dans(const fs::path& chemin, const fs::path& dossier) {
    const auto relatif = chemin.lexically_normal().lexically_relative(dossier.lexically_normal());
    return !relatif.empty() && *relatif.begin() != "..";
}

std::string lire_fichier(const fs::path& chemin) {
    // A user-dirs file is a few lines: anything past 64 KiB is not one.
    auto lu = commun::fichier::lire_fichier_stocke(chemin, 64 * 1024);
    // A missing, unreadable or oversized file becomes empty text, in which the parser finds no
    // folder.
    return lu.etat == commun::fichier::EtatLecture::Lu ? std::move(lu.octets) : std::string();
}

// "nom (n).ext": the extension from the last dot, unless that dot begins the name.
std::string nom_numerote(std::string_view nom, int n) {
    // "a.tar.gz" with 2 gives "a.tar (2).gz", and ".profil" gives ".profil (2)".
    const auto point = nom.rfind('.');
    const bool extension = point != std::string_view::npos && point != 0;
    const auto tige = extension ? nom.substr(0, point) : nom;
    const auto fin = extension ? nom.substr(point) : std::string_view();
    return std::string(tige) + " (" + std::to_string(n) + ")" + std::string(fin);
}

// write may take fewer bytes than asked, so the loop resumes at `fait`, and an interrupted call is
// retried. The final fsync brings out disk errors before success is reported, even for empty
// content.
bool tout_ecrire(int fd, std::span<const std::uint8_t> octets) {
    std::size_t fait = 0;
    while (fait < octets.size()) {
        const auto n = ::write(fd, octets.data() + fait, octets.size() - fait);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        fait += static_cast<std::size_t>(n);
    }
    return ::fsync(fd) == 0;
}

}  // namespace

std::optional<fs::path> dossier_personnel() {
    if (auto home = absolu(std::getenv("HOME"))) return home;
    struct passwd entree {};
    struct passwd* trouve = nullptr;
    std::string tampon(16 * 1024, '\0');
    // The call can return 0 with no entry found, hence the second test. pw_dir points into
    // `tampon`, which must outlive the conversion below.
    if (::getpwuid_r(::getuid(), &entree, tampon.data(), tampon.size(), &trouve) != 0 || trouve == nullptr)
        return std::nullopt;
    return absolu(trouve->pw_dir);
}

std::optional<fs::path> lire_dossier_utilisateur(std::string_view contenu, std::string_view cle,
                                                 const fs::path& personnel) {
    std::optional<fs::path> trouve;
    while (!contenu.empty()) {
        const auto fin_ligne = contenu.find('\n');
        std::string_view ligne = contenu.substr(0, fin_ligne);
        // The line is consumed before any test, so that each `continue` below moves on to the next
        // one.
        contenu.remove_prefix(fin_ligne == std::string_view::npos ? contenu.size() : fin_ligne + 1);
        while (!ligne.empty() && (ligne.front() == ' ' || ligne.front() == '\t')) ligne.remove_prefix(1);
        if (!ligne.starts_with(cle)) continue;
        ligne.remove_prefix(cle.size());
        while (!ligne.empty() && (ligne.front() == ' ' || ligne.front() == '\t')) ligne.remove_prefix(1);
        // Also rejects longer keys that merely start with `cle`.
        if (!ligne.starts_with("=")) continue;
        ligne.remove_prefix(1);
        while (!ligne.empty() && (ligne.front() == ' ' || ligne.front() == '\t')) ligne.remove_prefix(1);
        if (!ligne.starts_with('"')) continue;
        std::string valeur;
        bool ferme = false;
        for (std::size_t i = 1; i < ligne.size(); ++i) {
            if (ligne[i] == '\\' && i + 1 < ligne.size()) {
                valeur += ligne[++i];
            } else if (ligne[i] == '"') {
                ferme = true;
                break;
            } else {
                valeur += ligne[i];
            }
        }
        // An unclosed value is skipped and leaves an earlier valid definition in force.
        if (!ferme) continue;
        fs::path chemin;
        if (valeur == "$HOME" || valeur == "$HOME/") {
            chemin = personnel;
        } else if (valeur.starts_with("$HOME/")) {
            chemin = personnel / valeur.substr(6);
        } else if (valeur.starts_with('/')) {
            chemin = valeur;
        } else {
            continue;  // relative: not a folder xdg-user-dirs would use
        }
        // The last definition wins, as when the shell reads the file.
        trouve = chemin.lexically_normal();
    }
    return trouve;
}

std::vector<fs::path> dossiers_candidats(std::string_view identifiant) {
    std::vector<fs::path> dossiers;
    const auto personnel = dossier_personnel();
    if (!personnel) return dossiers;
    const fs::path configuration = absolu(std::getenv("XDG_CONFIG_HOME")).value_or(*personnel / ".config");
    auto telechargements =
        lire_dossier_utilisateur(lire_fichier(configuration / "user-dirs.dirs"), "XDG_DOWNLOAD_DIR", *personnel);
    // This folder may lie outside the home folder, since user-dirs.dirs can give any absolute
    // path; only the second candidate is confined.
    dossiers.push_back(telechargements.value_or(*personnel / "Downloads"));
    // The fallback stays inside the home folder whatever the environment says.
    auto donnees = absolu(std::getenv("XDG_DATA_HOME"));
    if (!donnees || !est_dans(*donnees, *personnel)) donnees = *personnel / ".local" / "share";
    dossiers.push_back(*donnees / std::string(identifiant) / "Telechargements");
    return dossiers;
}

commun::Resultat<fs::path> ecrire_fichier_nouveau(const fs::path& dossier, std::string_view nom,
                                                  std::span<const std::uint8_t> octets) {
    std::error_code erreur;
    fs::create_directories(dossier, erreur);
    if (erreur) return commun::erreur(std::string(NON_ENREGISTRE));
    for (int n = 1; n <= NUMERO_MAX; ++n) {
        const fs::path cible = dossier / (n == 1 ? std::string(nom) : nom_numerote(nom, n));
        // Created new or not at all: an existing file, or a link where the name stands, is taken.
        const int fd = ::open(cible.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            // Only a taken name is worth another number; other errors end the attempt in this
            // folder.
            if (errno == EEXIST) continue;
            return commun::erreur(std::string(NON_ENREGISTRE));
        }
        const bool ecrit = tout_ecrire(fd, octets);
        // Closed even after a failed write, so the descriptor never leaks; an error reported by
        // close also discards the file.
        const bool ferme = ::close(fd) == 0;
        if (!ecrit || !ferme) {
            ::unlink(cible.c_str());
            return commun::erreur(std::string(NON_ENREGISTRE));
        }
        return cible;
    }
    return commun::erreur(std::string(NON_ENREGISTRE));
}

commun::Resultat<fs::path> enregistrer_fichier(const std::vector<fs::path>& dossiers, std::string_view nom,
                                               std::span<const std::uint8_t> octets) {
    for (const auto& dossier : dossiers)
        if (auto chemin = ecrire_fichier_nouveau(dossier, nom, octets)) return chemin;
    return commun::erreur(std::string(NON_ENREGISTRE));
}

}  // namespace quorlin::plateforme::telechargements
