#pragma once
// The desktop's location service for one test: a private message bus of its own and, on it, our
// stand-in of GeoClue 2 (geoclue_faux.py beside this file), which gives the programs it allows a
// position and refuses the others. Both are stopped with the object.
//
//   faux::GeoclueFaux geoclue({.autorises = {"re.quorlin.ruziz"}, .position = "48.8566,2.3522,25"});
//   configuration.geoclue.adresse_bus = geoclue.adresse();
//   …
//   EXPECT_EQ(geoclue.journal(), "Start re.quorlin.ruziz 8\nStop\n");

#include "faux/bus_prive.hpp"
#include "faux/dossier_temporaire.hpp"

#include <sys/types.h>

#include <string>
#include <vector>

namespace quorlin::faux {

class GeoclueFaux {
public:
    struct Options {
        bool avec_service = true;              // false: only the bus runs, no location service on it
        std::vector<std::string> autorises{};  // the desktop ids the service gives a position to
        std::string position = "48.8566,2.3522,25";   // latitude, longitude, precision ("-": left out,
                                                      // "'x'": sent as text)
        bool muet = false;                     // a position is accepted but never comes
    };
    explicit GeoclueFaux(Options options);
    ~GeoclueFaux();
    GeoclueFaux(const GeoclueFaux&) = delete;
    GeoclueFaux& operator=(const GeoclueFaux&) = delete;

    const std::string& adresse() const { return bus_.adresse(); }
    // What the service was asked so far: "Start <desktop id> <accuracy level>" and "Stop" lines.
    std::string journal() const;

private:
    BusPrive bus_;
    DossierTemporaire dossier_;
    pid_t service_ = -1;
};

}  // namespace quorlin::faux
