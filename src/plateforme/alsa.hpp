#pragma once
// The machine's sound devices through ALSA, behind a small interface so that the device list and
// the ringer never see alsa-lib: the PCM devices its device hints describe, and playback streams
// of 16-bit mono frames.
//
// Tests give their own layer: a device list of their choosing, and playback on the "null" PCM
// (which takes every frame at once, so that whoever plays must pace itself).

#include "commun/resultat.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorlin::plateforme::alsa {

// One PCM device as ALSA's device hints describe it.
struct IndicePcm {
    std::string nom;                          // NAME: what opens it ("default", "plughw:CARD=PCH,DEV=0")
    std::optional<std::string> description;   // DESC: one or more lines of text
    std::optional<std::string> direction;     // IOID: "Input", "Output", or none for both
    bool operator==(const IndicePcm&) const = default;
};

// An open playback stream of 16-bit mono frames, never blocking. Closing it (destruction) drops
// what the device still holds.
class FluxLecture {
public:
    virtual ~FluxLecture() = default;
    // Hands the device as many of `trames` as it has room for and answers how many it took
    // (0 when it is full). An underrun is recovered here.
    virtual commun::Resultat<std::size_t> ecrire(std::span<const std::int16_t> trames) = 0;
    // Waits at most `delai` for room in the device; false when none came in time.
    virtual commun::Resultat<bool> attendre_place(std::chrono::milliseconds delai) = 0;
};

class CoucheAlsa {
public:
    virtual ~CoucheAlsa() = default;
    // The PCM devices of the hints, in ALSA's order; empty when they cannot be read.
    virtual std::vector<IndicePcm> indices_pcm() = 0;
    // Opens `nom` for playback, or the default output when none is given, as 16-bit mono frames
    // at `taux` Hz (converted by ALSA where the device's own layers convert).
    virtual commun::Resultat<std::unique_ptr<FluxLecture>> ouvrir_lecture(
        const std::optional<std::string>& nom, std::uint32_t taux) = 0;
};

// The machine's ALSA. `sortie_par_defaut` is the PCM opened when no output is named; alsa-lib's
// own messages on standard error are silenced (its errors come back as texts).
class AlsaSysteme : public CoucheAlsa {
public:
    explicit AlsaSysteme(std::string sortie_par_defaut = "default");
    std::vector<IndicePcm> indices_pcm() override;
    commun::Resultat<std::unique_ptr<FluxLecture>> ouvrir_lecture(const std::optional<std::string>& nom,
                                                                  std::uint32_t taux) override;

private:
    std::string sortie_par_defaut_;
};

// The machine's ALSA with its default output, shared by the program.
std::shared_ptr<CoucheAlsa> alsa_systeme();

}  // namespace quorlin::plateforme::alsa
