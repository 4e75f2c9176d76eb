#pragma once
// Test pictures written with libpng and libjpeg-turbo: a smooth drawing with optional noise, a
// picture of one colour over part of it, and hostile files built from them.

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

// `progressif`: in the ten scans of libjpeg's usual script, as cameras' and browsers' files are.
inline Octets jpeg(const Dessin& d, bool progressif = false) {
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
    if (progressif) jpeg_simple_progression(&info);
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

// A PNG chunk: length, type, data, CRC.
inline void ajouter_bloc_png(Octets& sortie, const char (&type)[5], const Octets& donnees) {
    const auto mettre_32 = [&](std::uint32_t v) {
        for (int i = 3; i >= 0; --i) sortie.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    mettre_32(static_cast<std::uint32_t>(donnees.size()));
    const std::size_t debut = sortie.size();
    sortie.insert(sortie.end(), type, type + 4);
    sortie.insert(sortie.end(), donnees.begin(), donnees.end());
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = debut; i < sortie.size(); ++i) {
        crc ^= sortie[i];
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    mettre_32(~crc);
}

// `png` with a text chunk of `taille` bytes right after its header.
inline Octets png_avec_texte(const Octets& png, std::size_t taille) {
    constexpr std::size_t FIN_ENTETE = 8 + 25;  // signature, then IHDR's 13 bytes framed
    Octets sortie(png.begin(), png.begin() + FIN_ENTETE);
    Octets texte(taille, 'x');
    std::copy_n("Comment", 8, texte.begin());  // keyword and its NUL
    ajouter_bloc_png(sortie, "tEXt", texte);
    sortie.insert(sortie.end(), png.begin() + FIN_ENTETE, png.end());
    return sortie;
}

// A few bytes of PNG whose text chunk says it holds 2 GiB: what a reader that only warns on a
// chunk's length sets aside before finding the file ends.
inline Octets png_bloc_geant() {
    Octets sortie = png_avec_texte(png(Dessin{1, 1, {0, 0, 0}}), 16);
    constexpr std::size_t LONGUEUR_TEXTE = 8 + 25;
    for (int i = 0; i < 4; ++i) sortie[LONGUEUR_TEXTE + static_cast<std::size_t>(i)] = i == 0 ? 0x7f : 0xff;
    return sortie;
}

// `jpeg` (progressive) with its last scan written `fois` times more before its end: each copy
// costs a decoder that reads it a pass over the whole picture.
inline Octets jpeg_scan_repete(const Octets& jpeg, std::size_t fois) {
    std::size_t dernier = 0;
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) dernier = i;
    const std::size_t fin = jpeg.size() - 2;  // EOI
    Octets sortie(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(fin));
    for (std::size_t n = 0; n < fois; ++n)
        sortie.insert(sortie.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(dernier),
                      jpeg.begin() + static_cast<std::ptrdiff_t>(fin));
    sortie.insert(sortie.end(), {0xFF, 0xD9});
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
