#pragma once
// Programs a test runs in the background (each in a process group of its own, stopped whole), and
// a D-Bus message bus of the test's own for the services they offer.
//
//   faux::BusPrive bus;
//   auto pid = faux::lancer_en_fond({"service", "--session"}, {"DBUS_SESSION_BUS_ADDRESS=" + bus.adresse()});
//   ASSERT_TRUE(bus.attendre_nom("org.exemple.Service"));
//   …
//   faux::arreter_en_fond(pid);

#include <sys/types.h>

#include <string>
#include <vector>

namespace quorlin::faux {

// Starts `arguments` (the program looked up in PATH) with the test's environment after
// `environnement` ("NAME=value", which take precedence), its standard output on `sortie` when
// given. Throws when the program cannot be started.
pid_t lancer_en_fond(std::vector<std::string> arguments, const std::vector<std::string>& environnement,
                     int sortie = -1);
// Ends the program's process group and waits for it; nothing for a pid of 0 or less.
void arreter_en_fond(pid_t pid);

// Whether `nom` gets an owner within 10 s on the bus at `adresse`.
bool attendre_nom_sur_bus(const std::string& adresse, const std::string& nom);

class BusPrive {
public:
    BusPrive();
    ~BusPrive();
    BusPrive(const BusPrive&) = delete;
    BusPrive& operator=(const BusPrive&) = delete;

    const std::string& adresse() const { return adresse_; }
    bool attendre_nom(const std::string& nom) const { return attendre_nom_sur_bus(adresse_, nom); }

private:
    pid_t demon_ = -1;
    std::string adresse_;
};

}  // namespace quorlin::faux
