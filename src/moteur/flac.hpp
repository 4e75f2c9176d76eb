#pragma once
// A FLAC encoder over libFLAC that hands the stream to a sink of the caller's (the recording job
// writes it to a file: a long recording is never held whole).

#include "commun/resultat.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

namespace quorlin::moteur::flac {

inline constexpr std::uint32_t TAILLE_BLOC = 4096;

// Where the stream goes: `ecrire` puts bytes at a position of the stream (the encoder comes back
// to its start at the end to complete STREAMINFO: length, frame sizes, MD5); false is a failed
// write.
struct Puits {
    std::function<bool(std::uint64_t position, std::span<const std::uint8_t> octets)> ecrire;
};

// A 16-bit stereo stream at a fixed rate, fixed blocks of TAILLE_BLOC samples, fed frame by
// frame. The encoding stops with TROP_GRAND as soon as the stream would pass `taille_max` bytes.
class EncodeurStereo16 {
public:
    // `trames_prevues` is the expected length, written ahead in STREAMINFO (then corrected).
    static commun::Resultat<EncodeurStereo16> ouvrir(std::uint32_t frequence, std::uint64_t trames_prevues,
                                                     std::uint64_t taille_max, Puits puits);
    EncodeurStereo16(EncodeurStereo16&&) noexcept;
    EncodeurStereo16& operator=(EncodeurStereo16&&) noexcept;
    ~EncodeurStereo16();

    // Frames (premier[i], second[i]); both spans are as long.
    commun::Resultat<void> ajouter(std::span<const std::int16_t> premier, std::span<const std::int16_t> second);
    // Ends the stream; its length in bytes.
    commun::Resultat<std::uint64_t> terminer();

    struct Etat;  // shared with libFLAC's callbacks

private:
    explicit EncodeurStereo16(std::unique_ptr<Etat> etat);
    std::unique_ptr<Etat> etat_;
};

inline constexpr std::string_view TROP_GRAND = "flux FLAC trop grand";

}  // namespace quorlin::moteur::flac
