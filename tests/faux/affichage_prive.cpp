/*
 * Starts an Xvfb child, reads the display number it reports through a pipe and exports it as
 * DISPLAY; the child's pid, kept for the whole process, guards against a second start and serves
 * the exit handler.
 */
#include "faux/affichage_prive.hpp"

#include "faux/bus_prive.hpp"

#include <gdk/gdk.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace quorlin::faux {

namespace {

pid_t serveur_x = 0;

void arreter_serveur_x() { arreter_en_fond(serveur_x); }

}  // namespace

std::string affichage_prive() {
    static std::mutex verrou;
    std::lock_guard garde(verrou);
    if (serveur_x > 0 || gdk_display_get_default() != nullptr) return {};
    int tube[2];
    if (::pipe2(tube, O_CLOEXEC) != 0) return "affichage privé : tube";
    // Xvfb writes its display's number once it accepts clients.
    try {
        serveur_x = lancer_en_fond({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                                 {}, tube[1]);
    } catch (const std::exception& e) {
        ::close(tube[0]);
        ::close(tube[1]);
        // The throw skipped the assignment, so serveur_x is still 0 and a later call can try
        // again.
        return e.what();
    }
    ::close(tube[1]);
    std::string numero;
    char c = 0;
    while (::read(tube[0], &c, 1) == 1 && c != '\n') numero += c;
    ::close(tube[0]);
    // With the parent's write end closed above, a server that exits early ends the read instead of
    // blocking it, and numero stays empty.
    if (numero.empty()) {
        arreter_en_fond(serveur_x);
        serveur_x = 0;
        return "affichage privé : Xvfb n'a pas démarré";
    }
    std::atexit(arreter_serveur_x);
    ::setenv("DISPLAY", (":" + numero).c_str(), 1);
    return {};
}

}  // namespace quorlin::faux
