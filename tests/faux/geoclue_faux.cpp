#include "faux/geoclue_faux.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorlin::faux {

GeoclueFaux::GeoclueFaux(Options options) {
    if (!options.avec_service) return;
    std::vector<std::string> arguments = {"/usr/bin/python3", QR_SOURCES "/tests/faux/geoclue_faux.py"};
    for (const auto& id : options.autorises) arguments.insert(arguments.end(), {"--autorise", id});
    if (options.muet)
        arguments.push_back("--muet");
    else
        arguments.push_back("--position=" + options.position);
    const int sortie = ::open((dossier_ / "journal").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (sortie < 0) throw std::runtime_error("GeoClue factice : journal");
    service_ = lancer_en_fond(arguments, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_.adresse()}, sortie);
    ::close(sortie);
    if (!bus_.attendre_nom("org.freedesktop.GeoClue2")) {
        // The destructor does not run when a constructor throws, so the child has to be stopped
        // here.
        arreter_en_fond(service_);
        throw std::runtime_error("GeoClue factice : le service ne répond pas");
    }
}

GeoclueFaux::~GeoclueFaux() { arreter_en_fond(service_); }

std::string GeoclueFaux::journal() const {
    // Opened afresh on each call, so it shows what has been written so far; without a file the
    // text is empty.
    std::ifstream fichier(dossier_ / "journal");
    std::ostringstream texte;
    texte << fichier.rdbuf();
    return texte.str();
}

}  // namespace quorlin::faux
