/*
 * Tests the native ringer, which reads a WAV sound held in memory and loops it on an ALSA output
 * from a thread of its own. Small builders assemble WAV bytes, sound or deliberately damaged, for
 * the reader and the player. An AlsaEssai object, shared with the ringer, stands in for the sound
 * system and records openings, closings and frames. The tests stop or destroy the ringer, or wait
 * for a closing, before they read the results that depend on the playing thread.
 */
#include "moteur/sonnerie_native.hpp"

#include "alsa_essai.hpp"
#include "commun/journaliseur.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace quorlin::moteur::sonnerie_native {
namespace {

using namespace std::chrono_literals;
using essai::AlsaEssai;
using Octets = std::vector<std::uint8_t>;

// WAV numbers are little-endian, so the low byte goes first; the cast drops the high one.
void ajouter_u16(Octets& o, std::uint16_t v) {
    o.push_back(static_cast<std::uint8_t>(v));
    o.push_back(static_cast<std::uint8_t>(v >> 8));
}
// The low half goes first too: 44100, or 0xAC44, is stored as 44 AC 00 00.
void ajouter_u32(Octets& o, std::uint32_t v) {
    ajouter_u16(o, static_cast<std::uint16_t>(v));
    ajouter_u16(o, static_cast<std::uint16_t>(v >> 16));
}
// The announced size is separate from the content so that a test can make a chunk lie about its
// length. No pad byte is added after odd content; a caller that wants one puts it in the content.
void ajouter_morceau(Octets& o, std::string_view id, std::uint32_t taille_annoncee, const Octets& contenu) {
    o.insert(o.end(), id.begin(), id.end());
    ajouter_u32(o, taille_annoncee);
    o.insert(o.end(), contenu.begin(), contenu.end());
}
Octets format(std::uint16_t code, std::uint16_t canaux, std::uint32_t taux, std::uint16_t bits) {
    Octets f;
    ajouter_u16(f, code);
    ajouter_u16(f, canaux);
    ajouter_u32(f, taux);
    // Bytes per second, then bytes per frame: 8000 Hz in 16-bit mono gives 16000 and 2.
    ajouter_u32(f, taux * canaux * bits / 8);
    ajouter_u16(f, static_cast<std::uint16_t>(canaux * bits / 8));
    ajouter_u16(f, bits);
    return f;
}
Octets echantillons_octets(const std::vector<std::int16_t>& echantillons) {
    Octets d;
    // The cast keeps the two's complement bits, so -2 is stored as FE FF.
    for (auto e : echantillons) ajouter_u16(d, static_cast<std::uint16_t>(e));
    return d;
}
// RIFF/WAVE around the given chunks (the RIFF size is not read, so it is left rough).
Octets riff(const Octets& morceaux) {
    Octets o{'R', 'I', 'F', 'F'};
    ajouter_u32(o, static_cast<std::uint32_t>(morceaux.size() + 4));
    o.insert(o.end(), {'W', 'A', 'V', 'E'});
    o.insert(o.end(), morceaux.begin(), morceaux.end());
    return o;
}
// A plain 16-bit mono file: 12 bytes of RIFF header, 24 for "fmt " and 8 for the head of "data",
// so 44 bytes plus two per sample.
Octets wav(const std::vector<std::int16_t>& echantillons, std::uint32_t taux = 8000) {
    Octets m;
    ajouter_morceau(m, "fmt ", 16, format(1, 1, taux, 16));
    const Octets d = echantillons_octets(echantillons);
    ajouter_morceau(m, "data", static_cast<std::uint32_t>(d.size()), d);
    return riff(m);
}

TEST(SonnerieNative, LectureWav) {
    const Octets fmt_ok = format(1, 1, 8000, 16);
    const Octets donnees = echantillons_octets({1, -2, 3});
    // Builds a file from listed chunks in the given order. The optional size replaces the
    // announced size of "data" chunks and leaves their content as it is.
    auto avec = [](std::initializer_list<std::pair<std::string_view, Octets>> morceaux,
                   std::optional<std::uint32_t> taille_data = std::nullopt) {
        Octets m;
        for (const auto& [id, contenu] : morceaux)
            ajouter_morceau(m, id, id == "data" && taille_data ? *taille_data : static_cast<std::uint32_t>(contenu.size()),
                            contenu);
        return riff(m);
    };
    Octets impair;  // an odd chunk before "fmt ": its pad byte is skipped
    // Three bytes are announced but four are written, the last being the pad byte.
    ajouter_morceau(impair, "LIST", 3, {'a', 'b', 'c', 0});
    ajouter_morceau(impair, "fmt ", 16, fmt_ok);
    ajouter_morceau(impair, "data", 6, donnees);
    // The cut chunk has to come last so that the file ends inside it. The total is 12 + 14 + 18 =
    // 44 bytes, no shorter than an empty wav().
    Octets fmt_coupe = riff({});  // a "fmt " whose 16 bytes do not all lie in the file
    ajouter_morceau(fmt_coupe, "data", 6, donnees);
    ajouter_morceau(fmt_coupe, "fmt ", 16, Octets(fmt_ok.begin(), fmt_ok.begin() + 10));
    Octets pas_riff = wav({1, -2, 3});
    pas_riff[0] = 'X';
    Octets court = wav({1});
    // The file had 46 bytes; 43 is one less than a complete header.
    court.resize(43);

    struct Cas {
        std::string nom;
        Octets octets;
        std::optional<std::vector<std::int16_t>> attendu;
        std::uint32_t taux = 8000;
    };
    // Accepted sounds are 16-bit mono PCM with a rate above zero and at least one whole sample.
    // When "fmt " or "data" is repeated, the last one counts, so a stereo format followed by a
    // mono one is accepted. A "data" chunk announcing 1,000 bytes with five present is cut to what
    // the file holds: samples 1 and 2, with the odd fifth byte dropped.
    const std::vector<Cas> cas = {
        {"valide", wav({1, -2, 3}), std::vector<std::int16_t>{1, -2, 3}},
        {"autre taux", wav({7}, 44100), std::vector<std::int16_t>{7}, 44100},
        {"données vides (44 octets)", wav({}), std::nullopt},
        {"stéréo", avec({{"fmt ", format(1, 2, 8000, 16)}, {"data", donnees}}), std::nullopt},
        {"8 bits", avec({{"fmt ", format(1, 1, 8000, 8)}, {"data", donnees}}), std::nullopt},
        {"flottant", avec({{"fmt ", format(3, 1, 8000, 16)}, {"data", donnees}}), std::nullopt},
        {"taux nul", avec({{"fmt ", format(1, 1, 0, 16)}, {"data", donnees}}), std::nullopt},
        {"sans fmt", avec({{"data", donnees}}), std::nullopt},
        {"sans data", avec({{"fmt ", fmt_ok}, {"LIST", Octets(8, 0)}}), std::nullopt},
        {"une donnée d'un octet", avec({{"fmt ", fmt_ok}, {"data", Octets{5}}, {"LIST", Octets(8, 0)}}), std::nullopt},
        {"data plus longue que le fichier", avec({{"fmt ", fmt_ok}, {"data", Octets{1, 0, 2, 0, 3}}}, 1000),
         std::vector<std::int16_t>{1, 2}},
        {"morceau impair avant fmt", riff(impair), std::vector<std::int16_t>{1, -2, 3}},
        {"le dernier fmt compte", avec({{"fmt ", format(1, 2, 8000, 16)}, {"fmt ", fmt_ok}, {"data", donnees}}),
         std::vector<std::int16_t>{1, -2, 3}},
        {"le dernier data compte", avec({{"fmt ", fmt_ok}, {"data", donnees}, {"data", echantillons_octets({9})}}),
         std::vector<std::int16_t>{9}},
        {"fmt coupé par la fin du fichier", fmt_coupe, std::nullopt},
        {"pas RIFF", pas_riff, std::nullopt},
        {"43 octets", court, std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        const auto son = lire_wav_sonnerie(c.octets);
        // Fatal on purpose: with a mismatch, the dereference of c.attendu below could hit an empty
        // optional.
        ASSERT_EQ(son.has_value(), c.attendu.has_value());
        if (son) {
            EXPECT_EQ(son->echantillons, *c.attendu);
            EXPECT_EQ(son->taux, c.taux);
        }
    }
}

// 400 samples at 8000 Hz last 50 ms, so a ring that goes on longer has to loop.
const Octets SON = wav(std::vector<std::int16_t>(400, 100));

// Which output rings for each choice; the default output is the "null" PCM here.
TEST(SonnerieNative, ChoixDeLaSortie) {
    // The warnings compared below go through this logger to stderr.
    commun::journaliseur::installer_journaliseur();
    struct Cas {
        std::optional<std::string> sortie;
        std::vector<std::string> ouvertures;
        bool avertissement;
    };
    // A missing or blank choice means the default output, and a name is trimmed before use. The
    // expected openings include failed attempts, so "inexistant" appears ahead of the default that
    // replaces it.
    const Cas cas[] = {
        {std::nullopt, {"(défaut)"}, false},
        {"   ", {"(défaut)"}, false},
        {" null ", {"null"}, false},
        {"micro-usb", {"(défaut)"}, true},  // a capture device is refused before opening
        {"inexistant", {"inexistant", "(défaut)"}, true},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.sortie.value_or("(aucune)"));
        auto alsa = std::make_shared<AlsaEssai>();
        // The direction "Input" is what marks this device as capture.
        alsa->indices = {{"micro-usb", "Micro USB", "Input"}};
        SonnerieNative sonnerie(alsa);
        testing::internal::CaptureStderr();
        const auto joue = sonnerie.jouer_sonnerie(SON, c.sortie);
        // The capture ends before the fatal assertion below; returning with it still on would
        // break the next CaptureStderr, as GoogleTest allows one at a time.
        const std::string journal = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(joue) << joue.erreur();
        EXPECT_TRUE(sonnerie.sonnerie_disponible());
        EXPECT_EQ(alsa->ouvertures(), c.ouvertures);
        EXPECT_EQ(journal.find("[quorlin] WARN sonnerie vidéo : sortie « Sonnerie » indisponible (") == 0,
                  c.avertissement)
            << journal;
        sonnerie.arreter_sonnerie();
        // One closing even after two attempts: an output that failed to open is not closed. The
        // count can be read at once because stopping waits for the playing thread.
        EXPECT_EQ(alsa->fermes(), 1);
    }
}

TEST(SonnerieNative, SortieParDefautEnEchec) {
    // The default name is missing too, so the fallback also fails.
    auto alsa = std::make_shared<AlsaEssai>(AlsaEssai::Mode::nul, "inexistant-aussi");
    SonnerieNative sonnerie(alsa);
    const auto joue = sonnerie.jouer_sonnerie(SON, "inexistant");
    ASSERT_FALSE(joue);
    // The error returned is that of the default output, the last one tried. The test compares the
    // start of the message and leaves the reason after the colon open.
    EXPECT_EQ(joue.erreur().rfind("sortie audio « inexistant-aussi » introuvable : ", 0), 0u) << joue.erreur();
}

TEST(SonnerieNative, SonIllisibleArreteLaSonnerieEnCours) {
    auto alsa = std::make_shared<AlsaEssai>(AlsaEssai::Mode::enregistre);
    SonnerieNative sonnerie(alsa);
    ASSERT_TRUE(sonnerie.jouer_sonnerie(SON, std::nullopt));
    // An unreadable sound is refused without opening an output, yet the ring in progress stops:
    // one opening and one closing in total.
    const auto joue = sonnerie.jouer_sonnerie(wav({}), std::nullopt);
    ASSERT_FALSE(joue);
    EXPECT_EQ(joue.erreur(), "sonnerie illisible");
    EXPECT_EQ(alsa->ouverts(), 1);
    EXPECT_EQ(alsa->fermes(), 1);
    sonnerie.arreter_sonnerie();  // nothing left to stop
    EXPECT_EQ(alsa->fermes(), 1);
}

// The sound repeats without a gap until stopped, and the device is never fed much faster than it
// plays, even when it takes every frame at once.
TEST(SonnerieNative, BoucleSansTrouAuRythmeDuSon) {
    auto alsa = std::make_shared<AlsaEssai>(AlsaEssai::Mode::enregistre);
    std::vector<std::int16_t> motif(97);
    // Values run from -14000 to 14800 in steps of 300, all different, so a lost, doubled or
    // misplaced frame shows. The unsigned subtraction wraps for small i, and the cast brings back
    // the negative value.
    for (std::size_t i = 0; i < motif.size(); ++i) motif[i] = static_cast<std::int16_t>(i * 300 - 14000);
    const auto debut = std::chrono::steady_clock::now();
    {
        SonnerieNative sonnerie(alsa);
        ASSERT_TRUE(sonnerie.jouer_sonnerie(wav(motif), std::nullopt));
        std::this_thread::sleep_for(150ms);
    }  // releasing the ringer stops it
    // Taken after the ringer is destroyed, so the time spent stopping counts as playing time.
    const auto ecoule = std::chrono::steady_clock::now() - debut;
    EXPECT_EQ(alsa->fermes(), 1);
    const auto trames = alsa->trames();
    // 291 frames are about 36 ms of sound, a low bar for a 150 ms wait that still proves several
    // loops.
    ASSERT_GT(trames.size(), 3 * motif.size());
    for (std::size_t i = 0; i < trames.size(); ++i)
        ASSERT_EQ(trames[i], motif[i % motif.size()]) << "trame " << i;
    // 8000 Hz is 8 frames per millisecond. The 500 ms margin lets the ringer fill ahead: 150 ms
    // elapsed would allow 650 * 8 = 5,200 frames.
    const auto limite = std::chrono::duration_cast<std::chrono::milliseconds>(ecoule + 500ms).count() * 8;
    EXPECT_LE(static_cast<long>(trames.size()), limite);
}

TEST(SonnerieNative, DeuxSonneriesSeSuccedent) {
    auto alsa = std::make_shared<AlsaEssai>(AlsaEssai::Mode::enregistre);
    SonnerieNative sonnerie(alsa);
    ASSERT_TRUE(sonnerie.jouer_sonnerie(SON, std::nullopt));
    ASSERT_TRUE(sonnerie.jouer_sonnerie(SON, std::nullopt));
    EXPECT_EQ(alsa->ouverts(), 2);
    EXPECT_EQ(alsa->fermes(), 1);
    // The first output is closed before the second opens, which matters for devices that accept a
    // single user.
    EXPECT_EQ(alsa->ouverts_max(), 1);
    sonnerie.arreter_sonnerie();
    EXPECT_EQ(alsa->fermes(), 2);
}

TEST(SonnerieNative, SortieQuiNeRepondPlus) {
    commun::journaliseur::installer_journaliseur();
    auto alsa = std::make_shared<AlsaEssai>(AlsaEssai::Mode::muet);
    alsa->capacite = 1600;  // enough for the start, then nothing more
    SonnerieNative sonnerie(alsa);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(sonnerie.jouer_sonnerie(SON, std::nullopt));
    // Nobody has asked for a stop yet: the playing thread gives up and closes the output by
    // itself.
    ASSERT_TRUE(alsa->attendre_fermes(1));
    // The silent ring stays in the slot until stopped; stopping joins its thread, which has
    // logged by then.
    sonnerie.arreter_sonnerie();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[quorlin] WARN sonnerie vidéo interrompue : la sortie audio ne répond plus\n");
}

TEST(SonnerieNative, SortieSansReponseAuDemarrage) {
    auto alsa = std::make_shared<AlsaEssai>(AlsaEssai::Mode::bloque);
    {
        // The short limit replaces the default wait for an output to answer. Leaving this block
        // destroys the ringer while its outputs are still stuck, so destruction must not wait for
        // the abandoned threads; the shared pointer held by the test keeps alsa alive for
        // liberer().
        SonnerieNative sonnerie(alsa, 100ms);
        const auto joue = sonnerie.jouer_sonnerie(SON, "sortie-figee");
        ASSERT_FALSE(joue);
        EXPECT_EQ(joue.erreur(), "sortie audio sans réponse");
        // A chosen output that does not answer leads to the default, just as one that fails to
        // open does.
        EXPECT_EQ(alsa->ouvertures(), (std::vector<std::string>{"sortie-figee", "(défaut)"}));
    }
    // The abandoned threads end by themselves once their outputs answer.
    alsa->liberer();
    // Both late outputs must still be closed once they open, or their handles would leak.
    EXPECT_TRUE(alsa->attendre_fermes(2));
}

}  // namespace
}  // namespace quorlin::moteur::sonnerie_native
