#pragma once
// The program's exit and the HTTP clients: every network wait of the process ends at once, so
// that none (a long poll, a server that never answers) holds the exit.

namespace quorlin::commun::http {

// Held by the exit while the exiting application's tasks may still run: while one is held, a
// client made (by such a task) refuses every request. Released once they have ended, so that the
// process is left as it was: a later application of the same process (tests run one after the
// other) makes clients that work.
class CoupureClients {
public:
    // Held until the process ends: tasks of the application still run.
    void garder_jusqua_la_fin() { tenue_ = false; }

    CoupureClients(CoupureClients&& autre) noexcept : tenue_(autre.tenue_) { autre.tenue_ = false; }
    CoupureClients& operator=(CoupureClients&&) = delete;
    CoupureClients(const CoupureClients&) = delete;
    CoupureClients& operator=(const CoupureClients&) = delete;
    ~CoupureClients();

private:
    friend CoupureClients arreter_tous_les_clients();
    CoupureClients() = default;
    bool tenue_ = true;
};

// Ends at once every request under way in every client of the process (they answer
// ErreurHttp::Genre::Autre, "client HTTP arrêté"); those clients refuse every later request, and
// so do the clients made while the returned cut is held.
[[nodiscard]] CoupureClients arreter_tous_les_clients();

}  // namespace quorlin::commun::http
