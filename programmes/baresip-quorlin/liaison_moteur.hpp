#pragma once
// The stand-in's own link to its baresip's control port. The account lines sent there carry the
// accounts' passwords, and the port was only reserved, then released for baresip to bind: another
// local program could have taken it in between.

#include <sys/types.h>

#include <cstdint>

namespace quorlin::relais {

// Connects to 127.0.0.1:`port` (no-delay, quick acknowledgements) and keeps the connection only
// when its listener is held by the process `baresip` and by no other; -1 otherwise.
int connecter_moteur(std::uint16_t port, pid_t baresip);

}  // namespace quorlin::relais
