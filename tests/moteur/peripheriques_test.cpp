/*
 * Feeds scripted ALSA hints to the device listing and checks which microphones and loudspeakers
 * come out, under which names and with which default mark. The hints live in an AlsaEssai that a
 * test can change between two listings. The JSON form is checked on a hand-made list, and the last
 * test queries the machine's real ALSA instead.
 */
#include "moteur/peripheriques.hpp"

#include "alsa_essai.hpp"

#include <gtest/gtest.h>

namespace quorlin::moteur::peripheriques {
namespace {

using essai::AlsaEssai;

TEST(Peripheriques, DirectionsNomsEtDefaut) {
    auto alsa = std::make_shared<AlsaEssai>();
    // Each hint is an id, a description and a direction. One without a direction serves both ways,
    // so "default" and "plughw" must appear in both lists.
    alsa->indices = {
        {"null", "Discard all samples (playback) or generate zero samples (capture)", std::nullopt},
        {"default", "Default ALSA Output (currently PipeWire Media Server)", std::nullopt},
        {"plughw:CARD=PCH,DEV=0", "HDA Intel PCH, ALC892 Analog\nHardware device with all software conversions",
         std::nullopt},
        {"dsnoop:CARD=PCH,DEV=0", "HDA Intel PCH, ALC892 Analog\nDirect sample snooping device", "Input"},
        {"dmix:CARD=PCH,DEV=0", "HDA Intel PCH, ALC892 Analog\nDirect sample mixing device", "Output"},
        {"hw:CARD=USB,DEV=0", std::nullopt, "Output"},
        {"front:CARD=USB,DEV=0", " \n  \n", "Output"},
    };
    // The hints' order is kept and "null" is dropped. A line break in a description becomes ", ",
    // and a description that is missing or only blanks gives way to "Périphérique audio".
    const PeripheriquesAudio attendu{
        .micros = {{"default", "Default ALSA Output (currently PipeWire Media Server)", true},
                   {"plughw:CARD=PCH,DEV=0", "HDA Intel PCH, ALC892 Analog, Hardware device with all software conversions",
                    false},
                   {"dsnoop:CARD=PCH,DEV=0", "HDA Intel PCH, ALC892 Analog, Direct sample snooping device", false}},
        .hautParleurs = {{"default", "Default ALSA Output (currently PipeWire Media Server)", true},
                         {"plughw:CARD=PCH,DEV=0",
                          "HDA Intel PCH, ALC892 Analog, Hardware device with all software conversions", false},
                         {"dmix:CARD=PCH,DEV=0", "HDA Intel PCH, ALC892 Analog, Direct sample mixing device", false},
                         {"hw:CARD=USB,DEV=0", "Périphérique audio", false},
                         {"front:CARD=USB,DEV=0", "Périphérique audio", false}},
        .manquants = {}};
    EXPECT_EQ(lister_peripheriques_audio(*alsa), attendu);
}

// The default mark belongs to the id "default": without that hint, a lone loudspeaker is not
// promoted in its place.
TEST(Peripheriques, SansMicroNiDefaut) {
    auto alsa = std::make_shared<AlsaEssai>();
    alsa->indices = {{"dmix:CARD=PCH,DEV=0", "Mixage", "Output"}};
    const auto liste = lister_peripheriques_audio(*alsa);
    EXPECT_TRUE(liste.micros.empty());
    ASSERT_EQ(liste.hautParleurs.size(), 1u);
    EXPECT_FALSE(liste.hautParleurs[0].parDefaut);

    alsa->indices.clear();
    EXPECT_EQ(lister_peripheriques_audio(*alsa), PeripheriquesAudio{});
}

TEST(Peripheriques, EcritureJson) {
    const PeripheriquesAudio liste{.micros = {{"default", "Micro", true}}, .hautParleurs = {}, .manquants = {}};
    // The exact text is compared, so key order counts, and empty lists must be written as []
    // rather than left out.
    EXPECT_EQ(commun::json::ecrire(liste),
              R"({"micros":[{"id":"default","nom":"Micro","parDefaut":true}],"hautParleurs":[],"manquants":[]})");
}

// This machine has no sound card: its hints hold only the "null" PCM, which is no device.
TEST(Peripheriques, MachineReelle) {
    // Without an argument the listing uses the system's ALSA. The loops also hold when both lists
    // are empty.
    const auto liste = lister_peripheriques_audio();
    for (const auto* direction : {&liste.micros, &liste.hautParleurs})
        for (const auto& peripherique : *direction) {
            EXPECT_NE(peripherique.id, "null");
            EXPECT_FALSE(peripherique.nom.empty());
        }
    EXPECT_TRUE(liste.manquants.empty());
}

}  // namespace
}  // namespace quorlin::moteur::peripheriques
