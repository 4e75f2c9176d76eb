// Quorlin Ruziz: the desktop softphone.
#include "cadre/journaliseur.hpp"
#include "commun/taches.hpp"

#include <string_view>

namespace {
constexpr std::string_view CIBLE = "quorlin_ruziz";
}

int main() {
    using namespace quorlin;
    cadre::journaliseur::installer_journaliseur();
    commun::taches::initialiser_runtime();
    cadre::journaliseur::journal_info(CIBLE, "Quorlin Ruziz {} : démarrage", QR_VERSION);
    return 0;
}
