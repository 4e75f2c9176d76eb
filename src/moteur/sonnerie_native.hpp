#pragma once
// The phone's own ringer. The engine rings for SIP calls itself; incoming video calls offered by
// the switchboard do not pass through it, so the phone rings for them with this player: one
// synthesised WAV ring, looped on the output the user chose for ringing until it is stopped.

#include "commun/resultat.hpp"
#include "moteur/sonnerie_native/plateforme.hpp"
#include "plateforme/alsa.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorlin::moteur::sonnerie_native {

class LecteurSonnerie {
public:
    virtual ~LecteurSonnerie() = default;
    // Callers ask before each ring update.
    virtual bool sonnerie_disponible() = 0;
    // Plays `wav` in a loop on `sortie` (a device id; none or blank for the default output),
    // replacing any ring playing.
    virtual commun::Resultat<void> jouer_sonnerie(std::span<const std::uint8_t> wav,
                                                  const std::optional<std::string>& sortie) = 0;
    // Stops the ring playing, if any, and returns once it is silent.
    virtual void arreter_sonnerie() = 0;
};

// A sound the ringer accepts: 16-bit mono PCM samples at a non-zero rate.
struct SonSonnerie {
    std::vector<std::int16_t> echantillons;  // at least one
    std::uint32_t taux = 0;
    bool operator==(const SonSonnerie&) const = default;
};

// Reads a RIFF/WAVE file of PCM format, one channel, 16 bits, a non-zero rate and a data chunk
// of at least 2 bytes. Chunks are walked from offset 12 (an odd size is followed by a pad byte);
// the last "fmt " (of at least 16 bytes, all in the file) and the last "data" chunk count. Data
// that the chunk claims beyond the end of the file is cut there, then to an even length. None
// for anything else.
std::optional<SonSonnerie> lire_wav_sonnerie(std::span<const std::uint8_t> wav);

inline constexpr std::string_view TEXTE_SONNERIE_ILLISIBLE = "sonnerie illisible";

class SonnerieNative final : public LecteurSonnerie {
public:
    // `delai_demarrage`: how long a start may take before the output counts as silent.
    explicit SonnerieNative(std::shared_ptr<::quorlin::plateforme::alsa::CoucheAlsa> alsa =
                                ::quorlin::plateforme::alsa::alsa_systeme(),
                            std::chrono::milliseconds delai_demarrage = plateforme::DELAI_DEMARRAGE);
    // Stops a ring that is playing.
    ~SonnerieNative() override;
    SonnerieNative(const SonnerieNative&) = delete;
    SonnerieNative& operator=(const SonnerieNative&) = delete;

    bool sonnerie_disponible() override { return true; }
    // Ends the previous ring first, even when the new sound turns out unreadable
    // (TEXTE_SONNERIE_ILLISIBLE). A chosen output that fails to start is logged and the default
    // output rings instead; the default output's failure is the answer. The lock is held for the
    // whole start (up to the start delay), so callers hold no lock the playback needs.
    commun::Resultat<void> jouer_sonnerie(std::span<const std::uint8_t> wav,
                                          const std::optional<std::string>& sortie) override;
    void arreter_sonnerie() override;

private:
    std::shared_ptr<::quorlin::plateforme::alsa::CoucheAlsa> alsa_;
    std::chrono::milliseconds delai_demarrage_;
    std::mutex verrou_;
    std::optional<plateforme::LectureSonnerie> lecture_;  // the ring playing now, if any
};

}  // namespace quorlin::moteur::sonnerie_native
