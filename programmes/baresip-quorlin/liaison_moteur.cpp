/*
 * Makes one attempt at a loopback TCP link, checks who holds the far end, then tunes it for low
 * delay.
 */
#include "liaison_moteur.hpp"

#include "plateforme/processus.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorlin::relais {

// The caller owns the descriptor; on -1, joindre_moteur retries a refused port and a wrong peer
// alike until its deadline.
int connecter_moteur(std::uint16_t port, pid_t baresip) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_in adresse{};
    adresse.sin_family = AF_INET;
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    adresse.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) != 0) {
        ::close(s);
        return -1;
    }
    // Needs the established connection, and must come before anything is written to it.
    if (!plateforme::processus::pair_du_processus(s, baresip)) {
        ::close(s);
        return -1;
    }
    // Results are ignored: a refused option costs only delay.
    int un = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &un, sizeof un);
    ::setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &un, sizeof un);
    return s;
}

}  // namespace quorlin::relais
