// The engine's control link: netstring frames taken out of a receive buffer and decoded into
// events, and one command's round trip through the connection task to an engine on loopback
// that answers at once, against a bare socket echo of the same bytes in the same run (what the
// kernel and the two thread hops cost before any of our work).

#include "commun/taches.hpp"
#include "moteur/commandes.hpp"
#include "moteur/connexion.hpp"
#include "moteur/protocole.hpp"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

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

void BM_LireTrameEvenement(benchmark::State& etat) {
    for (auto _ : etat) benchmark::DoNotOptimize(protocole::lire_trame(EVENEMENT));
    etat.SetItemsProcessed(etat.iterations());
}
BENCHMARK(BM_LireTrameEvenement);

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

// A peer on its own thread: answers every command frame at once (or echoes bytes), until the
// client goes.
class Pair {
public:
    explicit Pair(bool echo) {
        const int ecoute = ecouter(port_);
        fil_ = std::thread([ecoute, echo] {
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
                    const auto commande = nlohmann::json::parse(trame);
                    ecrire_tout(client, protocole::encoder_netstring(fmt::format(
                                            R"({{"response":true,"ok":true,"data":"","token":"{}"}})",
                                            commande.value("token", ""))));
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

void BM_AllerRetourCommande(benchmark::State& etat) {
    Pair moteur(false);
    auto flux = connexion::connecter_port_controle(moteur.port(), ::getpid());
    if (!flux) {
        etat.SkipWithError("connexion impossible");
        return;
    }
    auto [requetes, recepteur] = taches::canal<connexion::RequeteMoteur>();
    auto [emetteur, evenements] = taches::canal<protocole::EvenementMoteur>();
    connexion::lancer_connexion_moteur(std::move(*flux), std::move(recepteur), std::move(emetteur), {::getpid()});
    for (auto _ : etat) {
        auto reponse = commandes::traduire_commande_moteur(requetes, commandes::RaccrocherAppel{"6a3c0e1f9b2d4c58"});
        if (!reponse.attendre_pour(std::chrono::seconds(10))) etat.SkipWithError("pas de réponse");
    }
    etat.SetItemsProcessed(etat.iterations());
    { auto fin = std::move(requetes); }
    evenements.recevoir_pour(std::chrono::seconds(10));
}
BENCHMARK(BM_AllerRetourCommande)->UseRealTime();

void BM_AllerRetourEchoNu(benchmark::State& etat) {
    Pair echo(true);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in adresse{};
    adresse.sin_family = AF_INET;
    adresse.sin_port = htons(echo.port());
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) != 0) {
        etat.SkipWithError("connexion impossible");
        return;
    }
    const int un = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &un, sizeof un);
    const std::string trame = protocole::encoder_commande({"hangup", "6a3c0e1f9b2d4c58"}, "t1");
    std::string retour(trame.size(), '\0');
    for (auto _ : etat) {
        ecrire_tout(fd, trame);
        std::size_t lu = 0;
        while (lu < retour.size()) {
            const ssize_t n = ::recv(fd, retour.data() + lu, retour.size() - lu, 0);
            if (n <= 0) break;
            lu += static_cast<std::size_t>(n);
        }
    }
    etat.SetItemsProcessed(etat.iterations());
    ::close(fd);
}
BENCHMARK(BM_AllerRetourEchoNu)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
