#pragma once
// For tests: a hook in the writer of the engine's ring files, declared apart from
// moteur/tonalites.hpp, which most of the program includes through the core's header.

#include "moteur/tonalites.hpp"

#include <functional>

namespace quorlin::moteur::tonalites {

// Called by ecrire_sonnerie_moteur with the ring it is about to write, once read and before its
// files are written, so that a test can hold one writer there. None removes it.
void definir_avant_ecriture_sonnerie(std::function<void(const ReglageSonnerie&)> crochet);

}  // namespace quorlin::moteur::tonalites
