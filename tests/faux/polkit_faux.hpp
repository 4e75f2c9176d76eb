#pragma once
// A polkit authority for one test: a private message bus of its own, and python3-dbusmock's
// polkitd template on it, which answers CheckAuthorization as the test says. Both are stopped
// with the object.
//
//   faux::PolkitFaux polkit;
//   configuration.adresse_bus_polkit = polkit.adresse();
//   polkit.autoriser({"re.quorlin.ruziz.confirmer-identite"});   // else every action is refused

#include "faux/bus_prive.hpp"

#include <sys/types.h>

#include <string>
#include <vector>

namespace quorlin::faux {

class PolkitFaux {
public:
    // With `avec_autorite` false, only the bus runs: no polkit authority answers on it.
    explicit PolkitFaux(bool avec_autorite = true);
    ~PolkitFaux();
    PolkitFaux(const PolkitFaux&) = delete;
    PolkitFaux& operator=(const PolkitFaux&) = delete;

    const std::string& adresse() const { return bus_.adresse(); }
    // The actions the authority grants from now on.
    void autoriser(const std::vector<std::string>& actions);

private:
    BusPrive bus_;
    pid_t autorite_ = -1;
};

}  // namespace quorlin::faux
