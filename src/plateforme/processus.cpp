#include "plateforme/processus.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace quorlin::plateforme::processus {

namespace {

std::string texte_systeme(int code) { return std::strerror(code); }

// Files under /proc vanish with their process, and a read then fails with ESRCH: read them with
// plain system calls so that such a process simply reads as empty (the stream buffers throw there).
std::string lire_petit_fichier(const std::string& chemin) {
    const int fd = ::open(chemin.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string texte;
    char tampon[4096];
    for (;;) {
        const ssize_t n = ::read(fd, tampon, sizeof tampon);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        texte.append(tampon, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return texte;
}

template <class N>
std::optional<N> lire_nombre(std::string_view texte, int base = 10) {
    N valeur{};
    const auto [fin, code] = std::from_chars(texte.data(), texte.data() + texte.size(), valeur, base);
    if (code != std::errc{} || fin != texte.data() + texte.size()) return std::nullopt;
    return valeur;
}

// The process ids listed in /proc.
std::vector<pid_t> processus_presents() {
    std::vector<pid_t> pids;
    DIR* dossier = ::opendir("/proc");
    if (dossier == nullptr) return pids;
    while (const dirent* entree = ::readdir(dossier))
        if (auto pid = lire_nombre<pid_t>(entree->d_name)) pids.push_back(*pid);
    ::closedir(dossier);
    return pids;
}

// The inodes of the sockets that `pid` holds open.
std::set<unsigned long> sockets_de(pid_t pid) {
    std::set<unsigned long> inodes;
    const std::string dossier_fd = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dossier = ::opendir(dossier_fd.c_str());
    if (dossier == nullptr) return inodes;
    constexpr std::string_view PREFIXE = "socket:[";
    while (const dirent* entree = ::readdir(dossier)) {
        char cible[64];
        const std::string lien = dossier_fd + "/" + entree->d_name;
        const ssize_t taille = ::readlink(lien.c_str(), cible, sizeof cible);
        if (taille <= 0) continue;
        const std::string_view texte(cible, static_cast<std::size_t>(taille));
        if (!texte.starts_with(PREFIXE) || !texte.ends_with(']')) continue;
        if (auto inode = lire_nombre<unsigned long>(
                texte.substr(PREFIXE.size(), texte.size() - PREFIXE.size() - 1)))
            inodes.insert(*inode);
    }
    ::closedir(dossier);
    return inodes;
}

struct Extremite {
    std::uint32_t adresse = 0;   // as stored in sin_addr.s_addr
    std::uint16_t port = 0;      // host order
    bool operator==(const Extremite&) const = default;
};

// "0100007F:1F90", as /proc/net/tcp prints an IPv4 end: the raw address word, then the port.
std::optional<Extremite> lire_extremite(std::string_view texte) {
    const auto deux_points = texte.find(':');
    if (deux_points == std::string_view::npos) return std::nullopt;
    auto adresse = lire_nombre<std::uint32_t>(texte.substr(0, deux_points), 16);
    auto port = lire_nombre<std::uint16_t>(texte.substr(deux_points + 1), 16);
    if (!adresse || !port) return std::nullopt;
    return Extremite{*adresse, *port};
}

struct LigneTcp {
    Extremite locale;
    Extremite distante;
    unsigned etat = 0;
    unsigned long inode = 0;
};

std::vector<LigneTcp> lire_table_tcp() {
    std::vector<LigneTcp> lignes;
    std::istringstream table(lire_petit_fichier("/proc/net/tcp"));
    std::string ligne;
    std::getline(table, ligne);   // header
    while (std::getline(table, ligne)) {
        std::istringstream champs(ligne);
        std::string rang, locale, distante, etat, files, minuterie, reemissions, uid, delai, inode;
        if (!(champs >> rang >> locale >> distante >> etat >> files >> minuterie >> reemissions >>
              uid >> delai >> inode))
            continue;
        auto l = lire_extremite(locale);
        auto d = lire_extremite(distante);
        auto e = lire_nombre<unsigned>(etat, 16);
        auto i = lire_nombre<unsigned long>(inode);
        if (l && d && e && i) lignes.push_back({*l, *d, *e, *i});
    }
    return lignes;
}

std::optional<Extremite> extremite(int descripteur, bool distante) {
    sockaddr_in adresse{};
    socklen_t taille = sizeof adresse;
    const int code = distante
                         ? ::getpeername(descripteur, reinterpret_cast<sockaddr*>(&adresse), &taille)
                         : ::getsockname(descripteur, reinterpret_cast<sockaddr*>(&adresse), &taille);
    if (code != 0 || adresse.sin_family != AF_INET) return std::nullopt;
    return Extremite{adresse.sin_addr.s_addr, ntohs(adresse.sin_port)};
}

// Of the processes holding any of `cherches`, whether one lies outside those `admis` accepts
// (`etranger`) and which of `cherches` the accepted ones hold. A child of an accepted process
// also holds them between its fork and its exec (the descriptors are close-on-exec): that one
// leaves the answer open (`incertain`) rather than wrong.
struct Detention {
    std::set<unsigned long> admises;
    bool etranger = false;
    bool incertain = false;
};

Detention detention(const std::set<unsigned long>& cherches, const std::function<bool(pid_t)>& admis) {
    Detention resultat;
    for (pid_t pid : processus_presents()) {
        const auto sockets = sockets_de(pid);
        bool detient = false;
        for (auto inode : cherches) detient = detient || sockets.contains(inode);
        if (!detient) continue;
        if (!admis(pid)) {
            const auto info = lire_processus(pid);
            (info && admis(info->parent) ? resultat.incertain : resultat.etranger) = true;
            continue;
        }
        for (auto inode : cherches)
            if (sockets.contains(inode)) resultat.admises.insert(inode);
    }
    return resultat;
}

constexpr unsigned TCP_ETABLIE = 0x01;
constexpr unsigned TCP_ECOUTE = 0x0A;

}  // namespace

Enfant::Enfant(Enfant&& autre) noexcept
    : pid_(std::exchange(autre.pid_, 0)), recolte_(std::exchange(autre.recolte_, false)) {}

Enfant& Enfant::operator=(Enfant&& autre) noexcept {
    if (this != &autre) {
        liberer();
        pid_ = std::exchange(autre.pid_, 0);
        recolte_ = std::exchange(autre.recolte_, false);
    }
    return *this;
}

Enfant::~Enfant() { liberer(); }

void Enfant::liberer() {
    if (pid_ <= 0) return;
    if (!recolte_) {
        tuer_groupe(pid_);
        int statut = 0;
        while (::waitpid(pid_, &statut, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = 0;
    recolte_ = false;
}

Enfant::Etat Enfant::etat() {
    if (pid_ <= 0) return Etat::Illisible;
    if (recolte_) return Etat::Termine;
    siginfo_t info{};
    // Look without reaping first: while the ended leader is a zombie its group id cannot be
    // reused, so its leftover group members can still be killed safely.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return Etat::Illisible;
    if (info.si_pid == 0) return Etat::EnCours;
    ::kill(-pid_, SIGKILL);
    int statut = 0;
    ::waitpid(pid_, &statut, 0);
    recolte_ = true;
    return Etat::Termine;
}

void Enfant::tuer() {
    if (pid_ > 0 && !recolte_) tuer_groupe(pid_);
}

bool Enfant::attendre_fin(std::chrono::milliseconds duree, std::chrono::milliseconds pas) {
    const auto echeance = std::chrono::steady_clock::now() + duree;
    for (;;) {
        if (etat() != Etat::EnCours) return true;
        if (std::chrono::steady_clock::now() >= echeance) return false;
        std::this_thread::sleep_for(pas);
    }
}

commun::Resultat<Enfant> lancer(const std::filesystem::path& programme,
                                const std::vector<std::string>& arguments) {
    std::vector<std::string> textes;
    textes.push_back(programme.string());
    textes.insert(textes.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& t : textes) argv.push_back(t.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributs;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributs);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Sockets and files of ours opened without close-on-exec must not leak into the child.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t vide;
    sigset_t tous;
    sigemptyset(&vide);
    sigfillset(&tous);
    ::posix_spawnattr_setflags(&attributs,
                               POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    ::posix_spawnattr_setpgroup(&attributs, 0);
    ::posix_spawnattr_setsigmask(&attributs, &vide);
    ::posix_spawnattr_setsigdefault(&attributs, &tous);

    pid_t pid = 0;
    const int code = ::posix_spawn(&pid, textes.front().c_str(), &actions, &attributs, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributs);
    if (code != 0) return commun::erreur(texte_systeme(code));
    return Enfant(pid);
}

void tuer_groupe(pid_t pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

std::optional<InfoProcessus> lire_processus(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string dossier = "/proc/" + std::to_string(pid);
    struct stat etat {};
    if (::stat(dossier.c_str(), &etat) != 0) return std::nullopt;
    // "pid (comm) S ppid pgrp …": the name may hold spaces and parentheses, so read after the last ')'.
    const std::string stat_texte = lire_petit_fichier(dossier + "/stat");
    const auto parenthese = stat_texte.rfind(')');
    if (parenthese == std::string::npos) return std::nullopt;
    std::istringstream suite(stat_texte.substr(parenthese + 1));
    char lettre = 0;
    pid_t parent = 0;
    pid_t groupe = 0;
    if (!(suite >> lettre >> parent >> groupe)) return std::nullopt;

    InfoProcessus info;
    info.nom = lire_petit_fichier(dossier + "/comm");
    if (!info.nom.empty() && info.nom.back() == '\n') info.nom.pop_back();
    char cible[4096];
    const ssize_t taille = ::readlink((dossier + "/exe").c_str(), cible, sizeof cible);
    if (taille > 0) info.executable.assign(cible, static_cast<std::size_t>(taille));
    info.proprietaire = etat.st_uid;
    info.groupe = groupe;
    info.parent = parent;
    info.zombie = lettre == 'Z' || lettre == 'X' || lettre == 'x';
    return info;
}

namespace {

// The far end of `descripteur` held only by processes `admis` accepts (see pair_dans_groupe).
bool pair_tenu_par(int descripteur, const std::function<bool(pid_t)>& admis) {
    const auto locale = extremite(descripteur, false);
    const auto distante = extremite(descripteur, true);
    if (!locale || !distante) return false;
    // An accepted socket shows its inode in the table a moment before the accepting process's
    // descriptor for it appears: held by nobody yet, look again shortly.
    for (int essai = 0; essai < 50; ++essai) {
        if (essai > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto table = lire_table_tcp();
        std::set<unsigned long> cherches;
        for (const auto& ligne : table)
            if (ligne.etat == TCP_ETABLIE && ligne.locale == *distante && ligne.distante == *locale)
                cherches.insert(ligne.inode);
        // Inode 0: still in the accept queue, owned by no process yet; whoever holds the
        // listeners on that port will accept it.
        if (cherches.empty() || cherches.contains(0)) {
            cherches.clear();
            for (const auto& ligne : table)
                if (ligne.etat == TCP_ECOUTE && ligne.locale.port == distante->port &&
                    (ligne.locale.adresse == distante->adresse || ligne.locale.adresse == INADDR_ANY))
                    cherches.insert(ligne.inode);
            if (cherches.empty()) return false;
        }
        const auto detenues = detention(cherches, admis);
        if (detenues.etranger) return false;
        if (!detenues.incertain && detenues.admises.size() == cherches.size()) return true;
    }
    return false;
}

}  // namespace

bool pair_dans_groupe(int descripteur, pid_t groupe) {
    if (groupe <= 0) return false;
    return pair_tenu_par(descripteur, [groupe](pid_t pid) {
        if (pid == groupe) return true;
        const auto info = lire_processus(pid);
        return info && info->groupe == groupe;
    });
}

bool pair_du_processus(int descripteur, pid_t pid) {
    if (pid <= 0) return false;
    return pair_tenu_par(descripteur, [pid](pid_t detenteur) { return detenteur == pid; });
}

bool pair_ouvert_par(int descripteur, pid_t pid) {
    if (pid <= 0) return false;
    const auto locale = extremite(descripteur, false);
    const auto distante = extremite(descripteur, true);
    if (!locale || !distante) return false;
    for (const auto& ligne : lire_table_tcp())
        if (ligne.etat == TCP_ETABLIE && ligne.locale == *distante && ligne.distante == *locale)
            return ligne.inode != 0 && sockets_de(pid).contains(ligne.inode);
    return false;
}

}  // namespace quorlin::plateforme::processus
