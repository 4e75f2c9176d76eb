// Quorlin Ruziz: the desktop softphone.
#include "cadre/demarrage.hpp"
#include "commandes/table.hpp"

int main(int argc, char** argv) {
    // The frame runs the page's commands and the shortcuts' call actions it is handed.
    quorlin::commandes::table::brancher_commandes();
    return quorlin::cadre::demarrage::demarrer_application(argc, argv);
}
