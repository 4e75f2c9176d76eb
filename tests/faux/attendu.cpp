/*
 * Compares a test's output with its golden file, or rewrites that file when the environment asks
 * for it.
 */
#include "faux/attendu.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quorlin::faux {

void verifier_attendu(std::string_view chemin, std::string_view obtenu) {
    const std::filesystem::path fichier = std::filesystem::path(QR_SOURCES) / "tests" / chemin;
    const char* regenerer = std::getenv("QR_REGENERER");
    // Only the exact value "1" rewrites; unset, empty or "true" still compares.
    if (regenerer && std::string_view(regenerer) == "1") {
        std::ofstream sortie(fichier, std::ios::binary | std::ios::trunc);
        sortie.write(obtenu.data(), static_cast<std::streamsize>(obtenu.size()));
        ASSERT_TRUE(sortie.good()) << "écriture impossible : " << fichier;
        return;
    }
    std::ifstream entree(fichier, std::ios::binary);
    // ASSERT_TRUE returns from this function alone: the comparison is skipped, but the calling
    // test runs on unless it checks for the failure.
    ASSERT_TRUE(entree.good()) << "fichier attendu absent : " << fichier;
    const std::string attendu{std::istreambuf_iterator<char>(entree), std::istreambuf_iterator<char>()};
    EXPECT_EQ(obtenu, attendu) << "diffère de " << fichier;
}

}  // namespace quorlin::faux
