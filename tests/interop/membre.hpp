#pragma once
// One group member driven from a test, by one of the two implementations: ours through the
// mls-outil program, or ts-mls through the Node driver beside this file. Both take the same
// verbs, keep their state in a folder of their own and exchange files of TLS-encoded bytes.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

extern char** environ;

namespace quorlin::interop {

enum class Implementation { nous, ts_mls };

inline const char* nom(Implementation i) { return i == Implementation::nous ? "nous" : "ts-mls"; }
// How test names show it.
inline void PrintTo(Implementation i, std::ostream* flux) { *flux << nom(i); }

inline std::string lire_fichier(const std::filesystem::path& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void ecrire_fichier(const std::filesystem::path& chemin, const std::string& contenu) {
    std::ofstream(chemin, std::ios::binary) << contenu;
}

struct Issue {
    int code = -1;  // exit status; -1 when the program could not run or was killed
    std::string sortie;
    std::string erreur;
};

// Runs a program (looked up in PATH) with its standard output and error kept in files of
// `dossier_journal`, and waits for it.
inline Issue executer(const std::vector<std::string>& arguments,
                      const std::filesystem::path& dossier_journal) {
    const auto chemin_sortie = dossier_journal / "sortie.txt";
    const auto chemin_erreur = dossier_journal / "erreur.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, chemin_sortie.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, chemin_erreur.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args(arguments);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Issue issue;
    pid_t pid;
    const int lance = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (lance != 0) return issue;
    int statut = 0;
    if (waitpid(pid, &statut, 0) == pid && WIFEXITED(statut)) issue.code = WEXITSTATUS(statut);
    issue.sortie = lire_fichier(chemin_sortie);
    issue.erreur = lire_fichier(chemin_erreur);
    return issue;
}

inline std::filesystem::path outil() {
    return std::filesystem::path(QR_BINAIRES) / "programmes" / "mls-outil";
}

inline std::filesystem::path pilote_ts_mls() {
    return std::filesystem::path(QR_SOURCES) / "tests" / "interop" / "pilote-ts-mls.mjs";
}

inline bool ts_mls_installe() {
    return std::filesystem::exists(std::filesystem::path(QR_SOURCES) / "tests" / "interop" /
                                   "node_modules" / "ts-mls" / "package.json");
}

class Membre {
public:
    // `racine`: the test's folder; the member keeps its state in racine/<nom>.
    Membre(Implementation implementation, std::string nom, const std::filesystem::path& racine)
        : implementation_(implementation), nom_(std::move(nom)), dossier_(racine / nom_),
          journal_(racine / (nom_ + ".journal")) {
        std::filesystem::create_directories(journal_);
    }

    Issue lancer(const std::string& verbe, const std::vector<std::string>& arguments = {}) const {
        std::vector<std::string> ligne;
        if (implementation_ == Implementation::nous) {
            ligne = {outil().string()};
        } else {
            ligne = {"node", pilote_ts_mls().string()};
        }
        ligne.push_back(dossier_.string());
        ligne.push_back(verbe);
        ligne.insert(ligne.end(), arguments.begin(), arguments.end());
        return executer(ligne, journal_);
    }

    Implementation implementation() const { return implementation_; }
    const std::string& nom() const { return nom_; }
    const std::filesystem::path& dossier() const { return dossier_; }

private:
    Implementation implementation_;
    std::string nom_;
    std::filesystem::path dossier_;
    std::filesystem::path journal_;
};

}  // namespace quorlin::interop
