#pragma once
// A FLAC encoder over libFLAC that writes the stream into memory: the recording job encrypts the
// whole stream before anything reaches the disk.

#include "commun/resultat.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quorlin::moteur::flac {

inline constexpr std::uint32_t TAILLE_BLOC = 4096;

// Encodes a 16-bit stereo stream at `frequence`, fixed blocks of TAILLE_BLOC samples: frame i is
// (premier[i], second[i]), the shorter channel completed with zeros up to the longer one. The
// encoding stops with an error as soon as the stream would pass `taille_max` bytes, so that an
// over-long recording is never held whole.
commun::Resultat<std::vector<std::uint8_t>> encoder_stereo16(std::span<const std::int16_t> premier,
                                                             std::span<const std::int16_t> second,
                                                             std::uint32_t frequence, std::uint64_t taille_max);

inline constexpr std::string_view TROP_GRAND = "flux FLAC trop grand";

}  // namespace quorlin::moteur::flac
