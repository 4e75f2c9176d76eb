#pragma once
// The program's exit and the HTTP clients: every network wait of the process ends at once, so
// that none (a long poll, a server that never answers) holds the exit.

namespace quorlin::commun::http {

// Ends at once every request under way in every client of the process (they answer
// ErreurHttp::Genre::Autre, "client HTTP arrêté") and refuses every later request, also of
// clients made afterwards.
void arreter_tous_les_clients();

}  // namespace quorlin::commun::http
