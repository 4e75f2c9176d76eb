/*
 * Tests the engine's tones: their synthesis as 8000 Hz WAV files, the choice of pattern and volume
 * under quiet hours, and the writing of the files to a folder. Synthesis gives the same bytes for
 * the same arguments, so written files are compared with a fresh synthesis, and samples are read
 * back through the native ringer's WAV reader. Settings lead to a ReglageSonnerie, which the
 * writer compares with the last one it wrote in order to skip needless work.
 */
#include "moteur/tonalites.hpp"

#include "commun/base64.hpp"
#include "commun/crypto.hpp"
#include "commun/journaliseur.hpp"
#include "faux/attendu.hpp"
#include "faux/dossier_temporaire.hpp"
#include "faux/environnement.hpp"
#include "moteur/sonnerie_native.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace quorlin::moteur::tonalites {
namespace {

namespace fs = std::filesystem;
using coffre::reglages::Reglages;

// Reads a tone back as samples and checks its rate. A failed check is not fatal here, since the
// function returns a value; an unreadable sound gives an empty list, which callers guard against
// by asserting the size before they use iterators.
std::vector<std::int16_t> echantillons(const Octets& wav) {
    auto son = sonnerie_native::lire_wav_sonnerie(wav);
    EXPECT_TRUE(son.has_value());
    if (!son) return {};
    EXPECT_EQ(son->taux, 8000u);
    return son->echantillons;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so a comparison with real content fails.
std::string lire(const fs::path& chemin) {
    std::ifstream entree(chemin, std::ios::binary);
    return {std::istreambuf_iterator<char>(entree), std::istreambuf_iterator<char>()};
}

// Turns synthesised bytes into the string type that lire returns, so the two can be compared.
std::string texte(const Octets& octets) { return {octets.begin(), octets.end()}; }

// Every tone at a glance: size, digest, and one sample in 1,999 (2,000 would meet only the
// zero crossings of the 440 Hz tones).
TEST(Tonalites, FichiersAttendus) {
    struct Cas {
        std::string nom;
        Octets wav;
    };
    const Cas cas[] = {
        {"sonnerie carillon 70", synthetiser_sonnerie("carillon", 70, false)},
        {"attente carillon 70", synthetiser_sonnerie("carillon", 70, true)},
        {"sonnerie douce 100", synthetiser_sonnerie("douce", 100, false)},
        {"sonnerie classique 35", synthetiser_sonnerie("classique", 35, false)},
        {"attente classique 35", synthetiser_sonnerie("classique", 35, true)},
        {"retour d'appel", synthetiser_cadence(1500, 3500, 1)},
        {"occupation", synthetiser_cadence(500, 500, 4)},
    };
    std::string obtenu;
    for (const auto& c : cas) {
        const auto son = echantillons(c.wav);
        // The digest catches a change anywhere in the file, while the samples give a readable hint
        // of where the sound differs.
        obtenu += fmt::format("{} : {} octets, {} échantillons, sha256 {}\n ", c.nom, c.wav.size(), son.size(),
                              commun::base64::encoder_hex(commun::crypto::sha256(c.wav)));
        // The 24,000 samples of a ring give 13 values, the last at index 12 * 1999 = 23988.
        for (std::size_t i = 0; i < son.size(); i += 1999) obtenu += fmt::format(" {}", son[i]);
        obtenu += "\n";
    }
    // The tones form one text, compared with the expected file as a whole.
    faux::verifier_attendu("moteur/attendu/tonalites.txt", obtenu);
}

TEST(Tonalites, EnteteWav) {
    const Octets wav = synthetiser_sonnerie("carillon", 70, false);
    // Three seconds at 8000 Hz are 24,000 samples of two bytes, plus the 44-byte header.
    ASSERT_EQ(wav.size(), 48044u);
    // Little-endian fields: 0xBBA4 is 48036, the file size less its first 8 bytes; 0x1F40 is the
    // 8000 Hz rate; 0x3E80 is 16000 bytes per second; 0xBB80 is the 48000 bytes of samples.
    const Octets attendu{'R', 'I', 'F', 'F', 0xA4, 0xBB, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                         1,   0,   1,    0,    0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0, 16, 0,
                         'd', 'a', 't', 'a', 0x80, 0xBB, 0, 0};
    EXPECT_EQ(Octets(wav.begin(), wav.begin() + 44), attendu);
    // The arguments are milliseconds of tone, milliseconds of silence and repetitions: (1500 +
    // 3500) * 8 = 40,000 samples, or 80,000 bytes.
    EXPECT_EQ(synthetiser_cadence(1500, 3500, 1).size(), 44u + 80000u);
    EXPECT_EQ(synthetiser_cadence(500, 500, 4).size(), 44u + 64000u);
}

TEST(Tonalites, VolumesEtMotifs) {
    for (const bool attente : {false, true}) {
        SCOPED_TRACE(attente ? "attente" : "sonnerie");
        // Volume 0 still gives a file of full length, filled with zeros.
        const auto muet = synthetiser_sonnerie("classique", 0, attente);
        EXPECT_EQ(muet.size(), 48044u);
        const auto son = echantillons(muet);
        EXPECT_TRUE(std::all_of(son.begin(), son.end(), [](auto e) { return e == 0; }));
        // A volume above 100 is treated as 100.
        EXPECT_EQ(synthetiser_sonnerie("douce", 150, attente), synthetiser_sonnerie("douce", 100, attente));
        const auto carillon = synthetiser_sonnerie("carillon", 70, attente);
        // Pattern names are case-sensitive, and one that is not recognised gives the chime.
        EXPECT_EQ(synthetiser_sonnerie("Douce", 70, attente), carillon);
        EXPECT_EQ(synthetiser_sonnerie("", 70, attente), carillon);
        // Shows that the equalities above come from the fallback and not from patterns that sound
        // alike.
        EXPECT_NE(synthetiser_sonnerie("douce", 70, attente), carillon);
    }
}

// Where sound stops: each note lasts 4,400 samples (0.55 s), and the call-waiting beep keeps the
// first three notes only.
TEST(Tonalites, DureeDesNotes) {
    struct Cas {
        std::string nom;
        Octets wav;
        std::size_t fin;  // first sample after the last note
    };
    // Each sum is the start of the last note plus its 4,400 samples. For "carillon" the last note
    // starts at 9760 (1.22 s) and ends at 14160, while its beep ends with the third note at 2560 +
    // 4400 = 6960.
    const Cas cas[] = {
        {"carillon", synthetiser_sonnerie("carillon", 100, false), 9760 + 4400},
        {"attente carillon", synthetiser_sonnerie("carillon", 100, true), 2560 + 4400},
        {"classique", synthetiser_sonnerie("classique", 100, false), 12480 + 4400},
        {"attente classique", synthetiser_sonnerie("classique", 100, true), 1280 + 4400},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        const auto son = echantillons(c.wav);
        // Fatal, because the ranges below rely on 24,000 samples being there.
        ASSERT_EQ(son.size(), 24000u);
        // Looks at the last 40 samples (5 ms) of the note, as a single one could fall on a zero
        // crossing.
        EXPECT_TRUE(std::any_of(son.begin() + static_cast<long>(c.fin) - 40, son.begin() + static_cast<long>(c.fin),
                                [](auto e) { return e != 0; }));
        EXPECT_TRUE(std::all_of(son.begin() + static_cast<long>(c.fin), son.end(), [](auto e) { return e == 0; }));
    }
    // The beep of "classique" starts on 440 Hz: its first sample after the attack's 10th.
    const auto beep = echantillons(synthetiser_sonnerie("classique", 100, true));
    // Sample 10 is at 1.25 ms, inside the 12 ms attack.
    const double t = 10.0 / 8000;
    // The fundamental plus 12 % of its second harmonic, scaled by a linear attack that has reached
    // 1.25 / 12, about a tenth, at this point.
    const double x = (std::sin(2 * M_PI * 440 * t) + 0.12 * std::sin(4 * M_PI * 440 * t)) * (t / 0.012);
    // The beep at volume 100 has a gain of 0.1. Here x is about -0.0248, so the expected sample is
    // -81.
    EXPECT_EQ(beep[10], static_cast<std::int16_t>(std::round(x * 0.1 * 32767)));
}

TEST(Tonalites, Cadences) {
    const auto retour = echantillons(synthetiser_cadence(1500, 3500, 1));
    ASSERT_EQ(retour.size(), 40000u);
    const auto occupation = echantillons(synthetiser_cadence(500, 500, 4));
    ASSERT_EQ(occupation.size(), 32000u);
    for (std::size_t r = 0; r < 4; ++r) {
        SCOPED_TRACE(r);
        // One repetition is 500 ms of tone and 500 ms of silence, 4,000 samples each, so
        // repetition r starts at r * 8000.
        const auto debut = occupation.begin() + static_cast<long>(r * 8000);
        EXPECT_EQ(*debut, 0);  // each repetition starts its ramp afresh
        EXPECT_TRUE(std::all_of(debut + 4000, debut + 8000, [](auto e) { return e == 0; }));
        const auto pic = *std::max_element(debut, debut + 4000);
        // The peak is about an eighth of full scale (32767 / 8 is near 4096). The lower bound
        // leaves room for samples that fall just beside the crest.
        EXPECT_GE(pic, 4090);
        EXPECT_LE(pic, 4096);
    }
    // 1500 ms of tone are 12,000 samples; the remaining 28,000 are silence.
    EXPECT_TRUE(std::all_of(retour.begin() + 12000, retour.end(), [](auto e) { return e == 0; }));
}

TEST(Tonalites, LireHeureMinutes) {
    struct Cas {
        std::string_view texte;
        std::optional<std::uint32_t> attendu;
    };
    // The text must have five characters once trimmed, with a colon between two numbers that may
    // carry a plus sign. So "7:00" is too short, while "+7:00" gives 7 * 60 = 420 and "1:000"
    // gives 60. Hours stop at 23 and minutes at 59, which makes 1439 the largest result.
    const Cas cas[] = {
        {"20:00", 1200}, {"07:00", 420},       {" 23:59\t", 1439}, {"00:00", 0},         {"+7:00", 420},
        {"7:+00", 420}, {"1:000", 60}, {"7:00", std::nullopt}, {"24:00", std::nullopt},
        {"12:60", std::nullopt}, {"12h30", std::nullopt}, {"12:3a", std::nullopt}, {":1200", std::nullopt},
        {"-1:00", std::nullopt}, {"", std::nullopt}, {"07:00:00", std::nullopt}, {"+:000", std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.texte);
        EXPECT_EQ(lire_heure_minutes(c.texte), c.attendu);
    }
}

// The period includes its start and excludes its end, and crosses midnight when the start is the
// later time. Equal or unreadable times switch it off. Inside it the volume is capped at 100 and
// divided by five, with a floor of 5 unless it is 0: 70 gives 14, 20 gives 5 rather than 4, and
// 150 gives 20.
TEST(Tonalites, HeuresCalmes) {
    faux::FuseauHoraire fuseau("UTC");
    struct Cas {
        // The instants are in UTC and the quiet hours in local time: 19:00Z is 23:00 in La
        // Réunion, and 21:00Z in July is 23:00 in Paris but 01:00 the next day in La Réunion.
        std::string_view nom, tz, instant;
        bool actif;
        std::string_view debut, fin;
        std::uint8_t volume, attendu;
    };
    // La Réunion is UTC+4 all year; Paris is UTC+2 in summer.
    const Cas cas[] = {
        {"23 h, volume 70", "Indian/Reunion", "2025-03-15T19:00:00Z", true, "20:00", "07:00", 70, 14},
        {"23 h, volume 20", "Indian/Reunion", "2025-03-15T19:00:00Z", true, "20:00", "07:00", 20, 5},
        {"23 h, volume 0", "Indian/Reunion", "2025-03-15T19:00:00Z", true, "20:00", "07:00", 0, 0},
        {"23 h, volume 150", "Indian/Reunion", "2025-03-15T19:00:00Z", true, "20:00", "07:00", 150, 20},
        {"midi", "Indian/Reunion", "2025-03-15T08:00:00Z", true, "20:00", "07:00", 70, 70},
        {"20 h pile", "Indian/Reunion", "2025-03-15T16:00:00Z", true, "20:00", "07:00", 70, 14},
        {"6 h 59", "Indian/Reunion", "2025-03-15T02:59:00Z", true, "20:00", "07:00", 70, 14},
        {"7 h pile", "Indian/Reunion", "2025-03-15T03:00:00Z", true, "20:00", "07:00", 70, 70},
        {"période de jour", "Indian/Reunion", "2025-03-15T08:00:00Z", true, "08:00", "18:00", 70, 14},
        {"après la période de jour", "Indian/Reunion", "2025-03-15T14:00:00Z", true, "08:00", "18:00", 70, 70},
        {"inactives", "Indian/Reunion", "2025-03-15T19:00:00Z", false, "20:00", "07:00", 70, 70},
        {"début égal à la fin", "Indian/Reunion", "2025-03-15T19:00:00Z", true, "20:00", "20:00", 70, 70},
        {"heure à un chiffre", "Indian/Reunion", "2025-03-15T19:00:00Z", true, "20:00", "7:00", 70, 70},
        {"heure d'été à Paris", "Europe/Paris", "2025-07-01T21:00:00Z", true, "20:00", "07:00", 70, 14},
        {"même instant à La Réunion", "Indian/Reunion", "2025-07-01T21:00:00Z", true, "20:00", "01:00", 70, 70},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        // The local hour depends on the process time zone, so it has to be set before the
        // calculation.
        fuseau.changer(std::string(c.tz));
        Reglages reglages;
        reglages.sonnerieMotif = "douce";
        reglages.volumeSonnerie = c.volume;
        reglages.heuresCalmes = {c.actif, std::string(c.debut), std::string(c.fin)};
        const auto instant = commun::temps::lire_rfc3339(c.instant);
        // Fatal, since valeur() below needs an instant that was read correctly.
        ASSERT_TRUE(instant);
        EXPECT_EQ(calculer_reglage_sonnerie(reglages, instant.valeur()), (ReglageSonnerie{"douce", c.attendu}));
    }
}

TEST(Tonalites, EcrireTonalites) {
    faux::DossierTemporaire dossier;
    // This folder does not exist yet; ecrire_tonalites creates it.
    const auto tonalites = dossier / "moteur";
    ASSERT_TRUE(ecrire_tonalites(tonalites));
    // With no settings at hand, the first files use the chime at volume 70.
    EXPECT_EQ(lire(tonalites / "sonnerie.wav"), texte(synthetiser_sonnerie("carillon", 70, false)));
    EXPECT_EQ(lire(tonalites / "signal-attente.wav"), texte(synthetiser_sonnerie("carillon", 70, true)));
    EXPECT_EQ(fs::file_size(tonalites / "retour-appel.wav"), 80044u);
    EXPECT_EQ(fs::file_size(tonalites / "occupation.wav"), 64044u);

    // The user's ring stays; the ringback and busy tones are written again.
    fs::remove(tonalites / "signal-attente.wav");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next call.
    std::ofstream(tonalites / "sonnerie.wav") << "la sonnerie de l'utilisateur";
    std::ofstream(tonalites / "occupation.wav") << "abîmé";
    ASSERT_TRUE(ecrire_tonalites(tonalites));
    EXPECT_EQ(lire(tonalites / "sonnerie.wav"), "la sonnerie de l'utilisateur");
    // While sonnerie.wav exists, a missing signal-attente.wav is not written again.
    EXPECT_FALSE(fs::exists(tonalites / "signal-attente.wav"));
    EXPECT_EQ(fs::file_size(tonalites / "occupation.wav"), 64044u);

    // A regular file stands where the folder should be, so the call has to report failure.
    std::ofstream(dossier / "fichier") << "pas un dossier";
    EXPECT_FALSE(ecrire_tonalites(dossier / "fichier"));
}

TEST(Tonalites, EcrireSonnerieMoteur) {
    commun::journaliseur::installer_journaliseur();
    faux::DossierTemporaire dossier;
    // Passed unlocked: the test holds no lock on it during the calls.
    std::mutex verrou;
    Reglages reglages;
    reglages.sonnerieMotif = "douce";
    reglages.volumeSonnerie = 40;
    std::optional<fs::path> dossier_tonalites;
    // Both input and output: the setting last written with success, or nothing before the first
    // one.
    std::optional<ReglageSonnerie> derniere;

    ecrire_sonnerie_moteur(verrou, reglages, dossier_tonalites, derniere);  // no tone folder yet
    // Staying empty matters: a value stored here would make the first real call skip its files.
    EXPECT_FALSE(derniere);

    dossier_tonalites = dossier / "tonalites";
    ecrire_sonnerie_moteur(verrou, reglages, dossier_tonalites, derniere);
    EXPECT_EQ(derniere, (ReglageSonnerie{"douce", 40}));
    EXPECT_EQ(lire(*dossier_tonalites / "sonnerie.wav"), texte(synthetiser_sonnerie("douce", 40, false)));
    EXPECT_EQ(lire(*dossier_tonalites / "signal-attente.wav"), texte(synthetiser_sonnerie("douce", 40, true)));

    // The same ring is not written again...
    std::ofstream(*dossier_tonalites / "sonnerie.wav") << "inchangé";
    ecrire_sonnerie_moteur(verrou, reglages, dossier_tonalites, derniere);
    // The marker text survives because the setting equals derniere; the content of the file is not
    // looked at.
    EXPECT_EQ(lire(*dossier_tonalites / "sonnerie.wav"), "inchangé");
    // ...but a new pattern name is, even one that sounds like the chime.
    reglages.sonnerieMotif = "inconnu";
    ecrire_sonnerie_moteur(verrou, reglages, dossier_tonalites, derniere);
    // The name is kept as given, although the sound written is the chime, so the comparison is
    // made on settings and not on the resulting audio.
    EXPECT_EQ(derniere, (ReglageSonnerie{"inconnu", 40}));
    EXPECT_EQ(lire(*dossier_tonalites / "sonnerie.wav"), texte(synthetiser_sonnerie("carillon", 40, false)));

    // A failure is logged and the next call tries again.
    std::ofstream(dossier / "fichier") << "pas un dossier";
    // A path below a regular file cannot be created as a folder, which makes the writing fail.
    dossier_tonalites = dossier / "fichier" / "tonalites";
    // The new volume makes the setting differ from derniere; without it the call would skip the
    // writing and log nothing.
    reglages.volumeSonnerie = 90;
    testing::internal::CaptureStderr();
    ecrire_sonnerie_moteur(verrou, reglages, dossier_tonalites, derniere);
    const std::string journal = testing::internal::GetCapturedStderr();
    EXPECT_EQ(journal.rfind("[quorlin] WARN sonnerie du moteur non écrite : ", 0), 0u) << journal;
    // The setting from before the failure is kept; recording volume 90 here would make the next
    // call take the missing files as written.
    EXPECT_EQ(derniere, (ReglageSonnerie{"inconnu", 40}));
}

}  // namespace
}  // namespace quorlin::moteur::tonalites
