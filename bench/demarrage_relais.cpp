// The engine stand-in's start as the core sees it: from the spawn to an accepted control
// connection ("connexion_ms"), then to the answer to a first command ("reponse_ms"), one start
// per iteration. Also with twenty connections held open on the control port by another user
// before the core connects (needs root to play that user; skipped otherwise). Run it idle and
// beside a CPU load (stress-ng --cpu 16) to see what load costs the start.
// The stand-in is the one built beside this benchmark (../programmes/baresip-quorlin).

#include "moteur/configuration.hpp"
#include "moteur/connexion.hpp"
#include "moteur/protocole.hpp"
#include "plateforme/processus.hpp"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace connexion = quorlin::moteur::connexion;
namespace protocole = quorlin::moteur::protocole;
namespace processus = quorlin::plateforme::processus;
using horloge = std::chrono::steady_clock;

fs::path stand_in() {
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "programmes" / "baresip-quorlin";
}

int connecter(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in adresse{};
    adresse.sin_family = AF_INET;
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    adresse.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) == 0) return s;
    ::close(s);
    return -1;
}

// Another user (nobody) holding `nombre` connections to `port` open until its parent goes; the
// child's pid, once all are open.
pid_t intrus(std::uint16_t port, int nombre) {
    int tube[2];
    if (::pipe(tube) != 0) throw std::runtime_error("tube");
    const pid_t pid = ::fork();
    if (pid == 0) {
        constexpr uid_t NOBODY = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(1);
        std::vector<int> ouvertes;
        while (static_cast<int>(ouvertes.size()) < nombre) {
            const int s = connecter(port);
            if (s >= 0) ouvertes.push_back(s);
            else ::usleep(1000);
        }
        (void)!::write(tube[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(tube[1]);
    char octet;
    (void)!::read(tube[0], &octet, 1);
    ::close(tube[0]);
    return pid;
}

void demarrer(benchmark::State& etat, int intrusions) {
    if (intrusions > 0 && ::getuid() != 0) {
        etat.SkipWithError("jouer un autre utilisateur demande d'être root");
        return;
    }
    const auto programme = stand_in();
    double connexion_ms = 0, reponse_ms = 0;
    for (auto _ : etat) {
        char modele[] = "/tmp/bench-relais-XXXXXX";
        const fs::path donnees = ::mkdtemp(modele);
        quorlin::moteur::configuration::ParametresMoteur p;
        p.dossier_moteur = donnees / "moteur";
        p.dossier_enregistrements = donnees / "enregistrements-en-cours";
        p.adresse_locale = "127.0.0.1";
        const auto port = quorlin::moteur::configuration::ecrire_configuration_moteur(p);
        if (!port) throw std::runtime_error(port.erreur());

        const auto debut = horloge::now();
        auto enfant = processus::lancer(programme, {"-f", p.dossier_moteur.string()});
        if (!enfant) throw std::runtime_error(enfant.erreur());
        const pid_t gene = intrusions > 0 ? intrus(*port, intrusions) : 0;
        constexpr auto pause = std::chrono::milliseconds(5);
        auto flux = connexion::connecter_port_controle(*port, enfant->pid(), 12'000, pause);
        if (!flux) throw std::runtime_error(flux.erreur());
        const auto connecte = horloge::now();
        const auto trame = protocole::encoder_commande({"reginfo", ""}, "b1");
        (void)!::send(flux->descripteur(), trame.data(), trame.size(), MSG_NOSIGNAL);
        pollfd attente{flux->descripteur(), POLLIN, 0};
        char octet = 0;
        if (::poll(&attente, 1, 60'000) != 1 || ::recv(flux->descripteur(), &octet, 1, 0) != 1)
            throw std::runtime_error("pas de réponse");
        const auto repondu = horloge::now();

        connexion_ms += std::chrono::duration<double, std::milli>(connecte - debut).count();
        reponse_ms += std::chrono::duration<double, std::milli>(repondu - debut).count();
        etat.SetIterationTime(std::chrono::duration<double>(repondu - debut).count());
        if (gene > 0) {
            ::kill(gene, SIGKILL);
            ::waitpid(gene, nullptr, 0);
        }
        *flux = connexion::Flux();
        enfant->tuer();
        *enfant = processus::Enfant();
        fs::remove_all(donnees);
    }
    const auto n = static_cast<double>(etat.iterations());
    etat.counters["connexion_ms"] = connexion_ms / n;
    etat.counters["reponse_ms"] = reponse_ms / n;
}

void BM_DemarrageRelais(benchmark::State& etat) { demarrer(etat, 0); }
BENCHMARK(BM_DemarrageRelais)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_DemarrageRelaisVingtIntrus(benchmark::State& etat) { demarrer(etat, 20); }
BENCHMARK(BM_DemarrageRelaisVingtIntrus)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
