#pragma once
// The machine's sound devices, for the page's choice of microphone, loudspeaker and ringing
// output and for the engine, which is told the chosen ones by their ALSA PCM names.

#include "commun/json.hpp"
#include "plateforme/alsa.hpp"

#include <string>
#include <tuple>
#include <vector>

namespace quorlin::moteur::peripheriques {

struct PeripheriqueAudio {
    std::string id;          // the PCM name, used verbatim as the device's identifier everywhere
    std::string nom;         // what the user reads
    bool parDefaut = false;  // the system's default device of its direction
    bool operator==(const PeripheriqueAudio&) const = default;
};
inline constexpr auto champs(const PeripheriqueAudio*) {
    using commun::json::champ;
    using P = PeripheriqueAudio;
    return std::tuple{champ("id", &P::id), champ("nom", &P::nom), champ("parDefaut", &P::parDefaut)};
}
inline constexpr commun::json::OptionsRecord options_record(const PeripheriqueAudio*) {
    return {.nom = "PeripheriqueAudio"};
}

struct PeripheriquesAudio {
    std::vector<PeripheriqueAudio> micros;
    std::vector<PeripheriqueAudio> hautParleurs;
    std::vector<std::string> manquants;  // always empty here: the state snapshot fills its own
    bool operator==(const PeripheriquesAudio&) const = default;
};
inline constexpr auto champs(const PeripheriquesAudio*) {
    using commun::json::champ;
    using P = PeripheriquesAudio;
    return std::tuple{champ("micros", &P::micros), champ("hautParleurs", &P::hautParleurs),
                      champ("manquants", &P::manquants)};
}
inline constexpr commun::json::OptionsRecord options_record(const PeripheriquesAudio*) {
    return {.nom = "PeripheriquesAudio"};
}

// The name shown for a device whose description cannot be read.
inline constexpr std::string_view NOM_PAR_DEFAUT = "Périphérique audio";

// The devices of the ALSA hints, in ALSA's order: those that capture become the microphones,
// those that play the loudspeakers (a hint without a direction does both). The PCM "default" is
// the default of each direction; the "null" PCM, which only discards, is no device for the user.
// Never fails: an unreadable hint list gives empty lists. Safe on any thread.
PeripheriquesAudio lister_peripheriques_audio(plateforme::alsa::CoucheAlsa& alsa);
PeripheriquesAudio lister_peripheriques_audio();

// The same on a short-lived thread of its own, waited for, as the audio layer expects of its
// callers; a failure there gives three empty lists.
PeripheriquesAudio lister_peripheriques_a_part();

}  // namespace quorlin::moteur::peripheriques
