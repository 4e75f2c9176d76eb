#include "moteur/orphelins.hpp"

#include "coffre/fichier_local.hpp"
#include "commun/fichier.hpp"
#include "commun/texte.hpp"
#include "moteur/protocole.hpp"
#include "plateforme/processus.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace quorlin::moteur::orphelins {

namespace {

using namespace std::chrono_literals;

bool nomme_baresip(std::string texte) {
    std::transform(texte.begin(), texte.end(), texte.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return texte.find("baresip") != std::string::npos;
}

// The engine's parent is another run of this very program, still there for this user: the
// engine is that run's, with its calls, not an orphan. An engine whose program ended has been
// handed to another parent; our own engine (at exit) is ours to stop.
bool programme_toujours_la(const plateforme::processus::InfoProcessus& moteur) {
    if (moteur.parent <= 1 || moteur.parent == ::getpid()) return false;
    const auto parent = plateforme::processus::lire_processus(moteur.parent);
    if (!parent || parent->zombie || parent->proprietaire != ::geteuid() || parent->executable.empty()) return false;
    const auto nous = plateforme::processus::lire_processus(::getpid());
    return nous && parent->executable == nous->executable;
}

bool est_moteur_orphelin(pid_t pid) {
    if (pid <= 0 || pid == ::getpid()) return false;
    const auto info = plateforme::processus::lire_processus(pid);
    // A zombie has already ended: only its parent's reaping is left.
    if (!info || info->zombie || info->proprietaire != ::geteuid()) return false;
    return (nomme_baresip(info->nom) || nomme_baresip(info->executable)) && !programme_toujours_la(*info);
}

// The id "baresip.pid" holds. A process number is a few digits: anything else in its place (a
// pipe, a huge file) names no engine, and is neither waited on nor read.
std::optional<pid_t> lire_pid_moteur(const std::filesystem::path& dossier_moteur) {
    constexpr std::size_t TAILLE_MAX_PID = 64;
    const auto lu = commun::fichier::lire_fichier_stocke(dossier_moteur / FICHIER_PID, TAILLE_MAX_PID);
    if (lu.etat != commun::fichier::EtatLecture::Lu) return std::nullopt;
    const auto numero = protocole::lire_decimal_u32(commun::texte::rogner(lu.octets));
    if (!numero || *numero > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
    return static_cast<pid_t>(*numero);
}

// Looks again until nothing is found or `duree` has passed since `debut`.
bool attendre_disparition(const std::filesystem::path& dossier, std::chrono::steady_clock::time_point debut,
                          std::chrono::milliseconds duree) {
    while (std::chrono::steady_clock::now() - debut < duree) {
        if (trouver_moteurs_orphelins(dossier).empty()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return trouver_moteurs_orphelins(dossier).empty();
}

}  // namespace

void ecrire_pid_moteur(const std::filesystem::path& dossier_moteur, pid_t pid) {
    (void)coffre::fichier_local::ecrire_fichier_atomique(dossier_moteur / FICHIER_PID, std::to_string(pid));
}

std::vector<pid_t> trouver_moteurs_orphelins(const std::filesystem::path& dossier_moteur) {
    const auto pid = lire_pid_moteur(dossier_moteur);
    if (!pid || !est_moteur_orphelin(*pid)) return {};
    return {*pid};
}

bool groupe_moteur_actif(const std::filesystem::path& dossier_moteur) {
    const auto groupe = lire_pid_moteur(dossier_moteur);
    if (!groupe || *groupe <= 1) return false;
    std::error_code erreur;
    for (const auto& entree : std::filesystem::directory_iterator("/proc", erreur)) {
        const auto nom = entree.path().filename().string();
        const auto numero = protocole::lire_decimal_u32(nom);
        if (!numero || static_cast<pid_t>(*numero) == ::getpid()) continue;
        const auto info = plateforme::processus::lire_processus(static_cast<pid_t>(*numero));
        if (info && info->groupe == *groupe && !info->zombie && info->proprietaire == ::geteuid()) return true;
    }
    return false;
}

void tuer_moteur_orphelin(pid_t pid) { plateforme::processus::tuer_groupe(pid); }

std::size_t arreter_moteurs_orphelins(const std::filesystem::path& dossier_moteur,
                                      std::uint64_t secondes_en_plus) {
    const auto trouves = trouver_moteurs_orphelins(dossier_moteur);
    if (trouves.empty()) return 0;
    for (pid_t pid : trouves) tuer_moteur_orphelin(pid);
    const auto premiere_attente =
        std::chrono::seconds(std::min<std::uint64_t>(secondes_en_plus, 86'400)) + 500ms;
    if (!attendre_disparition(dossier_moteur, std::chrono::steady_clock::now(), premiere_attente)) {
        for (pid_t pid : trouver_moteurs_orphelins(dossier_moteur)) tuer_moteur_orphelin(pid);
        attendre_disparition(dossier_moteur, std::chrono::steady_clock::now(), 1s);
    }
    std::error_code ignore;
    std::filesystem::remove(dossier_moteur / FICHIER_PID, ignore);
    return trouves.size();
}

}  // namespace quorlin::moteur::orphelins
