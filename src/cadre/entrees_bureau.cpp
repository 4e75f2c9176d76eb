/*
 * Builds the texts of two desktop entries, the application's and the log-on launch's, and puts
 * them in the user's folders under the one name NOM_ENTREE. Both writing operations first turn the
 * program's path into an Exec value through programme_exec, so a path that cannot be written stops
 * them before a folder is touched. They then find the folder from the environment and write only
 * on a difference. Nothing is kept between calls: the state is in the files, and
 * lancement_session_actif reads it back from there.
 */
#include "cadre/entrees_bureau.hpp"

#include "coffre/fichier_local.hpp"
#include "commun/texte.hpp"
#include "plateforme/processus.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace quorlin::cadre::entrees_bureau {
namespace {

namespace fs = std::filesystem;

// Desktop entries are small: anything much larger in our place is not ours.
constexpr std::size_t TAILLE_ENTREE_MAX = 64 * 1024;
constexpr auto DELAI_OUTIL = std::chrono::seconds(10);

// An unset, empty or relative variable falls through to HOME, which must be absolute too, so the
// result does not depend on the current folder. With XDG_DATA_HOME unset and HOME=/home/u,
// dossier_applications gives /home/u/.local/share/applications; with XDG_DATA_HOME=/data it gives
// /data/applications, without the default part.
commun::Resultat<fs::path> dossier_xdg(const char* variable, std::string_view defaut, std::string_view sous_dossier) {
    const char* valeur = std::getenv(variable);
    if (valeur != nullptr && fs::path(valeur).is_absolute()) return fs::path(valeur) / std::string(sous_dossier);
    const char* maison = std::getenv("HOME");
    if (maison != nullptr && fs::path(maison).is_absolute())
        return fs::path(maison) / std::string(defaut) / std::string(sous_dossier);
    return commun::erreur(std::string("Le dossier de l'utilisateur est introuvable : ni ") + variable + " ni HOME.");
}

// The tool by its name on PATH (the desktop's own copy), or none.
std::optional<fs::path> outil(std::string_view nom) {
    const char* chemins = std::getenv("PATH");
    // An unset PATH gets these three folders; a PATH that is set but empty leaves nothing to
    // search, and the answer is none.
    std::string_view reste = chemins != nullptr ? chemins : "/usr/local/bin:/usr/bin:/bin";
    while (!reste.empty()) {
        const auto deux_points = reste.find(':');
        const std::string_view dossier = reste.substr(0, deux_points);
        // The last item has no colon after it, and the rest must become empty there: npos + 1 is
        // 0, which would start the same item again without end.
        reste = deux_points == std::string_view::npos ? std::string_view{} : reste.substr(deux_points + 1);
        // An empty or relative item would be looked up from the current folder. With
        // PATH=/usr/bin::bin only /usr/bin is tried.
        if (dossier.empty() || dossier.front() != '/') continue;
        fs::path candidat = fs::path(dossier) / std::string(nom);
        if (::access(candidat.c_str(), X_OK) == 0) return candidat;
    }
    return std::nullopt;
}

// Holds the caller for up to DELAI_OUTIL per tool. A missing or slow tool is named in the error; a
// failed start passes on the launcher's own text.
commun::Resultat<void> executer_outil(std::string_view nom, const std::vector<std::string>& arguments) {
    const auto chemin = outil(nom);
    if (!chemin) return commun::erreur(std::string(nom) + " est introuvable.");
    auto enfant = plateforme::processus::lancer(*chemin, arguments);
    if (!enfant) return commun::erreur(enfant.erreur());
    if (!enfant->attendre_fin(DELAI_OUTIL)) return commun::erreur(std::string(nom) + " ne répond pas.");
    return {};
}

commun::Resultat<void> ecrire_si_change(const fs::path& dossier, const std::string& texte) {
    std::error_code e;
    fs::create_directories(dossier, e);
    if (e) return commun::erreur(e.message());
    const fs::path cible = dossier / std::string(NOM_ENTREE);
    const auto lu = coffre::fichier_local::lire_fichier_stocke(cible, TAILLE_ENTREE_MAX);
    // Only a complete read of the very same bytes spares the write; any other reading state, an
    // absent file included, leads to one.
    if (lu.etat == coffre::fichier_local::EtatLecture::Lu && lu.octets == texte) return {};
    return coffre::fichier_local::ecrire_fichier_atomique(cible, texte);
}

}  // namespace

std::optional<fs::path> programme_courant() {
    std::error_code e;
    auto chemin = fs::read_symlink("/proc/self/exe", e);
    if (e) return std::nullopt;
    return chemin;
}

commun::Resultat<fs::path> dossier_applications() { return dossier_xdg("XDG_DATA_HOME", ".local/share", "applications"); }

commun::Resultat<fs::path> dossier_demarrage_session() { return dossier_xdg("XDG_CONFIG_HOME", ".config", "autostart"); }

std::optional<std::string> programme_exec(const fs::path& programme) {
    const std::string chemin = programme.string();
    // A newline in the path would end the Exec line and begin another key, and desktop entries are
    // UTF-8 text, so such paths are refused, as is an empty one.
    if (chemin.empty() || commun::texte::contient_controle(chemin) || !commun::texte::utf8_valide(chemin))
        return std::nullopt;
    // '%' stands for itself only doubled. A path without reserved characters is written as it
    // is: the simpler readers of Exec keys (xdg-open's own, on a desktop it does not know) take
    // no quotes.
    if (chemin.find_first_of(" \t\"'\\><~|&;$*?#()`=") == std::string::npos) {
        std::string exec;
        // /opt/50%/q becomes /opt/50%%/q; a single % would be read as the start of a field code
        // such as %u.
        for (char c : chemin) exec += c == '%' ? std::string("%%") : std::string(1, c);
        return exec;
    }
    // Inside double quotes the Exec key escapes these four with a backslash; the entry's own
    // string escapes then double each backslash.
    std::string exec = "\"";
    // Characters are written in their final form, with both levels of escaping applied: $ becomes
    // two backslashes and $, and one backslash becomes four. The reader undoes the string escapes
    // first, then the quoting, and gets the path back.
    for (char c : chemin) {
        if (c == '\\') {
            exec += "\\\\\\\\";
            continue;
        }
        if (c == '"' || c == '`' || c == '$') exec += "\\\\";
        if (c == '%') exec += '%';
        exec += c;
    }
    return exec + "\"";
}

std::optional<std::string> entree_application(const fs::path& programme) {
    const auto exec = programme_exec(programme);
    if (!exec) return std::nullopt;
    std::string types;
    // Each item ends with a semicolon, the last one too, as the list form of desktop entries
    // wants: x-scheme-handler/quorlin;x-scheme-handler/tel; and so on.
    for (std::string_view schema : SCHEMAS) types += "x-scheme-handler/" + std::string(schema) + ";";
    // The %u is added after the path has been escaped, so its % stays single and the desktop puts
    // the link in its place.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quorlin Ruziz\n"
           "Comment=Téléphone du cabinet\n"
           "Exec=" + *exec + " %u\n"
           "Icon=call-start\n"
           "Terminal=false\n"
           "Categories=Network;Telephony;\n"
           "MimeType=" + types + "\n";
}

std::optional<std::string> entree_demarrage_session(const fs::path& programme) {
    const auto exec = programme_exec(programme);
    if (!exec) return std::nullopt;
    // No link is taken here, hence no %u and no MimeType. The last key is the one
    // lancement_session_actif searches for with the value false, so a freshly written entry counts
    // as on.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quorlin Ruziz\n"
           "Exec=" + *exec + " --minimise\n"
           "Icon=call-start\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

// The order matters: both tools work from the entry file, so it is in place before they run. They
// run even when the file was already up to date, which restores the cache and the default if
// something else changed them.
commun::Resultat<void> installer_gestionnaire_liens(const fs::path& programme) {
    const auto texte = entree_application(programme);
    if (!texte) return commun::erreur("Le chemin du programme ne s'écrit pas dans une entrée de bureau.");
    auto dossier = dossier_applications();
    if (!dossier) return commun::erreur(dossier.erreur());
    if (auto ecrit = ecrire_si_change(*dossier, *texte); !ecrit) return ecrit;
    if (auto cache = executer_outil("update-desktop-database", {dossier->string()}); !cache) return cache;
    return executer_outil("xdg-mime", {"default", std::string(NOM_ENTREE), "x-scheme-handler/" + std::string(SCHEMA_PROGRAMME)});
}

// False means there is no entry; none also covers an entry that is there but could not be read.
// The newline in front of each key ties the search to the start of a line, so a line such as
// #Hidden=true does not count.
std::optional<bool> lancement_session_actif() {
    auto dossier = dossier_demarrage_session();
    if (!dossier) return std::nullopt;
    const auto lu = coffre::fichier_local::lire_fichier_stocke(*dossier / std::string(NOM_ENTREE), TAILLE_ENTREE_MAX);
    if (lu.etat == coffre::fichier_local::EtatLecture::Absent) return false;
    if (lu.etat != coffre::fichier_local::EtatLecture::Lu) return std::nullopt;
    // A desktop's own settings switch an entry off with one of these two keys.
    return lu.octets.find("\nHidden=true") == std::string::npos &&
           lu.octets.find("\nX-GNOME-Autostart-enabled=false") == std::string::npos;
}

commun::Resultat<void> activer_lancement_session(const fs::path& programme) {
    const auto texte = entree_demarrage_session(programme);
    if (!texte) return commun::erreur("Le chemin du programme ne s'écrit pas dans une entrée de bureau.");
    auto dossier = dossier_demarrage_session();
    if (!dossier) return commun::erreur(dossier.erreur());
    // An entry switched off through a desktop's settings differs from this text, so it is replaced
    // and the launch is on again.
    return ecrire_si_change(*dossier, *texte);
}

commun::Resultat<void> desactiver_lancement_session() {
    auto dossier = dossier_demarrage_session();
    if (!dossier) return commun::erreur(dossier.erreur());
    // An entry that is already gone is the wanted result, so ENOENT counts as success and the call
    // can be repeated.
    if (::unlink((*dossier / std::string(NOM_ENTREE)).c_str()) != 0 && errno != ENOENT)
        return commun::erreur(std::string(std::strerror(errno)));
    return {};
}

}  // namespace quorlin::cadre::entrees_bureau
