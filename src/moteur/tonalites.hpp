#pragma once
// The tones the engine plays, synthesised as WAV files (8000 Hz, mono, 16-bit PCM) in the tone
// folder: the ring of an incoming call after the user's pattern and volume (softer during the
// quiet hours), the call-waiting beep, the ringback and the busy tone. The phone ships no audio
// file; the same ring serves the native ringer of incoming video calls.

#include "coffre/reglages.hpp"
#include "commun/resultat.hpp"
#include "commun/temps.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::moteur::tonalites {

using Octets = std::vector<std::uint8_t>;

inline constexpr std::string_view FICHIER_SONNERIE = "sonnerie.wav";
inline constexpr std::string_view FICHIER_ATTENTE = "signal-attente.wav";
inline constexpr std::string_view FICHIER_RETOUR_APPEL = "retour-appel.wav";
inline constexpr std::string_view FICHIER_OCCUPATION = "occupation.wav";

inline constexpr std::uint32_t TAUX = 8000;

struct NoteSonnerie {
    double frequence;  // Hz
    double debut;      // seconds from the start of the tone
    bool operator==(const NoteSonnerie&) const = default;
};

// The notes of a ring pattern: "douce" and "classique" have their own, any other name (compared
// exactly, case included) gives the chime of "carillon".
std::vector<NoteSonnerie> notes_du_motif(std::string_view nom);

// What the ring files are made from: the pattern name as the settings hold it and the volume in
// force (0 to 100).
struct ReglageSonnerie {
    std::string motif;
    std::uint8_t volume = 0;
    bool operator==(const ReglageSonnerie&) const = default;
};

// Three seconds of ring (24,000 samples, a 48,044-byte file): each note a sine with a little
// second harmonic, a 12 ms attack and an exponential decay, cut after 0.55 s. `attente` gives
// the call-waiting beep instead: the first three notes, quieter. A volume above 100 counts as 100.
Octets synthetiser_sonnerie(std::string_view motif, std::uint8_t volume, bool attente);

// `repetitions` times: `tonalite_ms` of 440 Hz at one eighth of full scale with 8 ms ramps at both
// ends, then `silence_ms` of silence.
Octets synthetiser_cadence(std::uint32_t tonalite_ms, std::uint32_t silence_ms, std::uint32_t repetitions);

// Writes the ring and the call-waiting beep of `motif` at `volume` into `dossier`, each replacing
// its file whole; the first failure ends it.
commun::Resultat<void> ecrire_sonnerie_et_attente(const std::filesystem::path& dossier, std::string_view motif,
                                                  std::uint8_t volume);

// The engine's tone files in `dossier`: the ring and call-waiting beep of "carillon" at 70 only
// when no ring file is there yet (the user's ring is written by ecrire_sonnerie_moteur), then the
// ringback and the busy tone, rewritten every time. The first failure ends it.
commun::Resultat<void> ecrire_tonalites(const std::filesystem::path& dossier);

// "hh:mm" (white space around it allowed, exactly five characters, a leading "+" accepted on
// either number) as minutes since midnight; none for anything else, "7:00" included.
std::optional<std::uint32_t> lire_heure_minutes(std::string_view texte);

// The ring in force at `maintenant` (local time): the settings' pattern and volume (at most 100);
// inside active quiet hours whose two times read and differ (a span may cross midnight), a
// non-zero volume becomes a fifth of itself, at least 5.
ReglageSonnerie calculer_reglage_sonnerie(const coffre::reglages::Reglages& reglages,
                                          commun::temps::Instant maintenant = commun::temps::maintenant());

// Rewrites the engine's ring files when the ring in force differs from the one last written.
// The arguments are the core's members, all guarded by `verrou` (its main lock), which is held
// only to read them and to record the ring written; the synthesis and the files are done without
// it. Does nothing without a tone folder. A failure is logged and leaves `derniere_sonnerie_ecrite`
// as it was, so that the next call tries again.
void ecrire_sonnerie_moteur(std::mutex& verrou, const coffre::reglages::Reglages& reglages,
                            const std::optional<std::filesystem::path>& dossier_tonalites,
                            std::optional<ReglageSonnerie>& derniere_sonnerie_ecrite,
                            commun::temps::Instant maintenant = commun::temps::maintenant());

}  // namespace quorlin::moteur::tonalites
