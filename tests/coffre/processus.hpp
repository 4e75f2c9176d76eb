#pragma once
// Starting another program from a test and waiting for it: the test binary itself (to read the
// vault from a second process) or node (an independent implementation of the file format).

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace quorlin::coffre::essai {

// Runs `arguments` (the first is the program, looked up in PATH) with the test's environment
// plus `ajouts` ("NAME=value", which take precedence); answers the exit code, -1 when it could not run
// or was killed.
inline int executer(const std::vector<std::string>& arguments, const std::vector<std::string>& ajouts = {}) {
    std::vector<std::string> environnement(ajouts);
    for (char** e = environ; *e; ++e) environnement.emplace_back(*e);
    auto pointeurs = [](std::vector<std::string>& textes) {
        std::vector<char*> p;
        for (auto& t : textes) p.push_back(t.data());
        p.push_back(nullptr);
        return p;
    };
    std::vector<std::string> args(arguments);
    auto argv = pointeurs(args);
    auto envp = pointeurs(environnement);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int statut = 0;
    if (waitpid(pid, &statut, 0) != pid || !WIFEXITED(statut)) return -1;
    return WEXITSTATUS(statut);
}

inline std::string lire_fichier(const std::string& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace quorlin::coffre::essai
