// The engine's control link: netstring frames taken out of a receive buffer and decoded into
// events, and one command's round trip over the connection to an engine on loopback that answers
// at once (the caller writes its command and reads the answer itself), against a bare
// socket echo of the same bytes in the same run (what the kernel and the peer's wake-up cost
// before any of our work).

#include "commun/taches.hpp"
#include "moteur/commandes.hpp"
#include "moteur/connexion.hpp"
#include "moteur/protocole.hpp"
#include "ratios.hpp"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace protocole = quorlin::moteur::protocole;
namespace connexion = quorlin::moteur::connexion;
namespace commandes = quorlin::moteur::commandes;
namespace taches = quorlin::commun::taches;

const std::string EVENEMENT =
    R"({"event":true,"type":"CALL_INCOMING","class":"call","accountaor":"sip:alice@standard.example",)"
    R"("direction":"incoming","peeruri":"sip:0692123456@standard.example","peerdisplayname":"Cabinet Hoarau",)"
    R"("id":"6a3c0e1f9b2d4c58","param":"sip:0692123456@standard.example"})";

void BM_ExtraireTrames(benchmark::State& etat) {
    std::string lot;
    for (int i = 0; i < 64; ++i) lot += protocole::encoder_netstring(EVENEMENT);
    for (auto _ : etat) {
        std::string tampon = lot;
        auto trames = protocole::extraire_trames(tampon);
        benchmark::DoNotOptimize(trames);
    }
    etat.SetItemsProcessed(etat.iterations() * 64);
    etat.SetBytesProcessed(etat.iterations() * static_cast<std::int64_t>(lot.size()));
}
BENCHMARK(BM_ExtraireTrames);

// The baseline of the framing: the same frames cut out with nothing checked but the separators,
// each payload copied out as ours are.
void BM_ExtraireTramesNu(benchmark::State& etat) {
    std::string lot;
    for (int i = 0; i < 64; ++i) lot += protocole::encoder_netstring(EVENEMENT);
    for (auto _ : etat) {
        std::string tampon = lot;
        std::vector<std::string> trames;
        std::string_view reste = tampon;
        while (!reste.empty()) {
            const auto deux_points = reste.find(':');
            std::size_t longueur = 0;
            std::from_chars(reste.data(), reste.data() + deux_points, longueur);
            trames.emplace_back(reste.substr(deux_points + 1, longueur));
            reste.remove_prefix(deux_points + longueur + 2);
        }
        tampon.clear();
        benchmark::DoNotOptimize(trames);
    }
    etat.SetItemsProcessed(etat.iterations() * 64);
    etat.SetBytesProcessed(etat.iterations() * static_cast<std::int64_t>(lot.size()));
}
BENCHMARK(BM_ExtraireTramesNu);

void BM_LireTrameEvenement(benchmark::State& etat) {
    for (auto _ : etat) benchmark::DoNotOptimize(protocole::lire_trame(EVENEMENT));
    etat.SetItemsProcessed(etat.iterations());
}
BENCHMARK(BM_LireTrameEvenement);

// The baseline of the decoding: the same text parsed by nlohmann alone.
void BM_LireTrameNu(benchmark::State& etat) {
    for (auto _ : etat) benchmark::DoNotOptimize(nlohmann::json::parse(EVENEMENT));
    etat.SetItemsProcessed(etat.iterations());
}
BENCHMARK(BM_LireTrameNu);

// ---- Round trips on loopback ---------------------------------------------------------------

int ecouter(std::uint16_t& port) {
    const int ecoute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in adresse{};
    adresse.sin_family = AF_INET;
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t taille = sizeof adresse;
    if (::bind(ecoute, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) != 0 || ::listen(ecoute, 4) != 0 ||
        ::getsockname(ecoute, reinterpret_cast<sockaddr*>(&adresse), &taille) != 0)
        throw std::runtime_error("écoute impossible");
    port = ntohs(adresse.sin_port);
    return ecoute;
}

void ecrire_tout(int fd, const std::string& octets) {
    std::size_t fait = 0;
    while (fait < octets.size()) {
        const ssize_t n = ::send(fd, octets.data() + fait, octets.size() - fait, MSG_NOSIGNAL);
        if (n <= 0) return;
        fait += static_cast<std::size_t>(n);
    }
}

enum class Conduite {
    Reponse,            // answers every command at once
    Echo,               // sends back the bytes it reads
    ReponsePuisEvenement,  // answers, then sends an event apart
};

// A peer on its own thread, behaving as told until the client goes; Nagle's algorithm off, as the
// engine has it.
class Pair {
public:
    explicit Pair(Conduite conduite) {
        const int ecoute = ecouter(port_);
        fil_ = std::thread([ecoute, conduite] {
            const bool echo = conduite == Conduite::Echo;
            const int client = ::accept(ecoute, nullptr, nullptr);
            ::close(ecoute);
            const int un = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &un, sizeof un);
            std::string tampon;
            char morceau[16384];
            for (;;) {
                const ssize_t lu = ::recv(client, morceau, sizeof morceau, 0);
                if (lu <= 0) break;
                if (echo) {
                    ecrire_tout(client, std::string(morceau, static_cast<std::size_t>(lu)));
                    continue;
                }
                tampon.append(morceau, static_cast<std::size_t>(lu));
                auto trames = protocole::extraire_trames(tampon);
                if (!trames) break;
                for (const auto& trame : *trames) {
                    // The token picked out as cheaply as can be: the peer's own work is not what
                    // the round trip measures, and a bare echo does none.
                    constexpr std::string_view CLE = R"("token":")";
                    const auto debut = trame.find(CLE);
                    const auto jeton = debut == std::string::npos
                                           ? std::string_view{}
                                           : std::string_view(trame).substr(debut + CLE.size(),
                                                                            trame.find('"', debut + CLE.size()) -
                                                                                (debut + CLE.size()));
                    std::string reponse = R"({"response":true,"ok":true,"data":"","token":")";
                    reponse += jeton;
                    reponse += R"("})";
                    ecrire_tout(client, protocole::encoder_netstring(reponse));
                    if (conduite == Conduite::ReponsePuisEvenement)
                        ecrire_tout(client, protocole::encoder_netstring(EVENEMENT));
                }
            }
            ::close(client);
        });
    }
    ~Pair() { fil_.join(); }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
    std::thread fil_;
};

// Our connection to the peer, driven as the core drives it: a command, its answer, and with
// `evenement` the event that follows it. Ends the task and waits for its end.
void commandes_au_pair(benchmark::State& etat, Conduite conduite, bool evenement) {
    Pair moteur(conduite);
    auto flux = connexion::connecter_port_controle(moteur.port(), ::getpid());
    if (!flux) {
        etat.SkipWithError("connexion impossible");
        return;
    }
    auto [emetteur, evenements] = taches::canal<protocole::EvenementMoteur>();
    std::optional<connexion::EmetteurRequetes> requetes =
        connexion::lancer_connexion_moteur(std::move(*flux), std::move(emetteur), {::getpid()});
    for (auto _ : etat) {
        auto reponse = commandes::traduire_commande_moteur(*requetes, commandes::RaccrocherAppel{"6a3c0e1f9b2d4c58"});
        if (!reponse.attendre_pour(std::chrono::seconds(10))) etat.SkipWithError("pas de réponse");
        if (evenement && !evenements.recevoir_pour(std::chrono::seconds(10))) etat.SkipWithError("pas d'événement");
    }
    etat.SetItemsProcessed(etat.iterations());
    requetes.reset();
    while (auto e = evenements.recevoir_pour(std::chrono::seconds(10)))
        if (std::holds_alternative<protocole::MoteurArrete>(*e)) break;
}

void BM_AllerRetourCommande(benchmark::State& etat) { commandes_au_pair(etat, Conduite::Reponse, false); }
BENCHMARK(BM_AllerRetourCommande)->UseRealTime();

// An event the engine sends right after answering a command: it comes as soon as it is sent,
// never ~40 ms later behind a delayed acknowledgement of the answer.
void BM_EvenementApresReponse(benchmark::State& etat) { commandes_au_pair(etat, Conduite::ReponsePuisEvenement, true); }
BENCHMARK(BM_EvenementApresReponse)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A bare client of the echo peer on `port`, Nagle's algorithm off; -1 when it cannot connect.
int connecter_nu(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in adresse{};
    adresse.sin_family = AF_INET;
    adresse.sin_port = htons(port);
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) != 0) {
        ::close(fd);
        return -1;
    }
    const int un = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &un, sizeof un);
    return fd;
}

// One bare echo: `trame` out, as many bytes back into `retour`.
void echo_nu(int fd, const std::string& trame, std::string& retour) {
    ecrire_tout(fd, trame);
    std::size_t lu = 0;
    while (lu < retour.size()) {
        const ssize_t n = ::recv(fd, retour.data() + lu, retour.size() - lu, 0);
        if (n <= 0) break;
        lu += static_cast<std::size_t>(n);
    }
}

void BM_AllerRetourEchoNu(benchmark::State& etat) {
    Pair echo(Conduite::Echo);
    const int fd = connecter_nu(echo.port());
    if (fd < 0) {
        etat.SkipWithError("connexion impossible");
        return;
    }
    const std::string trame = protocole::encoder_commande({"hangup", "6a3c0e1f9b2d4c58"}, "t1");
    std::string retour(trame.size(), '\0');
    for (auto _ : etat) echo_nu(fd, trame, retour);
    etat.SetItemsProcessed(etat.iterations());
    ::close(fd);
}
BENCHMARK(BM_AllerRetourEchoNu)->UseRealTime();

// The two round trips above run one after the other, seconds apart: on a loaded machine their
// ratio swings with whatever else runs meanwhile. Here they are taken in alternate blocks (a
// hundred commands, a hundred echoes, and so on; the first of each block, which still shares the
// machine with the end of the other kind, left out), all of it on one CPU at real-time priority
// when the system allows it: the kernel then runs the peer, the connection's reader and the
// caller in turn, the other programs wait, and each measure counts its wake-ups and its work
// rather than how fast a busy CPU of a shared machine answers a wake-up sent from another one
// (what made the ratio swing from 2 to 4 between runs). The low percentiles of many samples are
// what the code costs, the high ones what the machine did meanwhile. Counters: each measure's
// percentiles in microseconds, their ratios, and whether real-time priority was had.
class UnProcesseurTempsReel {
public:
    // Inherited by every thread started meanwhile: the peers and the connection's reader.
    UnProcesseurTempsReel() {
        ::sched_getaffinity(0, sizeof avant_, &avant_);
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
            if (CPU_ISSET(cpu, &avant_)) {
                cpu_set_t un;
                CPU_ZERO(&un);
                CPU_SET(cpu, &un);
                ::sched_setaffinity(0, sizeof un, &un);
                break;
            }
        politique_ = ::sched_getscheduler(0);
        ::sched_getparam(0, &parametre_);
        const sched_param temps_reel{.sched_priority = 10};
        temps_reel_ = ::sched_setscheduler(0, SCHED_FIFO, &temps_reel) == 0;
    }
    ~UnProcesseurTempsReel() {
        ::sched_setscheduler(0, politique_, &parametre_);
        ::sched_setaffinity(0, sizeof avant_, &avant_);
    }
    UnProcesseurTempsReel(const UnProcesseurTempsReel&) = delete;
    UnProcesseurTempsReel& operator=(const UnProcesseurTempsReel&) = delete;
    bool temps_reel() const { return temps_reel_; }

private:
    cpu_set_t avant_{};
    int politique_ = SCHED_OTHER;
    sched_param parametre_{};
    bool temps_reel_ = false;
};

double centile(std::vector<double>& valeurs, double part) {
    const auto rang = static_cast<std::size_t>(part * static_cast<double>(valeurs.size() - 1));
    std::nth_element(valeurs.begin(), valeurs.begin() + static_cast<std::ptrdiff_t>(rang), valeurs.end());
    return valeurs[rang];
}

constexpr std::size_t BLOC = 100;

void BM_AllerRetourEntrelace(benchmark::State& etat) {
    const UnProcesseurTempsReel reglage;
    Pair moteur(Conduite::Reponse);
    Pair echo(Conduite::Echo);
    auto flux = connexion::connecter_port_controle(moteur.port(), ::getpid());
    const int fd = connecter_nu(echo.port());
    if (!flux || fd < 0) {
        if (fd >= 0) ::close(fd);
        etat.SkipWithError("connexion impossible");
        return;
    }
    auto [emetteur, evenements] = taches::canal<protocole::EvenementMoteur>();
    std::optional<connexion::EmetteurRequetes> requetes =
        connexion::lancer_connexion_moteur(std::move(*flux), std::move(emetteur), {::getpid()});
    const std::string trame = protocole::encoder_commande({"hangup", "6a3c0e1f9b2d4c58"}, "t1");
    std::string retour(trame.size(), '\0');

    using Horloge = std::chrono::steady_clock;
    const auto commande = [&] {
        auto reponse = commandes::traduire_commande_moteur(*requetes, commandes::RaccrocherAppel{"6a3c0e1f9b2d4c58"});
        if (!reponse.attendre_pour(std::chrono::seconds(10))) etat.SkipWithError("pas de réponse");
    };

    std::vector<double> temps_commande, temps_echo;
    std::size_t rang = 0;
    for (auto _ : etat) {
        const bool de_commande = (rang / BLOC) % 2 == 0;
        const auto debut = Horloge::now();
        de_commande ? commande() : echo_nu(fd, trame, retour);
        const double duree = std::chrono::duration<double>(Horloge::now() - debut).count();
        etat.SetIterationTime(duree);
        if (rang++ % BLOC != 0) (de_commande ? temps_commande : temps_echo).push_back(duree * 1e6);
    }
    ::close(fd);
    requetes.reset();
    while (auto e = evenements.recevoir_pour(std::chrono::seconds(10)))
        if (std::holds_alternative<protocole::MoteurArrete>(*e)) break;
    if (temps_commande.empty() || temps_echo.empty()) return;

    etat.counters["temps_reel"] = reglage.temps_reel() ? 1 : 0;
    for (const auto& [nom, part] : {std::pair{"min", 0.0}, {"p10", 0.1}, {"p50", 0.5}}) {
        const double c = centile(temps_commande, part), e = centile(temps_echo, part);
        etat.counters[fmt::format("commande_{}_us", nom)] = c;
        etat.counters[fmt::format("echo_{}_us", nom)] = e;
        etat.counters[fmt::format("ratio_{}", nom)] = e > 0 ? c / e : 0;
    }
}
BENCHMARK(BM_AllerRetourEntrelace)->Iterations(40 * BLOC * 2)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

QR_BENCH_MAIN({{"BM_ExtraireTrames", "BM_ExtraireTramesNu"},
               {"BM_LireTrameEvenement", "BM_LireTrameNu"},
               {"BM_AllerRetourCommande/real_time", "BM_AllerRetourEchoNu/real_time"},
               {"BM_EvenementApresReponse/real_time", "BM_AllerRetourEchoNu/real_time"}})
