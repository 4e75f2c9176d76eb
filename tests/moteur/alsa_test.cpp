#include "plateforme/alsa.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quorlin::plateforme::alsa {
namespace {

// A ring or a device listing may still reach the shared layer on a task while the process exits.
// The handler below is registered before the layer is first made, so it runs after everything
// the exit destroys, as such a late task would.
void utiliser_pendant_la_sortie() {
    const auto couche = alsa_systeme();
    std::_Exit(couche && couche.use_count() >= 2 ? 0 : 3);
}

TEST(Alsa, LaCouchePartageeSurvitALaSortie) {
    // A fresh copy of this program, where nothing made the layer before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(utiliser_pendant_la_sortie);
            (void)alsa_systeme();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorlin::plateforme::alsa
