#pragma once
// Decoding a peer's image (PNG or JPEG, recognised from the data) and bringing it to the 32 × 32
// grey thumbnail of the perceptual hash. Decoding goes through libpng and libjpeg-turbo only, and
// an image whose pixel count passes the limit is refused before any buffer of its size exists.
// What the file says never makes a decode outgrow its bounds of memory and time: libpng's
// warnings are errors, so that a chunk longer than its bound is refused instead of allocated; a
// JPEG's scans are counted as they are read; a decode past its time is refused, never waited out.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "mls/octets.hpp"

namespace quorlin::perso::images {

// Enough for the photographs phones and cameras usually save; the worst case (4 channels of 16
// bits) holds under 300 MiB of samples, plus the decoder's rows of the same size.
inline constexpr std::uint64_t PIXELS_MAX = 36'000'000;

struct Image {
    std::uint32_t largeur = 0;
    std::uint32_t hauteur = 0;
    std::uint32_t canaux = 0;        // 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA
    std::uint32_t maximum = 255;     // 255 for 8-bit samples, 65535 for 16-bit
    std::vector<std::uint16_t> echantillons;  // row by row, channels interleaved
};

// Each scan of a progressive JPEG costs a pass over the whole picture; encoders write about ten
// (libjpeg's usual script, cameras, browsers), a hostile file the same scan thousands of times.
inline constexpr std::size_t SCANS_JPEG_MAX = 100;
// Far more than the largest picture admitted takes to decode, even on a slow, busy machine.
inline constexpr std::chrono::milliseconds DUREE_DECODAGE_MAX{10'000};

std::optional<Image> decoder_image(mls::Vue donnees, std::chrono::milliseconds duree_max = DUREE_DECODAGE_MAX);

// `largeur` × `hauteur` in the image's own colour type, with the filter and rounding below; an
// image already of that size is returned unchanged.
Image reduire(const Image& image, std::uint32_t largeur, std::uint32_t hauteur);
// Scaled to fit `cote` × `cote` keeping its aspect ratio (each side rounded half away from zero,
// at least 1); small images are scaled up the same way.
Image reduire_pour_tenir(const Image& image, std::uint32_t cote);

// Exactly 32 × 32 in the image's own colour type, separable triangle filter, integer samples
// rounded half away from zero and clamped; an image already 32 × 32 is returned unchanged.
Image reduire_32(const Image& image);

// 8-bit grey: colour by the luma 0.2126 R + 0.7152 G + 0.0722 B, alpha dropped, 16-bit samples
// brought to 0–255; rounded to the nearest value.
std::vector<std::uint8_t> en_gris(const Image& image);

// 8-bit RGB, three samples a pixel: grey repeated, alpha dropped, 16-bit samples brought to 0–255.
std::vector<std::uint8_t> en_rgb(const Image& image);

}  // namespace quorlin::perso::images
