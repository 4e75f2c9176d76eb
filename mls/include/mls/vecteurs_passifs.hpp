#pragma once
// The group's share of the interoperability vectors: a passive member joins from a Welcome, then
// follows proposals and commits epoch by epoch; each epoch authenticator must match.

#include <nlohmann/json.hpp>

#include "mls/octets.hpp"

namespace quorlin::mls::vecteurs_passifs {

// One case of the passive-client files (joining, handling commits).
Resultat<void> client_passif(const nlohmann::json& cas);

}  // namespace quorlin::mls::vecteurs_passifs
