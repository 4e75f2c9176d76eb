#pragma once
// Helpers of the end-to-end library's tests: byte strings from literals, and Node's crypto as an
// independent implementation run in a child process.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "chiffrement_perso/erreurs.hpp"
#include "mls/octets.hpp"

extern char** environ;

namespace quorlin::perso {
using mls::Octets;
}

namespace quorlin::perso::erreurs {
// Failures show as their sentence in test reports.
inline void PrintTo(const ErreurPerso& erreur, std::ostream* sortie) {
    *sortie << formater_erreur_perso(erreur);
}
}  // namespace quorlin::perso::erreurs

namespace quorlin::perso::essais {

inline Octets octets(std::string_view texte) { return Octets(texte.begin(), texte.end()); }
inline Octets hex(std::string_view texte) { return mls::octets::depuis_hex(texte).valeur(); }

// Runs `node -e script -- args…` (the script finds them in process.argv.slice(1)) and answers its standard output without the final line end.
inline std::string node(const std::string& script, const std::vector<std::string>& arguments) {
    std::vector<std::string> ligne{"node", "-e", script, "--"};
    ligne.insert(ligne.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : ligne) argv.push_back(a.data());
    argv.push_back(nullptr);
    int tube[2];
    if (pipe2(tube, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, tube[1], 1);
    pid_t pid;
    const int code = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(tube[1]);
    if (code != 0) {
        close(tube[0]);
        throw std::runtime_error("node introuvable");
    }
    std::string sortie;
    char tampon[4096];
    for (ssize_t n; (n = read(tube[0], tampon, sizeof tampon)) > 0;) sortie.append(tampon, n);
    close(tube[0]);
    int etat = 0;
    waitpid(pid, &etat, 0);
    if (!WIFEXITED(etat) || WEXITSTATUS(etat) != 0) throw std::runtime_error("node a échoué");
    while (!sortie.empty() && sortie.back() == '\n') sortie.pop_back();
    return sortie;
}

}  // namespace quorlin::perso::essais
