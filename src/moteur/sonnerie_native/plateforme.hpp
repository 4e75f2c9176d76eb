#pragma once
// The ringer's playback: one thread per ring feeding an ALSA playback stream with the looping
// samples. The thread paces itself on the monotonic clock, keeping the device a little ahead,
// since some outputs (the "null" PCM) take every frame at once.

#include "commun/resultat.hpp"
#include "plateforme/alsa.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorlin::moteur::sonnerie_native::plateforme {

using namespace std::chrono_literals;

// How long the starting side waits for the playback thread's start report.
inline constexpr std::chrono::milliseconds DELAI_DEMARRAGE = 3s;
// An output that leaves no room for this long has stopped answering.
inline constexpr std::chrono::milliseconds DELAI_SORTIE = 200ms;
// How far ahead of the clock the samples are handed to the device.
inline constexpr std::chrono::milliseconds AVANCE = 100ms;

inline constexpr std::string_view TEXTE_SANS_REPONSE = "sortie audio sans réponse";
inline constexpr std::string_view TEXTE_NE_REPOND_PLUS = "la sortie audio ne répond plus";

// One ring that is playing.
struct LectureSonnerie {
    std::shared_ptr<std::atomic<bool>> arret;  // read by the playback thread at every turn
    std::optional<std::thread> fil;            // none when the thread was left to end on its own
};

// Starts a playback thread ("sonnerie-video") on `sortie` (none: the default output) and waits at
// most `delai` for its report. A failed start answers the thread's error, after stopping it; no
// report in time answers TEXTE_SANS_REPONSE and leaves the thread to end by itself; a thread that
// cannot be created answers the system's text. Errors after the start are logged by the thread.
commun::Resultat<LectureSonnerie> demarrer_lecture_sonnerie(
    std::shared_ptr<::quorlin::plateforme::alsa::CoucheAlsa> alsa, std::vector<std::int16_t> echantillons,
    std::uint32_t taux, std::optional<std::string> sortie, std::chrono::milliseconds delai = DELAI_DEMARRAGE);

// Raises the stop flag and waits for the thread, if any.
void arreter_lecture_sonnerie(LectureSonnerie& lecture);

}  // namespace quorlin::moteur::sonnerie_native::plateforme
