#pragma once
// A loopback TCP port kept bound (not listening, with address reuse) for as long as the test
// keeps this. A port chosen free and let go until the process a test starts binds it, moments
// later on a busy machine, can be given to another program binding port 0 in between; held
// like this it cannot, while that process (and any restart of it) still listens there, since
// every listener of ours and baresip's reuse addresses too.
//
//   auto port = ecrire_configuration_moteur(p);   // chosen free, then let go
//   faux::PortTenu tenu(*port);                    // nobody else takes it now

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace quorlin::faux {

class PortTenu {
public:
    PortTenu() = default;
    // Port 0: one the system picks, held from the start.
    explicit PortTenu(std::uint16_t port) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int un = 1;
        ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &un, sizeof un);
        sockaddr_in adresse{};
        adresse.sin_family = AF_INET;
        adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        adresse.sin_port = htons(port);
        socklen_t taille = sizeof adresse;
        // Already taken: nothing is held, and the process started on it finds out by itself.
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&adresse), &taille) != 0) {
            liberer();
            return;
        }
        port_ = ntohs(adresse.sin_port);
    }
    PortTenu(PortTenu&& autre) noexcept
        : socket_(std::exchange(autre.socket_, -1)), port_(std::exchange(autre.port_, 0)) {}
    PortTenu& operator=(PortTenu&& autre) noexcept {
        if (this != &autre) {
            liberer();
            socket_ = std::exchange(autre.socket_, -1);
            port_ = std::exchange(autre.port_, 0);
        }
        return *this;
    }
    PortTenu(const PortTenu&) = delete;
    PortTenu& operator=(const PortTenu&) = delete;
    ~PortTenu() { liberer(); }

    // 0 when nothing is held.
    std::uint16_t port() const { return port_; }

private:
    void liberer() {
        if (socket_ >= 0) ::close(socket_);
        socket_ = -1;
        port_ = 0;
    }

    int socket_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace quorlin::faux
