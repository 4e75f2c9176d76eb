#pragma once
// Golden files: expected outputs kept beside the tests that read them (tests/<label>/attendu/)
// and compared byte for byte. They are rewritten from what the code gives only when the
// environment says QR_REGENERER=1, never by a normal run.

#include <string_view>

namespace quorlin::faux {

// Compares `obtenu` with the file at `chemin`, relative to the tests folder
// ("coffre/attendu/reglages-defaut.json"); reports a gtest failure when they differ.
void verifier_attendu(std::string_view chemin, std::string_view obtenu);

}  // namespace quorlin::faux
