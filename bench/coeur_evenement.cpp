// One engine event to the page: an RTCP event of an established call written by a peer on
// loopback as a netstring frame, read, decoded, handled by the core and published as a whole
// snapshot (built and written as JSON) to a bridge, with a switchboard directory of 500, 2,000
// or 8,000 members. Beside it, in the same run, the bare loopback echo of the same frame, only
// cut out of the receive buffer: what the kernel and the framing cost before any of the core's
// work.

#include "annuaire_essai.hpp"
#include "coeur/appel.hpp"
#include "coeur/coeur.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/evenements.hpp"
#include "coeur/pont.hpp"
#include "commun/json.hpp"
#include "moteur/protocole.hpp"
#include "pont_mesure.hpp"
#include "ratios.hpp"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace quorlin;
namespace protocole = moteur::protocole;

const std::string EVENEMENT =
    R"({"event":true,"type":"CALL_RTCP","class":"call","accountaor":"sip:201@pbx.example",)"
    R"("id":"moteur-1","param":"","rtcp_stats":{"rx":{"sent":1000,"lost":3,"jit":12500},"rtt":41000}})";

using bench::PontMesure;

// A core with two calls, one established with engine id "moteur-1", a short history and a
// directory of `membres` members.
std::shared_ptr<coeur::coeur::Coeur> creer_noyau(const std::shared_ptr<PontMesure>& pont, int membres) {
    auto noyau = std::make_shared<coeur::coeur::Coeur>();
    noyau->pont = pont;
    auto& etat = noyau->etat;
    etat.adresse_standard = "sip:201@pbx.example;transport=tls";
    bench::remplir_annuaire(etat, membres);
    const auto maintenant = commun::temps::maintenant();
    for (int i = 0; i < 2; ++i) {
        auto& a = coeur::appel::creer_appel(etat, i == 0, "sip:069212345" + std::to_string(i) + "@pbx.example",
                                            std::nullopt, std::nullopt, maintenant);
        a.idMoteur = "moteur-" + std::to_string(i + 1);
        a.phase = i == 0 ? coeur::appel::PhaseAppel::EnCours : coeur::appel::PhaseAppel::Attente;
        a.decrocheLe = coeur::appel::horodater_rfc3339(maintenant);
    }
    for (int i = 0; i < 200; ++i) {
        coeur::historique::LigneHistorique ligne;
        ligne.id = coeur::appel::nouvel_identifiant();
        ligne.numero = "0692" + std::to_string(100000 + i);
        ligne.debut = "2026-12-14T08:00:00.000Z";
        etat.historique.push_back(std::move(ligne));
    }
    return noyau;
}

// A loopback pair: the peer side writes one event frame for every byte it reads.
struct Boucle {
    int lecteur = -1;
    std::thread pair;

    Boucle() {
        const int ecoute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in adresse{};
        adresse.sin_family = AF_INET;
        adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t taille = sizeof adresse;
        if (::bind(ecoute, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) != 0 || ::listen(ecoute, 1) != 0 ||
            ::getsockname(ecoute, reinterpret_cast<sockaddr*>(&adresse), &taille) != 0)
            throw std::runtime_error("écoute impossible");
        pair = std::thread([ecoute] {
            const int client = ::accept(ecoute, nullptr, nullptr);
            ::close(ecoute);
            const int un = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &un, sizeof un);
            const std::string trame = protocole::encoder_netstring(EVENEMENT);
            char octet = 0;
            while (::recv(client, &octet, 1, 0) == 1)
                if (::send(client, trame.data(), trame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(trame.size())) break;
            ::close(client);
        });
        lecteur = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(lecteur, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) != 0)
            throw std::runtime_error("connexion impossible");
        const int un = 1;
        ::setsockopt(lecteur, IPPROTO_TCP, TCP_NODELAY, &un, sizeof un);
        ::setsockopt(lecteur, IPPROTO_TCP, TCP_QUICKACK, &un, sizeof un);
    }
    ~Boucle() {
        ::shutdown(lecteur, SHUT_RDWR);
        ::close(lecteur);
        pair.join();
    }

    // Asks for one frame and reads until it is whole.
    std::string trame_suivante(std::string& tampon) {
        const char demande = 'e';
        if (::send(lecteur, &demande, 1, MSG_NOSIGNAL) != 1) throw std::runtime_error("envoi impossible");
        char morceau[4096];
        for (;;) {
            auto trames = protocole::extraire_trames(tampon);
            if (!trames) throw std::runtime_error("trame illisible");
            if (!trames->empty()) return std::move(trames->front());
            const ssize_t lu = ::recv(lecteur, morceau, sizeof morceau, 0);
            if (lu <= 0) throw std::runtime_error("pair parti");
            tampon.append(morceau, static_cast<std::size_t>(lu));
        }
    }
};

void BM_EchoNetstringNu(benchmark::State& etat) {
    Boucle boucle;
    std::string tampon;
    for (auto _ : etat) benchmark::DoNotOptimize(boucle.trame_suivante(tampon));
    etat.SetItemsProcessed(etat.iterations());
}
BENCHMARK(BM_EchoNetstringNu)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_EvenementJusquAuInstantane(benchmark::State& etat) {
    auto pont = std::make_shared<PontMesure>();
    auto noyau = creer_noyau(pont, static_cast<int>(etat.range(0)));
    Boucle boucle;
    std::string tampon;
    for (auto _ : etat) {
        const auto trame = boucle.trame_suivante(tampon);
        auto lue = protocole::lire_trame(trame);
        auto* evenement = std::get_if<protocole::EvenementMoteur>(&lue);
        if (evenement == nullptr) throw std::runtime_error("événement attendu");
        const auto avant = pont->etats.load(std::memory_order_relaxed);
        coeur::evenements::traiter_evenement_moteur(noyau, std::move(*evenement));
        // The handler publishes after a call event; a build where it does not still shows the
        // whole path to the page.
        if (pont->etats.load(std::memory_order_relaxed) == avant) coeur::etat_interface::publier_etat(*noyau);
    }
    etat.SetItemsProcessed(etat.iterations());
    etat.counters["instantanes"] = benchmark::Counter(static_cast<double>(pont->etats.load()),
                                                      benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EvenementJusquAuInstantane)->Arg(500)->Arg(2000)->Arg(8000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

QR_BENCH_MAIN({{"BM_EvenementJusquAuInstantane/500/real_time", "BM_EchoNetstringNu/real_time"},
               {"BM_EvenementJusquAuInstantane/2000/real_time", "BM_EchoNetstringNu/real_time"},
               {"BM_EvenementJusquAuInstantane/8000/real_time", "BM_EchoNetstringNu/real_time"}})
