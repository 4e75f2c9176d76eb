/*
 * Starts a fake server as a child process and drives it through two pipes, one JSON document per
 * line each way. The constructor waits for the child's first line, which gives its port and
 * certificate file; after that, each command writes a line and reads one answer. Closing the
 * child's input is the signal to end, sent by the destructor.
 */
#include "faux/standard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace quorlin::faux {

namespace {

// Returns the line without its newline. At end of file it returns what was read, possibly nothing,
// which the callers' JSON parsing then rejects.
std::string lire_ligne(FILE* f) {
    std::string ligne;
    for (int c; (c = std::fgetc(f)) != EOF && c != '\n';) ligne += static_cast<char>(c);
    return ligne;
}

}  // namespace

Standard::Standard() : Standard(QR_STANDARD_FAUX) {}

Standard::Standard(const std::string& chemin) {
    int vers_faux[2], depuis_faux[2];
    // O_CLOEXEC keeps the child from inheriting the pipes' original descriptors; dup2 clears the
    // flag on its copies 0 and 1. Otherwise the child would hold the writing end of its own input
    // and never see it close.
    if (pipe2(vers_faux, O_CLOEXEC) != 0 || pipe2(depuis_faux, O_CLOEXEC) != 0)
        throw std::runtime_error("standard factice : tubes");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, vers_faux[0], 0);
    posix_spawn_file_actions_adddup2(&actions, depuis_faux[1], 1);
    std::string programme = chemin;
    char* arguments[] = {programme.data(), nullptr};
    const int lance = posix_spawn(&pid_, programme.c_str(), &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    // Our copies of the child's ends must go: while we held the writing end, a child that died
    // would never show as end of file.
    close(vers_faux[0]);
    close(depuis_faux[1]);
    if (lance != 0) throw std::runtime_error("standard factice : lancement");
    entree_ = fdopen(vers_faux[1], "w");
    sortie_ = fdopen(depuis_faux[0], "r");
    const auto annonce = Json::parse(lire_ligne(sortie_), nullptr, false);
    if (annonce.is_discarded() || !annonce.contains("port")) throw std::runtime_error("standard factice : annonce");
    port_ = annonce.at("port").get<int>();
    ac_ = annonce.at("ac").get<std::string>();
}

Standard::~Standard() {
    // Its end of stdin closed, the fake stops its server and ends.
    if (entree_) std::fclose(entree_);
    int statut = 0;
    if (pid_ > 0 && waitpid(pid_, &statut, 0) < 0) kill(pid_, SIGKILL);
    if (sortie_) std::fclose(sortie_);
}

std::string Standard::origine() const { return "https://127.0.0.1:" + std::to_string(port_); }

// Answers carry no identifier, so calls must not overlap: each reads the next line as its own.
// dump() escapes newlines inside strings, which keeps a command on one line.
Standard::Json Standard::commander(const Json& commande) {
    const std::string ligne = commande.dump() + "\n";
    std::fwrite(ligne.data(), 1, ligne.size(), entree_);
    // Without the flush, the command could stay in our buffer while we wait for its answer for
    // ever.
    std::fflush(entree_);
    auto reponse = Json::parse(lire_ligne(sortie_), nullptr, false);
    if (reponse.is_discarded()) throw std::runtime_error("standard factice : réponse illisible");
    if (reponse.is_object() && reponse.contains("erreur")) throw std::runtime_error(reponse.at("erreur").dump());
    return reponse;
}

void Standard::ajouter_compte(const std::string& utilisateur, const std::string& mot_de_passe, Json lignes) {
    commander({{"commande", "compte"}, {"utilisateur", utilisateur}, {"motDePasse", mot_de_passe}, {"lignes", lignes}});
}

// Taken by value to add the command's name, which replaces any "commande" already in it.
void Standard::incident(Json incident) {
    incident["commande"] = "incident";
    commander(incident);
}

Standard::Json Standard::requetes() { return commander({{"commande", "requetes"}}); }

}  // namespace quorlin::faux
