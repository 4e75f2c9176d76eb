#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "chiffrement_perso/images.hpp"
#include "faux/images_essai.hpp"

namespace quorlin::perso {
namespace {

using namespace quorlin::essais::images;

std::optional<images::Image> decoder(const Octets& donnees,
                                     std::chrono::milliseconds duree = images::DUREE_DECODAGE_MAX) {
    return images::decoder_image(mls::Vue(donnees.data(), donnees.size()), duree);
}

// What a file says cannot make a decode outgrow its bounds: a chunk past libpng's length bound is
// an error (not a warning followed by an allocation of that length), and a progressive JPEG is
// read up to the scans an encoder writes, not through the thousands a hostile file repeats.
// Photographs as cameras and browsers write them, progressive ones included, still decode.
TEST(Images, DecodageBorne) {
    const Dessin photo = dessiner(1600, 1200, 2);
    for (const auto& donnees : {png(photo), jpeg(photo), jpeg(photo, true)}) {
        const auto image = decoder(donnees);
        ASSERT_TRUE(image);
        ASSERT_EQ(image->largeur, photo.largeur);
        ASSERT_EQ(image->hauteur, photo.hauteur);
        ASSERT_EQ(image->echantillons.size(), photo.rgb.size());
        int ecart = 0;
        for (std::size_t i = 0; i < photo.rgb.size(); ++i)
            ecart = std::max(ecart, std::abs(image->echantillons[i] - photo.rgb[i]));
        EXPECT_LE(ecart, 12);  // JPEG's loss at quality 95; PNG gives back every sample
    }

    const Dessin petite = dessiner(64, 48, 2);
    constexpr std::size_t SCANS_PROGRESSIF = 10;  // libjpeg's usual script for colour
    struct Cas {
        const char* nom;
        Octets donnees;
        bool lue;
    };
    const Cas cas[] = {
        {"PNG au long texte", png_avec_texte(png(petite), 4u << 20), true},
        {"PNG au texte passé la borne", png_avec_texte(png(petite), 9u << 20), false},
        {"PNG au bloc de 2 Gio", png_bloc_geant(), false},
        {"JPEG aux scans tout juste admis", jpeg_scan_repete(jpeg(petite, true), images::SCANS_JPEG_MAX - SCANS_PROGRESSIF), true},
        {"JPEG au scan répété", jpeg_scan_repete(jpeg(petite, true), images::SCANS_JPEG_MAX), false},
        {"JPEG au scan répété mille fois", jpeg_scan_repete(jpeg(petite, true), 1000), false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        EXPECT_EQ(decoder(c.donnees).has_value(), c.lue);
    }
}

// A decode that outlasts its time is refused rather than waited out, in either format.
TEST(Images, DecodageHorsDelaiRefuse) {
    const Dessin photo = dessiner(320, 240);
    for (const auto& donnees : {png(photo), jpeg(photo), jpeg(photo, true)}) {
        EXPECT_TRUE(decoder(donnees).has_value());
        EXPECT_FALSE(decoder(donnees, std::chrono::milliseconds(0)).has_value());
    }
}

}  // namespace
}  // namespace quorlin::perso
