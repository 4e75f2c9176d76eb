#include "moteur/depots.hpp"

#include <gtest/gtest.h>

namespace quorlin::moteur::depots {
namespace {

using std::nullopt;

TEST(Depots, LireNom) {
    struct Cas {
        std::string_view chemin;
        std::optional<NomDepot> attendu;
    };
    const std::string id32(32, 'a');
    const std::string id33(33, 'a');
    const std::string avec32 = "/d/dump-" + id32 + ".7-2024-01-02-03-04-05-dec.wav";
    const std::string avec33 = "/d/dump-" + id33 + ".7-2024-01-02-03-04-05-dec.wav";
    const Cas cas[] = {
        {"/d/dump-abc123.4=>sip:anonymous@anonymous.invalid-2024-01-02-03-04-05-enc.wav",
         NomDepot{Voie::Enc, "abc123", "sip:anonymous@anonymous.invalid"}},
        // The address comes percent-encoded; the file name alone is read, whatever the folder.
        {"/dossier/dump-X9.12=>sip:%22a%22@h%3B-2024-01-02-03-04-05-DEC.WAV", NomDepot{Voie::Dec, "X9", "sip:\"a\"@h;"}},
        // An address too long for the name: the id alone.
        {avec32, NomDepot{Voie::Dec, id32, nullopt}},
        // Longer than the engine ever writes, or not letters and digits: no id, the address still.
        {avec33, NomDepot{Voie::Dec, nullopt, nullopt}},
        {"dump-sip%3Ap-201=>sip:0692000001@127.0.0.1-1-2-3-4-5-6-enc.wav",
         NomDepot{Voie::Enc, nullopt, "sip:0692000001@127.0.0.1"}},
        {"dump-a.=>sip:x@y-1-2-3-4-5-6-enc.wav", NomDepot{Voie::Enc, nullopt, "sip:x@y"}},
        {"dump-a.1+sip:x@y-1-2-3-4-5-6-enc.wav", NomDepot{Voie::Enc, nullopt, nullopt}},
        // A date piece that is not digits: no address.
        {"dump-a.1=>sip:x@y-1-2-3-4-x-6-enc.wav", NomDepot{Voie::Enc, "a", nullopt}},
        {"dump-a.1=>sip:x@y-2-3-4-5-enc.wav", NomDepot{Voie::Enc, "a", nullopt}},
        // Not a side's dump.
        {"/d/dump-a.1-2024-01-02-03-04-05.wav", nullopt},
        {"/d/dump-a.1-enc.wav/", nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.chemin);
        EXPECT_EQ(lire_nom_depot(c.chemin), c.attendu);
    }
}

// The reduction the recording module applies when it names a file, applied to the core's ids.
TEST(Depots, IdDansNom) {
    struct Cas {
        std::string_view id, attendu;
    };
    const Cas cas[] = {
        {"a84b4c76e66710@pc33.atlanta.example.com", "a84b4c76e66710pc33atlantaexample"},
        {"3848276298220188511@127.0.0.1", "3848276298220188511127001"},
        {"é-1_2 3", "123"},
        {"@-.", ""},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(id_dans_nom(c.id), c.attendu);
    }
    EXPECT_EQ(decoder_octets("%41%2g%4"), "A%2g%4");
}

}  // namespace
}  // namespace quorlin::moteur::depots
