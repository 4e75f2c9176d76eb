// The conference mix's limiter, on sums of tones made here: a voice alone keeps its level, and
// however many voices add up, nothing goes beyond the ceiling, with no clipping.

#include "limiteur_conference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace quorlin::relais {
namespace {

constexpr std::uint32_t FREQUENCE = 48000;
constexpr std::size_t BLOC = 960;   // 20 ms

// `secondes` of the sum of `voix` sines (each at `niveau` of full scale, 1.0 being full scale,
// at 400 Hz, 700 Hz, 1000 Hz…), through the limiter block by block; what leaves it.
std::vector<std::int16_t> limiter(struct limiteur& l, int voix, double niveau, double secondes) {
    const auto n = static_cast<std::size_t>(secondes * FREQUENCE) / BLOC * BLOC;
    std::vector<std::int32_t> somme(n);
    for (std::size_t t = 0; t < n; ++t)
        for (int v = 0; v < voix; ++v)
            somme[t] += static_cast<std::int32_t>(std::lround(niveau * 32767 * std::sin(2 * M_PI * (400 + 300 * v) * t / FREQUENCE)));
    std::vector<std::int16_t> sortie(n);
    for (std::size_t debut = 0; debut < n; debut += BLOC)
        limiteur_appliquer(&l, somme.data() + debut, sortie.data() + debut, BLOC, FREQUENCE);
    return sortie;
}

int crete(const std::vector<std::int16_t>& e, std::size_t depuis = 0) {
    int c = 0;
    for (std::size_t i = depuis; i < e.size(); ++i) c = std::max(c, std::abs(static_cast<int>(e[i])));
    return c;
}

TEST(LimiteurConference, UneVoixSeuleGardeSonNiveau) {
    for (const double niveau : {0.1, 0.5, 0.75}) {
        SCOPED_TRACE(niveau);
        struct limiteur l;
        limiteur_initialiser(&l);
        const auto sortie = limiter(l, 1, niveau, 0.5);
        // Sample for sample what came in.
        for (std::size_t t = 0; t < sortie.size(); ++t)
            ASSERT_EQ(sortie[t], std::lround(niveau * 32767 * std::sin(2 * M_PI * 400 * t / FREQUENCE))) << t;
    }
}

// Up to the limit of calls (a listener hears the room and three others) and well beyond it,
// half-scale and full-scale voices: the sum is turned down under the ceiling, never cut.
TEST(LimiteurConference, PlusieursVoixNeSaturentJamais) {
    for (const int voix : {2, 4, 5, 8})
        for (const double niveau : {0.5, 1.0}) {
            SCOPED_TRACE(testing::Message() << voix << " voix à " << niveau);
            struct limiteur l;
            limiteur_initialiser(&l);
            const auto sortie = limiter(l, voix, niveau, 1.0);
            EXPECT_LE(crete(sortie), PLAFOND_MELANGE);
            // Turned down, not cut: only a block's loudest sample or so reaches the ceiling, where
            // cutting the sum there would hold whole stretches of every peak.
            EXPECT_LT(std::count_if(sortie.begin(), sortie.end(), [](std::int16_t e) { return std::abs(e) >= PLAFOND_MELANGE - 1; }),
                      static_cast<std::ptrdiff_t>(sortie.size() / 100));
            // And not turned down further than needed.
            EXPECT_GT(crete(sortie, sortie.size() / 2), PLAFOND_MELANGE * 9 / 10);
        }
}

// Once the others stop, the voice left comes back to its own level within a second.
TEST(LimiteurConference, LeNiveauRevientQuandLesAutresSeTaisent) {
    struct limiteur l;
    limiteur_initialiser(&l);
    (void)limiter(l, 4, 0.5, 0.5);
    const auto seule = limiter(l, 1, 0.5, 1.5);
    EXPECT_LT(crete(std::vector<std::int16_t>(seule.begin(), seule.begin() + BLOC)), 32767 * 0.5 * 0.8);
    EXPECT_NEAR(crete(seule, seule.size() - FREQUENCE / 2), 32767 * 0.5, 32767 * 0.5 * 0.02);
}

}  // namespace
}  // namespace quorlin::relais
