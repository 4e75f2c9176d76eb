#pragma once
// Test pictures written with libpng and libjpeg-turbo: a smooth drawing with optional noise, and
// a picture of one colour over part of it.

#include <gtest/gtest.h>

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace quorlin::essais::images {

using Octets = std::vector<std::uint8_t>;

// A test picture: RGB samples row by row.
struct Dessin {
    std::uint32_t largeur, hauteur;
    std::vector<std::uint8_t> rgb;
};

inline Dessin dessiner(std::uint32_t largeur, std::uint32_t hauteur, int bruit = 0) {
    Dessin d{largeur, hauteur, std::vector<std::uint8_t>(largeur * hauteur * 3)};
    for (std::uint32_t y = 0; y < hauteur; ++y)
        for (std::uint32_t x = 0; x < largeur; ++x) {
            const double fx = static_cast<double>(x) / largeur, fy = static_cast<double>(y) / hauteur;
            const double v = 128 + 100 * std::sin(6 * fx) * std::cos(4 * fy) + (fx > 0.5 && fy < 0.4 ? 20 : 0);
            const int b = bruit ? static_cast<int>((x * 7 + y * 13) % 5) - 2 : 0;
            for (int k = 0; k < 3; ++k)
                d.rgb[(y * largeur + x) * 3 + k] =
                    static_cast<std::uint8_t>(std::clamp(v + b * bruit + k * 10, 0.0, 255.0));
        }
    return d;
}

inline Octets png(const Dessin& d, std::uint32_t format = PNG_FORMAT_RGB) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = d.largeur;
    image.height = d.hauteur;
    image.format = format;
    png_alloc_size_t taille = 0;
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &taille, 0, d.rgb.data(), 0, nullptr));
    Octets sortie(taille);
    EXPECT_TRUE(png_image_write_to_memory(&image, sortie.data(), &taille, 0, d.rgb.data(), 0, nullptr));
    sortie.resize(taille);
    return sortie;
}

inline Octets jpeg(const Dessin& d) {
    jpeg_compress_struct info;
    jpeg_error_mgr erreurs;
    info.err = jpeg_std_error(&erreurs);
    jpeg_create_compress(&info);
    unsigned char* tampon = nullptr;
    unsigned long taille = 0;
    jpeg_mem_dest(&info, &tampon, &taille);
    info.image_width = d.largeur;
    info.image_height = d.hauteur;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 95, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW ligne = const_cast<std::uint8_t*>(d.rgb.data() + info.next_scanline * d.largeur * 3);
        jpeg_write_scanlines(&info, &ligne, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Octets sortie(tampon, tampon + taille);
    std::free(tampon);
    return sortie;
}

// A picture of one colour for its first `colores` pixels and white (no skin) for the rest.
inline Dessin teinte(std::uint32_t largeur, std::uint32_t hauteur, std::size_t colores, std::array<std::uint8_t, 3> couleur) {
    Dessin d{largeur, hauteur, std::vector<std::uint8_t>(static_cast<std::size_t>(largeur) * hauteur * 3, 255)};
    for (std::size_t i = 0; i < colores && i < static_cast<std::size_t>(largeur) * hauteur; ++i)
        std::copy(couleur.begin(), couleur.end(), d.rgb.begin() + static_cast<std::ptrdiff_t>(3 * i));
    return d;
}

}  // namespace quorlin::essais::images
