/*
 * Checks the path from engine statistics text to a call's quality: one figure is read by its key,
 * a whole reply becomes a Statistiques, and appliquer_releve compares successive readings held in
 * the Appel. Loss is judged on the change between two readings, so the tests feed a first one as a
 * baseline before expecting a measure.
 */
#include "coeur/qualite.hpp"

#include <gtest/gtest.h>

namespace quorlin::coeur::qualite {
namespace {

using appel::Appel;
using appel::QualiteAppel;
using namespace std::chrono_literals;

TEST(Qualite, LireValeurStatistique) {
    struct Cas {
        std::string_view ligne, cle;
        std::optional<double> attendu;
    };
    // The number starts right after the key and may be followed by a unit. A malformed one such as
    // 1.2.3 gives nothing rather than 1.2, and the first of two matches wins.
    const Cas cas[] = {
        {"member 1: lost=0 Jitter=12.5ms RTT=40ms", "Jitter=", 12.5},
        {"member 1: lost=0 Jitter=12.5ms RTT=40ms", "RTT=", 40},
        {"lost=-3 x", "lost=", -3},
        {"lost=--3", "lost=", std::nullopt},
        {"lost=1.2.3", "lost=", std::nullopt},
        {"lost=ms", "lost=", std::nullopt},
        {"rcvd=5", "lost=", std::nullopt},
        {"lost=7 lost=9", "lost=", 7},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.ligne);
        EXPECT_EQ(lire_valeur_statistique(c.ligne, c.cle), c.attendu);
    }
}

TEST(Qualite, LireStatistiques) {
    const auto lues = lire_statistiques("stats\n seq_put=65530 \n  member 1: lost=0 Jitter=12.5ms RTT=40ms\n rcvd=1000\n");
    ASSERT_TRUE(lues);
    EXPECT_EQ(*lues, (Statistiques{0, 12.5, 40, 1000, 65530}));
    // Missing RTT counts as 0; missing lost, jitter or received figure makes the reply unusable.
    EXPECT_EQ(lire_statistiques("member a lost=1 Jitter=2\nrcvd=3")->rtt, 0);
    // The third text holds all three required figures, but its line says membre instead of member,
    // so its lost and jitter are not picked up.
    for (const char* texte : {"member a Jitter=2\nrcvd=3", "member a lost=1 Jitter=2", "membre lost=1 Jitter=2\nrcvd=3"}) {
        SCOPED_TRACE(texte);
        EXPECT_FALSE(lire_statistiques(texte));
    }
}

// Readings 3 s apart on one call.
struct Suite {
    // After relever, t is already the time of the next reading, 3 s ahead of the one just applied.
    Appel appel;
    commun::temps::Instant t = commun::temps::maintenant();
    void relever(Statistiques s) {
        appliquer_releve(appel, s, t);
        t += 3s;
    }
};

TEST(Qualite, PerteSurLIntervalle) {
    Suite suite;
    suite.relever({0, 12.5, 40, 1000, std::nullopt});
    // The first reading only stores the counters.
    EXPECT_FALSE(suite.appel.mesures);
    EXPECT_EQ(suite.appel.silenceDepuis, suite.appel.dernierReleveLe);
    // Lost rises by 5 and received by 95, so 5 of 100 expected packets gives 5.0.
    suite.relever({5, 12.5, 40, 1095, std::nullopt});
    ASSERT_TRUE(suite.appel.mesures);
    EXPECT_EQ(*suite.appel.mesures, (appel::Mesures{5.0, 12.5, 40}));
    EXPECT_EQ(suite.appel.qualite, QualiteAppel::Mauvaise);
    // One lost in three expected: 33.3; no RTT keeps the previous figure.
    suite.relever({6, 10, 0, 1097, std::nullopt});
    EXPECT_EQ(*suite.appel.mesures, (appel::Mesures{33.3, 10, 40}));
}

// Sequence numbers are 16-bit: from 65530 to 4 is 10 packets modulo 65536, matching the 10
// received, so the loss is 0.
TEST(Qualite, NumerosDeSequenceAuPassageDuZero) {
    Suite suite;
    suite.relever({0, 5, 20, 100, 65530});
    suite.relever({0, 5, 20, 110, 4});
    ASSERT_TRUE(suite.appel.mesures);
    EXPECT_EQ(suite.appel.mesures->perte, 0.0);
    EXPECT_EQ(suite.appel.qualite, QualiteAppel::Bonne);
}

TEST(Qualite, SansVoixNiPerteRienNeChange) {
    Suite suite;
    suite.relever({0, 5, 20, 100, std::nullopt});
    // With no packet received or lost since, the silence must keep its first start time, not
    // restart at each reading.
    const auto silence = suite.appel.silenceDepuis;
    suite.relever({0, 5, 20, 100, std::nullopt});
    EXPECT_FALSE(suite.appel.mesures);
    EXPECT_EQ(suite.appel.qualite, QualiteAppel::Inconnue);
    EXPECT_EQ(suite.appel.silenceDepuis, silence);
    EXPECT_EQ(suite.appel.dernierReleveAudio->recus, 100);
}

TEST(Qualite, ChiffresRtcpRecentsGardes) {
    Suite suite;
    suite.relever({0, 5, 20, 100, std::nullopt});
    // This dates the last measure 3 s before the next reading. Computed from the counters, the
    // loss would be 50 of 100, yet mesures stays empty, while the silence start and the stored
    // counters still advance.
    suite.appel.derniereMesure = suite.t - 3s;
    suite.relever({50, 5, 20, 150, std::nullopt});
    EXPECT_FALSE(suite.appel.mesures);
    EXPECT_EQ(suite.appel.silenceDepuis, suite.appel.dernierReleveLe);
    EXPECT_EQ(suite.appel.dernierReleveAudio->perdus, 50);
}

}  // namespace
}  // namespace quorlin::coeur::qualite
