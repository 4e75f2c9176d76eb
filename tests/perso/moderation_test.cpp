#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>

#include "chiffrement_perso/moderation.hpp"
#include "outils.hpp"

namespace quorlin::perso {
namespace {

using namespace moderation;

// A test picture: RGB samples row by row.
struct Dessin {
    std::uint32_t largeur, hauteur;
    std::vector<std::uint8_t> rgb;
};

Dessin dessiner(std::uint32_t largeur, std::uint32_t hauteur, int bruit = 0) {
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

Octets png(const Dessin& d, std::uint32_t format = PNG_FORMAT_RGB) {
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

Octets jpeg(const Dessin& d) {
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

int distance(std::uint64_t a, std::uint64_t b) { return std::popcount(a ^ b); }

TEST(Moderation, EmpreintesImage) {
    Dessin noir{40, 30, std::vector<std::uint8_t>(40 * 30 * 3, 0)};
    EXPECT_EQ(calculer_empreintes_contenu(true, "", {png(noir)}),
              (std::vector<EmpreinteContenu>{{"image", "0000000000000000"}}));

    const Dessin original = dessiner(120, 90);
    const auto empreintes = calculer_empreintes_contenu(true, "", {png(original)});
    ASSERT_EQ(empreintes.size(), 1u);
    EXPECT_EQ(empreintes[0].type, "image");
    ASSERT_EQ(empreintes[0].valeur.size(), 16u);
    EXPECT_EQ(empreintes[0].valeur.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_LE(empreintes[0].valeur[0], '7');  // bit 63 stands for the replaced coefficient

    const std::uint64_t h = *hacher_image(png(original));
    EXPECT_NE(h, 0u);
    EXPECT_LE(distance(h, *hacher_image(png(dessiner(120, 90, 1)))), 4);  // slight noise
    EXPECT_LE(distance(h, *hacher_image(jpeg(original))), 4);             // recompressed
    EXPECT_LE(distance(h, *hacher_image(png(dessiner(240, 180)))), 6);    // rescaled
    // The same picture in grey, and with an alpha channel (dropped).
    Dessin gris{120, 90, {}}, alpha{120, 90, {}};
    for (std::size_t i = 0; i < original.rgb.size(); i += 3) {
        gris.rgb.push_back(static_cast<std::uint8_t>(std::lround(
            0.2126 * original.rgb[i] + 0.7152 * original.rgb[i + 1] + 0.0722 * original.rgb[i + 2])));
        alpha.rgb.insert(alpha.rgb.end(), {original.rgb[i], original.rgb[i + 1], original.rgb[i + 2], 7});
    }
    EXPECT_LE(distance(h, *hacher_image(png(gris, PNG_FORMAT_GRAY))), 2);
    EXPECT_EQ(*hacher_image(png(alpha, PNG_FORMAT_RGBA)), h);
    Dessin inverse = original;
    for (auto& v : inverse.rgb) v = static_cast<std::uint8_t>(255 - v);
    EXPECT_GE(distance(h, *hacher_image(png(inverse))), 20);

    // An image already 32 × 32 is hashed as it is.
    EXPECT_TRUE(hacher_image(png(dessiner(32, 32))).has_value());
    // Tiny images are stretched to the thumbnail's size.
    EXPECT_TRUE(hacher_image(png(dessiner(1, 1))).has_value());
}

TEST(Moderation, ImagesRefusees) {
    Octets abime = png(dessiner(64, 64));
    abime.resize(abime.size() / 2);
    Octets jpeg_abime = jpeg(dessiner(64, 64));
    jpeg_abime.resize(40);
    const Octets refusees[] = {abime, jpeg_abime, essais::octets("GIF89a...."), {}};
    for (const auto& donnees : refusees)
        EXPECT_TRUE(calculer_empreintes_contenu(true, "", {donnees}).empty());

    // A header announcing 60000 × 60000 pixels is refused before any buffer of that size.
    Octets geant = png(dessiner(8, 8));
    const std::uint8_t taille[8] = {0, 0, 0xEA, 0x60, 0, 0, 0xEA, 0x60};
    std::copy(taille, taille + 8, geant.begin() + 16);
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = 12; i < 29; ++i) {
        crc ^= geant[i];
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    crc = ~crc;
    for (int i = 0; i < 4; ++i) geant[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    EXPECT_FALSE(hacher_image(geant).has_value());

    // Only the first image counts.
    EXPECT_EQ(calculer_empreintes_contenu(true, "", {abime, png(dessiner(64, 64))}).size(), 0u);
}

TEST(Moderation, EmpreintesLiens) {
    EXPECT_TRUE(calculer_empreintes_contenu(false, "https://a.fr https://b.fr", {}).empty());
    std::string neuf;
    for (int i = 0; i < 9; ++i) neuf += "https://site" + std::to_string(i) + ".fr ";
    const auto empreintes = calculer_empreintes_contenu(true, neuf, {});
    ASSERT_EQ(empreintes.size(), 8u);
    EXPECT_EQ(empreintes[0], (EmpreinteContenu{"lien", hacher_lien("https://site0.fr/")}));
    EXPECT_EQ(calculer_empreintes_contenu(true, "www.a.fr et https://a.fr/.", {}).size(), 1u);
    EXPECT_EQ(hacher_lien("https://exemple.fr/"),
              essais::node("console.log(require('crypto').createHash('sha256').update(process.argv[1]).digest('hex').slice(0, 8))",
                               {"https://exemple.fr/"}));
}

TEST(Moderation, LiensNormalises) {
    struct Cas {
        std::string_view mot;
        std::optional<std::string> lien;
    };
    const Cas cas[] = {
        {"WWW.EXEMPLE.FR/Page", "https://exemple.fr/Page"},
        {"https://www.exemple.fr/Page", "https://exemple.fr/Page"},
        {"https://exemple.fr/Page.", "https://exemple.fr/Page"},
        {"http://moi:secret@www.site.fr:8080/a/b?q=1#frag", "http://www.site.fr/a/b?q=1"},
        {"HTTPS://Exemple.FR", "https://exemple.fr/"},
        {"HTTP://a.b", "http://a.b/"},
        {"Https://exemple.fr", std::nullopt},
        {"hTTP://exemple.fr", std::nullopt},
        {"https://localhost/x", std::nullopt},
        {"https://", std::nullopt},
        {"(https://exemple.fr)", std::nullopt},
        {"https://exemple.fr?x=1", "https://exemple.fr?x=1"},
        {"https://exemple.fr/a»!?\"'),;", "https://exemple.fr/a"},
        {"https://exemple.fr#haut", "https://exemple.fr/"},
        {"https://ÉCOLE.fr/É", "https://école.fr/É"},
        {"ftp://exemple.fr", std::nullopt},
        {"exemple.fr", std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(std::string(c.mot));
        EXPECT_EQ(lien_normalise(c.mot), c.lien);
    }
    const std::string long_ = std::string(250, 'a') + ".fr";  // 253 bytes
    EXPECT_EQ(lien_normalise("https://" + long_), "https://" + long_ + "/");
    EXPECT_EQ(lien_normalise("https://a" + long_), std::nullopt);
    EXPECT_EQ(extraire_liens("voir www.a.fr,\u00A0et\thttp://b.fr/x! ou c.fr"),
              (std::vector<std::string>{"https://a.fr/", "http://b.fr/x"}));

    EXPECT_EQ(lister_formes_lien("http://b.fr/x?y"), (std::vector<std::string>{"http://b.fr/x?y", "https://b.fr/"}));
    EXPECT_EQ(lister_formes_lien("https://b.fr/"), (std::vector<std::string>{"https://b.fr/"}));
    EXPECT_EQ(retirer_schema_lien("https://b.fr?x=1"), "b.fr");
    EXPECT_EQ(retirer_schema_lien("https://b.fr://c/d"), "b.fr");
    EXPECT_EQ(retirer_schema_lien("b.fr/x"), "");
}

TEST(Moderation, Textes) {
    struct Cas {
        std::string_view texte, attendu;
    };
    const Cas cas[] = {
        {"  Élève  À\tl\u2019ÉCOLE  ", "eleve a l'ecole"},
        {"\uFB01n", "\uFB01n"},  // no compatibility decomposition
        {"Ça\u00A0\u3000va", "ca va"},
        {"", ""},
        {" \n ", ""},
        {"\u1100\u1161", "\u1100\u1161"},
        {"\uAC00", "\u1100\u1161"},  // Hangul syllable into its jamo
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(std::string(c.texte));
        EXPECT_EQ(normaliser_texte(c.texte), c.attendu);
    }

    struct Mot {
        std::string_view texte, mot;
        bool trouve;
    };
    const Mot mots[] = {
        {"arnaque!", "arnaque", true},
        {"une arnaque", "arnaque", true},
        {"des arnaques", "arnaque", false},
        {"2arnaque", "arnaque", false},
        {"arnaques puis arnaque.", "arnaque", true},
        {"éarnaque", "arnaque", false},
        {"l'arnaque", "arnaque", true},
        {"_arnaque_", "arnaque", true},
        {"x", "", false},
        {"", "", true},
        {" ", "", true},
    };
    for (const auto& m : mots) {
        SCOPED_TRACE(std::string(m.texte) + "|" + std::string(m.mot));
        EXPECT_EQ(chercher_mot_entier(m.texte, m.mot), m.trouve);
    }
}

}  // namespace
}  // namespace quorlin::perso
