#include "commun/temps.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace {

using namespace quorlin::commun::temps;
using namespace std::chrono;
using namespace std::chrono_literals;

Instant le(year_month_day date, nanoseconds heure = 0ns) { return Instant{sys_days{date}} + heure; }

const Instant QUINZE_MARS = le(2025y / March / 15, 14h + 30min);
const Instant PREMIER_PAS = le(1969y / July / 20, 20h + 17min + 40s);

TEST(Temps, Rfc3339UtcChoisitSesChiffresDeFraction) {
    struct Cas { Instant instant; std::string_view attendu; };
    const Cas cas[] = {
        {QUINZE_MARS, "2025-03-15T14:30:00Z"},
        {QUINZE_MARS + 250ms, "2025-03-15T14:30:00.250Z"},
        {QUINZE_MARS + 123456us, "2025-03-15T14:30:00.123456Z"},
        {QUINZE_MARS + 123456789ns, "2025-03-15T14:30:00.123456789Z"},
        {QUINZE_MARS + 1ns, "2025-03-15T14:30:00.000000001Z"},
        {QUINZE_MARS + 1000ns, "2025-03-15T14:30:00.000001Z"},
        {le(2024y / February / 29, 23h + 59min + 59s), "2024-02-29T23:59:59Z"},
        {Instant{}, "1970-01-01T00:00:00Z"},
        {Instant{} - 500ms, "1969-12-31T23:59:59.500Z"},
        {Instant{} - 1ns, "1969-12-31T23:59:59.999999999Z"},
        {PREMIER_PAS, "1969-07-20T20:17:40Z"},
        {Instant::min(), "1677-09-21T00:12:43.145224192Z"},
        {Instant::max(), "2262-04-11T23:47:16.854775807Z"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.attendu);
        EXPECT_EQ(rfc3339_utc(c.instant), c.attendu);
        EXPECT_EQ(lire_rfc3339(c.attendu).valeur(), c.instant);
    }
}

// The fixed precisions cut towards the past, never round.
TEST(Temps, Rfc3339UtcAPrecisionImposee) {
    struct Cas { Instant instant; Fraction fraction; std::string_view attendu; };
    const Cas cas[] = {
        {QUINZE_MARS + 123456789ns, Fraction::Secondes, "2025-03-15T14:30:00Z"},
        {QUINZE_MARS + 123456789ns, Fraction::Millisecondes, "2025-03-15T14:30:00.123Z"},
        {QUINZE_MARS + 999999999ns, Fraction::Millisecondes, "2025-03-15T14:30:00.999Z"},
        {QUINZE_MARS + 123456789ns, Fraction::Microsecondes, "2025-03-15T14:30:00.123456Z"},
        {QUINZE_MARS, Fraction::Millisecondes, "2025-03-15T14:30:00.000Z"},
        {QUINZE_MARS, Fraction::Nanosecondes, "2025-03-15T14:30:00.000000000Z"},
        {Instant{} - 1ns, Fraction::Millisecondes, "1969-12-31T23:59:59.999Z"},
        {Instant{} - 1ns, Fraction::Secondes, "1969-12-31T23:59:59Z"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.attendu);
        EXPECT_EQ(rfc3339_utc(c.instant, c.fraction), c.attendu);
    }
}

TEST(Temps, LectureRfc3339Acceptee) {
    struct Cas { std::string_view texte; Instant attendu; };
    const Cas cas[] = {
        {"2025-03-15T14:30:00Z", QUINZE_MARS},
        {"2025-03-15t14:30:00z", QUINZE_MARS},
        {"2025-03-15 14:30:00Z", QUINZE_MARS},
        {"2025-03-15T16:30:00+02:00", QUINZE_MARS},
        {"2025-03-15T09:00:00-05:30", QUINZE_MARS},
        {"2025-03-15T14:30:00-00:00", QUINZE_MARS},
        {"2025-03-16T14:29:00+23:59", QUINZE_MARS},
        {"2025-03-16T00:30:00+10:00", QUINZE_MARS},
        {"2025-03-15T14:30:00.5Z", QUINZE_MARS + 500ms},
        {"2025-03-15T14:30:00.000000001Z", QUINZE_MARS + 1ns},
        // Digits past the ninth are read and dropped.
        {"2025-03-15T14:30:00.1234567899Z", QUINZE_MARS + 123456789ns},
        {"2024-02-29T00:00:00Z", le(2024y / February / 29)},
        {"2000-02-29T12:00:00+01:00", le(2000y / February / 29, 11h)},
        {"1969-07-20T21:17:40+01:00", PREMIER_PAS},
        {"1900-01-01T00:00:00Z", le(1900y / January / 1)},
        // A leap second is the first second of the next minute.
        {"2016-12-31T23:59:60Z", le(2017y / January / 1)},
        {"2016-12-31T23:59:60.5Z", le(2017y / January / 1, 500ms)},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.texte);
        auto lu = lire_rfc3339(c.texte);
        ASSERT_TRUE(lu.ok()) << lu.erreur();
        EXPECT_EQ(*lu, c.attendu);
    }
}

TEST(Temps, LectureRfc3339RefuseeAvecLeMessageDuLecteur) {
    constexpr std::string_view COURT = "premature end of input";
    constexpr std::string_view INVALIDE = "input contains invalid characters";
    constexpr std::string_view HORS = "input is out of range";
    constexpr std::string_view TROP = "trailing input";
    struct Cas { std::string_view texte, message; };
    const Cas cas[] = {
        {"", COURT},
        {"2025", COURT},
        {"2025-03-15", COURT},
        {"2025-03-15T14:30", COURT},
        {"2025-03-15T14:30:00", COURT},
        {"2025-03-15T14:30:00.", COURT},
        {"2025-03-15T14:30:00+02", COURT},
        {"2025-03-15T14:30:00+02:0", COURT},
        {"2025-3-15T14:30:00Z", INVALIDE},
        {"25-03-15T14:30:00Z", INVALIDE},
        {"2025/03/15T14:30:00Z", INVALIDE},
        {"2025-03-15_14:30:00Z", INVALIDE},
        {"2025-03-15T14h30:00Z", INVALIDE},
        {"2025-03-15T14:30:00.Z", INVALIDE},
        {"2025-03-15T14:30:00,5Z", INVALIDE},
        {"2025-03-15T14:30:00+0200", INVALIDE},
        {"2025-03-15T14:30:00UTC", INVALIDE},
        {" 2025-03-15T14:30:00Z", INVALIDE},
        {"+2025-03-15T14:30:00Z", INVALIDE},
        {"2025-13-01T00:00:00Z", HORS},
        {"2025-00-10T00:00:00Z", HORS},
        {"2025-03-00T00:00:00Z", HORS},
        {"2025-03-32T00:00:00Z", HORS},
        {"2025-02-29T00:00:00Z", HORS},
        {"2025-02-30T00:00:00Z", HORS},
        {"2025-04-31T00:00:00Z", HORS},
        {"1900-02-29T00:00:00Z", HORS},
        {"2025-03-15T24:00:00Z", HORS},
        {"2025-03-15T14:60:00Z", HORS},
        {"2025-03-15T14:30:61Z", HORS},
        {"2025-03-15T14:30:00+24:00", HORS},
        {"2025-03-15T14:30:00-99:00", HORS},
        {"2025-03-15T14:30:00+02:60", HORS},
        {"1600-01-01T00:00:00Z", HORS},
        {"2263-01-01T00:00:00Z", HORS},
        {"2262-04-11T23:47:16.854775808Z", HORS},
        {"2025-03-15T14:30:00Zx", TROP},
        {"2025-03-15T14:30:00Z ", TROP},
        {"2025-03-15T14:30:00+02:00:00", TROP},
        {"2025-03-15T14:30:00Z\n", TROP},
        // The text is read to its end before the calendar is checked.
        {"2025-02-30T00:00:00Z!", TROP},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.texte);
        auto lu = lire_rfc3339(c.texte);
        ASSERT_FALSE(lu.ok());
        EXPECT_EQ(lu.erreur(), c.message);
    }
}

TEST(Temps, AllerRetourUtc) {
    for (Instant instant : {QUINZE_MARS + 7ns, PREMIER_PAS + 1us, Instant{} - 1s - 1ns,
                            le(2024y / February / 29, 12h), Instant::min(), Instant::max()}) {
        for (Fraction fraction : {Fraction::Auto, Fraction::Nanosecondes}) {
            const std::string texte = rfc3339_utc(instant, fraction);
            SCOPED_TRACE(texte);
            EXPECT_EQ(lire_rfc3339(texte).valeur(), instant);
        }
    }
}

TEST(Temps, SecondesEtMillisecondesUnix) {
    EXPECT_EQ(unix_secondes(QUINZE_MARS + 999ms), 1742049000);
    EXPECT_EQ(unix_millisecondes(QUINZE_MARS + 999999ns), 1742049000000);
    EXPECT_EQ(unix_secondes(Instant{} - 1ns), -1);
    EXPECT_EQ(unix_millisecondes(Instant{} - 1ns), -1);
    EXPECT_EQ(depuis_unix_secondes(1742049000).valeur(), QUINZE_MARS);
    EXPECT_EQ(depuis_unix_millisecondes(1742049000250).valeur(), QUINZE_MARS + 250ms);
    EXPECT_EQ(depuis_unix_secondes(-14182940).valeur(), PREMIER_PAS);

    constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
    constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
    EXPECT_TRUE(depuis_unix_secondes(9223372036).ok());
    EXPECT_TRUE(depuis_unix_millisecondes(MAX / 1'000'000).ok());
    for (std::int64_t hors : {MAX, MIN, std::int64_t{9223372037}, std::int64_t{-9223372037}}) {
        SCOPED_TRACE(hors);
        EXPECT_EQ(depuis_unix_secondes(hors).erreur(), "input is out of range");
    }
    EXPECT_FALSE(depuis_unix_millisecondes(MAX / 1'000'000 + 1).ok());
    EXPECT_FALSE(depuis_unix_millisecondes(MIN).ok());
}

// Local time under a zone set for the test, restored afterwards.
class TempsLocal : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) ancien_ = tz;
        zone("Europe/Paris");
    }
    void TearDown() override {
        if (ancien_)
            setenv("TZ", ancien_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void zone(const char* nom) {
        setenv("TZ", nom, 1);
        tzset();
    }

private:
    std::optional<std::string> ancien_;
};

TEST_F(TempsLocal, ParisAutourDesChangementsDHeure) {
    struct Cas { Instant instant; std::string_view rfc3339, fichier; };
    const Cas cas[] = {
        {le(2026y / March / 29, 59min + 59s), "2026-03-29T01:59:59+01:00", "20260329-015959"},
        {le(2026y / March / 29, 1h), "2026-03-29T03:00:00+02:00", "20260329-030000"},
        {le(2026y / March / 29, 1h + 250ms), "2026-03-29T03:00:00.250+02:00", "20260329-030000"},
        {le(2026y / October / 25, 59min + 59s), "2026-10-25T02:59:59+02:00", "20261025-025959"},
        {le(2026y / October / 25, 1h), "2026-10-25T02:00:00+01:00", "20261025-020000"},
        {le(2024y / February / 29, 23h + 30min), "2024-03-01T00:30:00+01:00", "20240301-003000"},
        {PREMIER_PAS, "1969-07-20T21:17:40+01:00", "19690720-211740"},
        {Instant{} - 1s, "1970-01-01T00:59:59+01:00", "19700101-005959"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.rfc3339);
        EXPECT_EQ(rfc3339_local(c.instant), c.rfc3339);
        EXPECT_EQ(horodatage_fichier(c.instant), c.fichier);
        EXPECT_EQ(lire_rfc3339(c.rfc3339).valeur(), std::chrono::floor<milliseconds>(c.instant));
    }
    EXPECT_EQ(rfc3339_local(le(2026y / March / 29, 1h + 123456789ns), Fraction::Secondes),
              "2026-03-29T03:00:00+02:00");
    EXPECT_EQ(formater_local(le(2026y / March / 29, 1h + 5min), "%H:%M"), "03:05");
    EXPECT_EQ(decomposer_local(le(2026y / March / 29, 1h)).tm_gmtoff, 7200);
}

// Paris mean time was 9 min 21 s ahead of UTC: the text keeps whole minutes and still names the
// same instant.
TEST_F(TempsLocal, DecalageHorsMinuteEntiere) {
    const Instant instant = le(1900y / January / 1);
    const std::string texte = rfc3339_local(instant);
    EXPECT_TRUE(texte.ends_with("+00:09")) << texte;
    EXPECT_EQ(lire_rfc3339(texte).valeur(), instant);
}

TEST_F(TempsLocal, SuitLeChangementDeZone) {
    zone("UTC");
    EXPECT_EQ(rfc3339_local(QUINZE_MARS), "2025-03-15T14:30:00+00:00");
    zone("America/St_Johns");
    EXPECT_EQ(rfc3339_local(QUINZE_MARS), "2025-03-15T12:00:00-02:30");
    EXPECT_EQ(horodatage_fichier(QUINZE_MARS), "20250315-120000");
}

}  // namespace
