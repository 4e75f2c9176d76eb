// Quorlin Ruziz: the desktop softphone.
#include "cadre/demarrage.hpp"

int main(int argc, char** argv) { return quorlin::cadre::demarrage::demarrer_application(argc, argv); }
