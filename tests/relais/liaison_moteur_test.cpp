// The stand-in's link to its baresip: kept only when the control port's listener is its child's.

#include "liaison_moteur.hpp"

#include "faux/attente.hpp"
#include "plateforme/processus.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorlin::relais {
namespace {

using plateforme::processus::Enfant;

// A listener on 127.0.0.1 and its port.
std::pair<int, std::uint16_t> ecouter() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in adresse{};
    adresse.sin_family = AF_INET;
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t taille = sizeof adresse;
    if (::bind(s, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) != 0 || ::listen(s, 8) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&adresse), &taille) != 0)
        return {-1, 0};
    return {s, ntohs(adresse.sin_port)};
}

bool lien_garde(std::uint16_t port, pid_t moteur) {
    const int s = connecter_moteur(port, moteur);
    if (s >= 0) ::close(s);
    return s >= 0;
}

TEST(LiaisonMoteur, SeulLEcouteurDuMoteurEstGarde) {
    const auto [ecoute, port] = ecouter();
    ASSERT_GE(ecoute, 0);
    auto autre = plateforme::processus::lancer("/bin/sleep", {"30"});
    ASSERT_TRUE(autre);
    // Another program took the reserved port: nothing is kept, so nothing is sent to it.
    EXPECT_FALSE(lien_garde(port, autre->pid()));

    // The engine's listener (a child holding the socket), first still shared with this process.
    const pid_t pid = ::fork();
    if (pid == 0)
        for (;;) ::pause();
    ASSERT_GT(pid, 0);
    Enfant moteur(pid);
    EXPECT_FALSE(lien_garde(port, moteur.pid()));
    ::close(ecoute);
    EXPECT_TRUE(lien_garde(port, moteur.pid()));
    EXPECT_FALSE(lien_garde(port, autre->pid()));

    // Nobody listens any more.
    moteur.tuer();
    EXPECT_TRUE(moteur.attendre_fin(essais::ATTENTE_MAX));
    EXPECT_FALSE(lien_garde(port, pid));
}

}  // namespace
}  // namespace quorlin::relais
