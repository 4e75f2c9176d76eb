#pragma once
// A SIP registrar on loopback for tests: Debian's kamailio with a throw-away configuration, on a
// port the system had free, with users and plain passwords given by the test. REGISTER (and
// every initial request) must authenticate; registrations live in memory; OPTIONS is answered
// at once, which is how readiness is checked (over TCP), and, sent to a user, says whether a
// contact of that user is registered.
//
//   faux::Registraire registraire(std::map<std::string, std::string>{{"alice", "secret-alice"}});
//   account "sip:alice@127.0.0.1:" + std::to_string(registraire.port())
//
// It runs in a process group of its own, stopped as a whole when the object goes.
//
// With a `RefusReinvite`, it stays in the path of every call (record-route) and answers the
// `rang`-th INVITE inside each dialog (1 for the first re-INVITE, whichever side sends it) with
// the status given, or keeps it unanswered (`code` 0: the sender's transaction times out); the
// others go on to the peer.

#include "faux/dossier_temporaire.hpp"
#include "plateforme/processus.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace quorlin::faux {

struct RefusReinvite {
    int rang = 1;
    int code = 488;   // 0: never answered
    std::string raison = "Not Acceptable Here";
};

class Registraire {
public:
    static constexpr const char* EXECUTABLE = "/usr/sbin/kamailio";

    // Starts kamailio and waits until it answers; std::runtime_error when it does not.
    explicit Registraire(const std::map<std::string, std::string>& utilisateurs,
                         const std::optional<RefusReinvite>& refus = std::nullopt);
    ~Registraire();
    Registraire(const Registraire&) = delete;
    Registraire& operator=(const Registraire&) = delete;

    static bool disponible();
    std::uint16_t port() const { return port_; }   // UDP and TCP
    // Whether `utilisateur` has a registered contact now; std::runtime_error without an answer.
    bool inscrit(const std::string& utilisateur) const;

private:
    DossierTemporaire dossier_;
    std::uint16_t port_ = 0;
    plateforme::processus::Enfant processus_;
};

}  // namespace quorlin::faux
