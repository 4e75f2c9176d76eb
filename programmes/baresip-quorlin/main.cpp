// baresip-quorlin: the engine stand-in. Run as the core runs its engine ("-f <engine folder>"),
// it reads the folder the core wrote, writes a configuration for Debian's baresip 1.0.0 into a
// private sub-folder, runs that baresip as its child (same process group, killed if we die),
// listens on the core's control port (127.0.0.1 only, one connection, from the program that
// started it) and translates both ways (relais.hpp).
// It listens before anything else is done and takes the core's connection while its baresip
// starts: the core's few seconds of attempts hold on a loaded machine, and the core's commands
// wait in the connection until baresip is ready to take them.
// It ends when its baresip ends, and its baresip ends when it does. When the program that started
// it ends without a word (killed, crashed), it sees it at once and stops its baresip the way
// "quit" does: the accounts un-registered and the calls hung up, so that no call rings where no
// program is. Its own end without a word is met the same way, inside baresip (garde_parent.c).

#include "configuration_relais.hpp"
#include "liaison_moteur.hpp"
#include "relais.hpp"

#include "commun/fichier.hpp"
#include "moteur/protocole.hpp"
#include "plateforme/processus.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace quorlin;
using std::chrono::steady_clock;

constexpr const char* BARESIP = "/usr/bin/baresip";
constexpr const char* MODULES = "/usr/lib/baresip/modules";
constexpr std::string_view DOSSIER_PRIVE = "baresip-1.0.0";
constexpr std::size_t TAILLE_MAX_CONFIG = 1 << 20;
// Events kept while no core is connected (a core that never connects must not fill memory).
constexpr std::size_t EVENEMENTS_MAX_SANS_COEUR = 10000;

[[noreturn]] void echouer(const std::string& texte) {
    std::fprintf(stderr, "baresip-quorlin : %s\n", texte.c_str());
    std::exit(1);
}

bool carte_son_presente() {
    std::ifstream cartes("/proc/asound/cards");
    std::string ligne;
    while (std::getline(cartes, ligne)) {
        const auto debut = ligne.find_first_not_of(' ');
        if (debut != std::string::npos && std::isdigit(static_cast<unsigned char>(ligne[debut]))) return true;
    }
    return false;
}

int ecouter(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int un = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &un, sizeof un);
    sockaddr_in adresse{};
    adresse.sin_family = AF_INET;
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    adresse.sin_port = htons(port);
    // A full queue would hold the core's connection behind other programs' until they are refused.
    if (::bind(s, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) != 0 || ::listen(s, SOMAXCONN) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// A socket bound to `adresse`:`port` (0: a port the system picks), or -1. No address reuse: while
// we hold it, nobody else can bind that port, whatever options they set.
int lier(int type, const std::string& adresse, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, adresse.c_str(), &a.sin_addr) != 1) return -1;
    const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    if (s >= 0) ::close(s);
    return -1;
}

std::uint16_t port_local(int s) {
    sockaddr_in adresse{};
    socklen_t taille = sizeof adresse;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&adresse), &taille);
    return ntohs(adresse.sin_port);
}

// baresip's ports are bound here and handed to it as it starts (garde_ports.c): a port chosen
// and let go until baresip binds it, seconds later on a loaded machine, can be taken by another
// program meanwhile, and baresip then runs without its control link or stops at once.
struct PortsTenus {
    static constexpr std::size_t MAX = 4;   // control, SIP over UDP, TCP and TLS
    std::vector<int> sockets;
    std::uint16_t controle = 0;
    std::uint16_t sip = 0;   // 0: none held (the core names its own, or none was free)

    // SIP over UDP and TCP on one port of `adresse`, and TLS (TCP) on the next.
    void tenir_sip(const std::string& adresse) {
        for (int essai = 0; essai < 50 && sip == 0; ++essai) {
            const int udp = lier(SOCK_DGRAM, adresse, 0);
            if (udp < 0) continue;
            const std::uint16_t port = port_local(udp);
            const int tcp = port < 65535 ? lier(SOCK_STREAM, adresse, port) : -1;
            const int tls = tcp >= 0 ? lier(SOCK_STREAM, adresse, static_cast<std::uint16_t>(port + 1)) : -1;
            if (tls >= 0) {
                sockets.insert(sockets.end(), {udp, tcp, tls});
                sip = port;
                break;
            }
            for (int s : {udp, tcp})
                if (s >= 0) ::close(s);
        }
    }

    void fermer() {
        for (int s : sockets) ::close(s);
        sockets.clear();
    }
};

// The local address the machine sends from towards the outside (its default route), the one
// 1.0.0 takes as its own; none without a route. Connecting a datagram socket sends nothing.
std::optional<std::string> adresse_par_defaut() {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::nullopt;
    sockaddr_in dehors{};
    dehors.sin_family = AF_INET;
    dehors.sin_port = htons(53);
    ::inet_pton(AF_INET, "1.1.1.1", &dehors.sin_addr);
    sockaddr_in locale{};
    socklen_t taille = sizeof locale;
    char texte[INET_ADDRSTRLEN] = {};
    const bool trouvee = ::connect(s, reinterpret_cast<sockaddr*>(&dehors), sizeof dehors) == 0 &&
                         ::getsockname(s, reinterpret_cast<sockaddr*>(&locale), &taille) == 0 &&
                         locale.sin_addr.s_addr != htonl(INADDR_ANY) &&
                         ::inet_ntop(AF_INET, &locale.sin_addr, texte, sizeof texte) != nullptr;
    ::close(s);
    if (!trouvee) return std::nullopt;
    return std::string(texte);
}

void reglages_socket(int s) {
    int un = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &un, sizeof un);
    ::setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &un, sizeof un);
}

bool ecrire_tout(int s, std::string_view octets) {
    while (!octets.empty()) {
        const auto n = ::send(s, octets.data(), octets.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        octets.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void ecrire_fichier(const fs::path& chemin, std::string_view texte) {
    const int f = ::open(chemin.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (f < 0) echouer(fmt::format("écriture de {} impossible : {}", chemin.string(), std::strerror(errno)));
    const bool ok = ::write(f, texte.data(), texte.size()) == static_cast<ssize_t>(texte.size());
    ::close(f);
    if (!ok) echouer(fmt::format("écriture de {} impossible", chemin.string()));
}

fs::path dossier_programme() {
    std::error_code e;
    const auto programme = fs::read_symlink("/proc/self/exe", e);
    if (e) echouer("emplacement du programme introuvable");
    return programme.parent_path();
}

// The guard of baresip's control port (garde_controle.c), beside this program. LD_PRELOAD cannot
// name a path with a space or a colon in it.
fs::path chemin_garde() {
    std::error_code e;
    const fs::path garde = dossier_programme() / "baresip-quorlin-garde.so";
    if (!fs::is_regular_file(garde, e)) echouer(fmt::format("{} est absent", garde.string()));
    if (garde.string().find_first_of(" :") != std::string::npos)
        echouer(fmt::format("{} ne peut pas être préchargé (espace ou deux-points dans le chemin)", garde.string()));
    return garde;
}

// Whether the guard is loaded in process `pid`: the engine is never run without it.
bool garde_chargee(pid_t pid, const fs::path& garde) {
    std::ifstream cartes(fmt::format("/proc/{}/maps", pid));
    const std::string fin = fmt::format(" {}", garde.string());
    std::string ligne;
    while (std::getline(cartes, ligne))
        if (ligne.ends_with(fin)) return true;
    return false;
}

// baresip as our child: same process group (a kill of our group takes it too), killed if we die
// before its guard is loaded (the guard then stops it as on "quit"), its standard output (the SIP
// trace) and error on `sortie`, the guard of its control port (`ports.controle`) preloaded, and
// the sockets held for it on descriptors 3 and up. It runs in its private folder, where the core's
// recording folder is linked under a short name, and what it creates (the recordings) is its
// user's alone.
pid_t lancer_baresip(const fs::path& dossier, int sortie, const fs::path& garde, const PortsTenus& ports) {
    const pid_t parent = ::getpid();
    const std::string chemin = dossier.string();
    // The environment is made before the fork: the child only execs.
    std::vector<std::string> variables;
    for (char** v = environ; *v != nullptr; ++v) {
        const std::string_view variable(*v);
        if (!variable.starts_with("LD_PRELOAD=") && !variable.starts_with("QUORLIN_PORT_CONTROLE=") &&
            !variable.starts_with("QUORLIN_SOCKETS_TENUS="))
            variables.emplace_back(variable);
    }
    variables.push_back("LD_PRELOAD=" + garde.string());
    variables.push_back(fmt::format("QUORLIN_PORT_CONTROLE={}", ports.controle));
    const int premier = 3;
    const int nombre = static_cast<int>(ports.sockets.size());
    const int* sources = ports.sockets.data();
    std::string descripteurs;
    for (int i = 0; i < nombre; ++i) descripteurs += fmt::format("{}{}", i == 0 ? "" : ",", premier + i);
    variables.push_back("QUORLIN_SOCKETS_TENUS=" + descripteurs);
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::umask(077);
    if (::chdir(chemin.c_str()) != 0) ::_exit(127);
    const int nul = ::open("/dev/null", O_RDONLY);
    ::dup2(nul, 0);
    ::dup2(sortie, 1);
    ::dup2(sortie, 2);
    // Copied out of the way first: a held socket may sit on a descriptor another one goes to.
    std::array<int, PortsTenus::MAX> copies{};
    for (int i = 0; i < nombre; ++i) copies[static_cast<std::size_t>(i)] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, premier + nombre);
    for (int i = 0; i < nombre; ++i)
        if (copies[static_cast<std::size_t>(i)] < 0 || ::dup2(copies[static_cast<std::size_t>(i)], premier + i) < 0) ::_exit(127);
    ::close_range(static_cast<unsigned>(premier + nombre), ~0U, 0);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    sigset_t vide;
    sigemptyset(&vide);
    ::sigprocmask(SIG_SETMASK, &vide, nullptr);
    const char* argv[] = {"baresip", "-s", "-f", chemin.c_str(), nullptr};
    ::execve(BARESIP, const_cast<char* const*>(argv), envp.data());
    ::_exit(127);
}

// baresip's control port, tried this often while it starts; one that has not opened it within
// the bound is stuck (its start is a fraction of a second on an idle machine, and seconds when
// the machine is loaded).
constexpr std::chrono::milliseconds PAUSE_MOTEUR{50};
constexpr std::chrono::seconds DELAI_MOTEUR{60};
// Once the program that started us is gone: how long baresip has to send its un-registrations
// and have them answered before it is killed (over UDP it lingers a few seconds on its answered
// requests and ends by itself), and how often the parent is looked at when the system gives no
// descriptor to watch it by.
constexpr std::chrono::seconds ARRET_SANS_PROGRAMME{5};
constexpr std::chrono::seconds REGARD_PARENT{1};

class StandIn {
public:
    StandIn(relais::Relais relais, int ecoute, std::uint16_t port_moteur, fs::path garde, int trace, int signaux,
            pid_t baresip, pid_t parent, int veille_parent)
        : relais_(std::move(relais)), ecoute_(ecoute), trace_(trace), signaux_(signaux), veille_parent_(veille_parent),
          port_moteur_(port_moteur), garde_(std::move(garde)), baresip_(baresip), parent_(parent) {}

    int servir() {
        for (;;) {
            std::vector<pollfd> fds = {{signaux_, POLLIN, 0}, {trace_, POLLIN, 0},  {ecoute_, POLLIN, 0},
                                       {moteur_, POLLIN, 0},  {client_, POLLIN, 0}, {veille_parent_, POLLIN, 0}};
            int attente = -1;
            const auto au_plus = [&attente](std::chrono::milliseconds borne) {
                const int ms = static_cast<int>(std::max<std::int64_t>(0, borne.count()));
                attente = attente < 0 ? ms : std::min(attente, ms);
            };
            if (arret_force_)
                au_plus(std::chrono::duration_cast<std::chrono::milliseconds>(*arret_force_ - steady_clock::now()));
            if (!pret_) au_plus(PAUSE_MOTEUR);
            if (veille_parent_ < 0 && !sans_parent_) au_plus(REGARD_PARENT);
            const int n = ::poll(fds.data(), fds.size(), attente);
            if (n < 0 && errno != EINTR) return 1;
            if (arret_force_ && steady_clock::now() >= *arret_force_) {
                ::kill(baresip_, SIGKILL);
                arret_force_.reset();
            }
            if (fds[0].revents) {
                if (auto fin = signaux()) return *fin;
            }
            if (fds[1].revents) lire_trace();
            if (fds[2].revents & POLLIN) accepter();
            if (fds[3].revents) lire_moteur();
            if (client_ >= 0 && fds[4].revents) lire_client();
            if (veille_parent_ >= 0 ? fds[5].revents != 0 : ::getppid() != parent_) parent_parti();
            if (!pret_ && steady_clock::now() >= prochain_essai_) {
                prochain_essai_ = steady_clock::now() + PAUSE_MOTEUR;
                joindre_moteur();
            }
        }
    }

private:
    // One attempt at baresip's control port while it starts; once linked, the core's commands
    // that waited are taken in.
    void joindre_moteur() {
        moteur_ = relais::connecter_moteur(port_moteur_, baresip_);
        if (moteur_ < 0) {
            if (steady_clock::now() < fin_demarrage_) return;
            ::kill(baresip_, SIGKILL);
            echouer("baresip ne répond pas sur son port de contrôle");
        }
        if (!garde_chargee(baresip_, garde_)) {
            ::kill(baresip_, SIGKILL);
            echouer("baresip tourne sans la garde de son port de contrôle");
        }
        pret_ = true;
        traiter_client();
    }

    std::optional<int> signaux() {
        signalfd_siginfo info{};
        while (::read(signaux_, &info, sizeof info) == sizeof info) {
            if (info.ssi_signo == SIGCHLD) {
                int statut = 0;
                if (::waitpid(baresip_, &statut, WNOHANG) == baresip_) {
                    if (!pret_) std::fputs("baresip-quorlin : baresip s'est arrêté au démarrage\n", stderr);
                    if (client_ >= 0) ::close(client_);
                    return pret_ && WIFEXITED(statut) ? WEXITSTATUS(statut) : 1;
                }
            } else {
                // Asked to stop: baresip gets the same request, then a second to go.
                ::kill(baresip_, SIGTERM);
                if (!arret_force_) arret_force_ = steady_clock::now() + std::chrono::seconds(1);
            }
        }
        return std::nullopt;
    }

    // The program that started us ended (its end is the pidfd's readiness, or a new parent). Its
    // accounts must not stay registered here: baresip un-registers them and hangs up as on
    // "quit" (SIGTERM does that), then ends; one that does not is killed past the bound.
    void parent_parti() {
        if (sans_parent_) return;
        sans_parent_ = true;
        if (veille_parent_ >= 0) ::close(veille_parent_);
        veille_parent_ = -1;
        ::kill(baresip_, SIGTERM);
        const auto borne = steady_clock::now() + ARRET_SANS_PROGRAMME;
        if (!arret_force_ || *arret_force_ > borne) arret_force_ = borne;
    }

    void lire_trace() {
        char tampon[16384];
        for (;;) {
            const auto n = ::read(trace_, tampon, sizeof tampon);
            if (n <= 0) return;
            appliquer(relais_.trace(std::string_view(tampon, static_cast<std::size_t>(n))));
        }
    }

    void accepter() {
        const int s = ::accept4(ecoute_, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0) return;
        // The core that started us, and it alone: any local program can reach the port, and
        // the calls and accounts are the core's. One connection at a time: a second is closed
        // at once and the first keeps the link.
        if (client_ouvert() || ::getppid() != parent_ || !plateforme::processus::pair_ouvert_par(s, parent_)) {
            ::close(s);
            std::fputs("baresip-quorlin : connexion refusée au port de contrôle\n", stderr);
            return;
        }
        client_ = s;
        tampon_client_.clear();
        reglages_socket(client_);
        while (!sans_coeur_.empty()) {
            envoyer_coeur(sans_coeur_.front());
            sans_coeur_.pop_front();
        }
    }

    void lire_client() {
        char tampon[16384];
        const auto n = ::recv(client_, tampon, sizeof tampon, 0);
        if (n <= 0) {
            fermer_client();
            return;
        }
        tampon_client_.append(tampon, static_cast<std::size_t>(n));
        auto trames = moteur::protocole::extraire_trames(tampon_client_);
        if (!trames) {
            fermer_client();
            return;
        }
        // Before baresip is ready, the core's commands wait their turn here.
        for (auto& trame : *trames) trames_client_.push_back(std::move(trame));
        if (pret_) traiter_client();
    }

    void traiter_client() {
        while (!trames_client_.empty()) {
            const std::string trame = std::move(trames_client_.front());
            trames_client_.pop_front();
            const auto objet = nlohmann::json::parse(trame, nullptr, false);
            if (!objet.is_object()) continue;
            auto texte = [&](const char* cle) {
                const auto it = objet.find(cle);
                return it != objet.end() && it->is_string() ? it->get<std::string>() : std::string();
            };
            appliquer(relais_.commande_coeur(texte("token"), texte("command"), texte("params")));
        }
    }

    // Whether the core's connection is still open, once what it already sent (its end included)
    // is taken in.
    bool client_ouvert() {
        while (client_ >= 0) {
            pollfd p{client_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) return true;
            lire_client();
        }
        return false;
    }

    void fermer_client() {
        ::close(client_);
        client_ = -1;
        tampon_client_.clear();
        trames_client_.clear();
    }

    void lire_moteur() {
        // What baresip printed before this frame is taken in first: the trace of an offer
        // precedes its event.
        lire_trace();
        char tampon[16384];
        const auto n = ::recv(moteur_, tampon, sizeof tampon, 0);
        if (n <= 0) {
            // baresip is going; its end (SIGCHLD) ends us. A stuck one is killed.
            ::close(moteur_);
            moteur_ = -1;
            if (!arret_force_) arret_force_ = steady_clock::now() + std::chrono::seconds(2);
            return;
        }
        tampon_moteur_.append(tampon, static_cast<std::size_t>(n));
        auto trames = moteur::protocole::extraire_trames(tampon_moteur_);
        if (!trames) {
            ::kill(baresip_, SIGKILL);
            return;
        }
        for (const auto& trame : *trames) appliquer(relais_.trame_moteur(trame));
    }

    void appliquer(const relais::Sorties& sorties) {
        for (const auto& payload : sorties.vers_coeur) envoyer_coeur(payload);
        for (const auto& commande : sorties.vers_moteur) {
            const auto trame = moteur::protocole::encoder_commande(commande, fmt::format("r{}", ++compteur_));
            if (moteur_ < 0 || !ecrire_tout(moteur_, trame)) {
                // baresip is gone: answer what waits so the core is not left hanging.
                appliquer(relais_.trame_moteur(nlohmann::json{{"response", true},
                                                              {"ok", false},
                                                              {"data", "moteur SIP arrêté"},
                                                              {"token", ""}}.dump()));
            }
        }
    }

    void envoyer_coeur(const std::string& payload) {
        if (client_ < 0) {
            if (sans_coeur_.size() < EVENEMENTS_MAX_SANS_COEUR) sans_coeur_.push_back(payload);
            return;
        }
        if (!ecrire_tout(client_, moteur::protocole::encoder_netstring(payload))) fermer_client();
    }

    relais::Relais relais_;
    int ecoute_, trace_, signaux_;
    int veille_parent_;   // a pidfd of the program that started us, or -1: its parent id is looked at
    bool sans_parent_ = false;
    int moteur_ = -1;
    int client_ = -1;
    std::uint16_t port_moteur_;
    fs::path garde_;
    bool pret_ = false;   // baresip's control link is up
    steady_clock::time_point fin_demarrage_ = steady_clock::now() + DELAI_MOTEUR;
    steady_clock::time_point prochain_essai_{};
    pid_t baresip_, parent_;
    std::string tampon_client_, tampon_moteur_;
    std::deque<std::string> trames_client_;
    std::deque<std::string> sans_coeur_;
    std::uint64_t compteur_ = 0;
    std::optional<steady_clock::time_point> arret_force_;
};

}  // namespace

int main(int argc, char** argv) {
    // The program that started us: the only one served on the control port, and the one whose end
    // ends us. Watched from now on: it may end while we start.
    const pid_t parent = ::getppid();
    // Debian 12's C library declares no usable wrapper. The descriptor is close-on-exec.
    const int veille_parent = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
    std::optional<fs::path> dossier;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "-f" && i + 1 < argc) dossier = argv[++i];
    }
    if (!dossier) echouer("usage : baresip-quorlin -f <dossier du moteur>");
    std::error_code e;
    dossier = fs::canonical(*dossier, e);
    if (e) echouer(fmt::format("dossier du moteur introuvable : {}", e.message()));

    // The core's configuration.
    auto lu = commun::fichier::lire_fichier_stocke(*dossier / "config", TAILLE_MAX_CONFIG);
    if (lu.etat == commun::fichier::EtatLecture::TropGrand) echouer("le fichier config du moteur est trop grand");
    if (lu.etat != commun::fichier::EtatLecture::Lu) echouer("le fichier config du moteur est illisible");
    const std::string texte = std::move(lu.octets);

    // baresip's own ports, held until baresip takes them.
    PortsTenus ports;
    const int controle = lier(SOCK_STREAM, "127.0.0.1", 0);
    if (controle < 0) echouer("aucun port libre pour le moteur");
    ports.sockets.push_back(controle);
    ports.controle = port_local(controle);
    const auto lignes = relais::configuration::lire_config(texte);
    const auto defaut = adresse_par_defaut();
    if (const auto adresse = relais::configuration::adresse_ecoute_sip(lignes, defaut)) ports.tenir_sip(*adresse);

    // The private folder, made fresh below.
    const fs::path prive = *dossier / std::string(DOSSIER_PRIVE);
    relais::configuration::ParametresRelais parametres;
    parametres.dossier_prive = prive;
    parametres.port_moteur = ports.controle;
    parametres.port_sip = ports.sip;
    parametres.adresse_par_defaut = defaut;
    parametres.carte_son = carte_son_presente();
    parametres.module_existe = [](std::string_view nom) {
        return fs::exists(fs::path(MODULES) / fmt::format("{}.so", nom));
    };
    // Our modules land beside us when they could be built (conference.c, enregistrement.c).
    const fs::path module_conference = dossier_programme() / "baresip-quorlin-conference.so";
    parametres.conference = fs::is_regular_file(module_conference, e);
    const fs::path module_enregistrement = dossier_programme() / "baresip-quorlin-enregistrement.so";
    parametres.enregistrement = fs::is_regular_file(module_enregistrement, e);
    auto plan = relais::configuration::traduire_configuration(lignes, parametres);
    if (!plan) echouer(plan.erreur());

    // The core's port first: the core connects while the rest is done.
    const int ecoute = ecouter(plan->port_coeur);
    if (ecoute < 0) echouer(fmt::format("le port de contrôle {} est pris : {}", plan->port_coeur, std::strerror(errno)));

    const fs::path garde = chemin_garde();

    if (fs::is_symlink(prive, e)) fs::remove(prive, e);
    fs::remove_all(prive, e);
    if (::mkdir(prive.c_str(), 0700) != 0) echouer(fmt::format("création de {} impossible : {}", prive.string(), std::strerror(errno)));
    // The recordings go straight into the core's folder, through a link with a short name.
    if (plan->dossier_enregistrements)
        fs::create_symlink(*plan->dossier_enregistrements,
                           prive / std::string(relais::configuration::DOSSIER_ENREGISTREMENTS_PRIVE), e);
    // Debian's modules and ours, in the one folder 1.0.0 loads them from.
    const fs::path modules = prive / std::string(relais::configuration::DOSSIER_MODULES_PRIVE);
    if (::mkdir(modules.c_str(), 0700) != 0) echouer(fmt::format("création de {} impossible", modules.string()));
    for (const auto& module : fs::directory_iterator(MODULES, e))
        if (module.path().extension() == ".so") fs::create_symlink(module.path(), modules / module.path().filename(), e);
    if (parametres.conference)
        fs::create_symlink(module_conference, modules / std::string(relais::configuration::MODULE_CONFERENCE), e);
    if (parametres.enregistrement)
        fs::create_symlink(module_enregistrement, modules / std::string(relais::configuration::MODULE_ENREGISTREMENT), e);
    ecrire_fichier(prive / "config", plan->config);
    ecrire_fichier(prive / "accounts", "");
    ecrire_fichier(prive / "contacts", "");
    if (fs::is_regular_file(*dossier / "uuid", e)) fs::copy_file(*dossier / "uuid", prive / "uuid", e);
    for (const auto& [nom, cible] : plan->tonalites) fs::create_symlink(cible, prive / nom, e);

    // Signals arrive on a descriptor, so the loop sees the child's end with everything else.
    sigset_t masque;
    sigemptyset(&masque);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&masque, s);
    ::sigprocmask(SIG_BLOCK, &masque, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    const int signaux = ::signalfd(-1, &masque, SFD_NONBLOCK | SFD_CLOEXEC);

    int tube[2];
    if (::pipe2(tube, O_CLOEXEC) != 0) echouer("tube impossible");
    const pid_t baresip = lancer_baresip(prive, tube[1], garde, ports);
    if (baresip < 0) echouer("démarrage de baresip impossible");
    ::close(tube[1]);
    // baresip holds them now; a copy left here would make its control port look shared.
    ports.fermer();
    ::fcntl(tube[0], F_SETFL, O_NONBLOCK);

    relais::Relais::Options options{!parametres.carte_son, parametres.conference, plan->dossier_enregistrements};
    StandIn stand_in(relais::Relais(std::move(options)), ecoute, ports.controle, garde, tube[0], signaux, baresip, parent,
                     veille_parent);
    const int code = stand_in.servir();
    ::kill(baresip, SIGKILL);
    return code;
}
