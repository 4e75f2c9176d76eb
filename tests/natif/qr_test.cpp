// QR pictures drawn for another screen and read back from a picture: what the program draws reads,
// with an independent reader (zbarimg), as exactly the text it was given, keeps its light quiet
// zone, and still reads once photographed into a larger JPEG; what cannot be drawn or holds no
// code is refused with a sentence the user can act on.

#include "natif/qr.hpp"

#include "cadre/outils_bureau.hpp"
#include "chiffrement_perso/images.hpp"
#include "commun/base64.hpp"
#include "faux/dossier_temporaire.hpp"
#include "faux/images_essai.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace quorlin::natif {
namespace {


std::string texte_qr_essai(std::size_t taille) {
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string t;
    for (std::size_t i = 0; i < taille; ++i) t += alphabet[(i * 37 + i / 7) % alphabet.size()];
    return t;
}

std::string_view vue_octets(const std::vector<std::uint8_t>& o) {
    return {reinterpret_cast<const char*>(o.data()), o.size()};
}

// The text read, or the refusal, so that a failure shows which.
std::string lu_ou_refus(const commun::Resultat<std::string>& r) { return r ? *r : "refus : " + r.erreur(); }

TEST(QrImage, DessinLuParZbarimgEtParLeProgramme) {
    faux::DossierTemporaire dossier;
    // A contact's verification text, a linking text, and the most a large code holds.
    for (const std::size_t taille : {82u, 268u, 2000u}) {
        const std::string texte = texte_qr_essai(taille);
        SCOPED_TRACE(taille);
        const auto png = qr::dessiner_qr(texte);
        ASSERT_TRUE(png.ok()) << png.erreur();
        const auto chemin = dossier / ("qr-" + std::to_string(taille) + ".png");
        std::ofstream(chemin, std::ios::binary) << *png;
        const auto [statut, sortie] = quorlin::essais::executer_programme({"/usr/bin/zbarimg", "--raw", "-q", chemin.string()});
        EXPECT_EQ(statut, 0);
        EXPECT_EQ(sortie, texte + "\n");
        EXPECT_EQ(lu_ou_refus(qr::lire_qr(*png)), texte);
    }
    // Bytes outside ASCII come back as they went in, not read in a guessed character set.
    const std::string accents = "Clé de Zoé : ½ € ✓";
    EXPECT_EQ(lu_ou_refus(qr::lire_qr(qr::dessiner_qr(accents).valeur())), accents);
}

TEST(QrImage, FondClairEtMargeAutourDesModules) {
    const auto png = qr::dessiner_qr(texte_qr_essai(82)).valeur();
    const auto image = perso::images::decoder_image(
        mls::Vue(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
    ASSERT_TRUE(image);
    ASSERT_EQ(image->largeur, image->hauteur);
    const auto gris = perso::images::en_gris(*image);
    const std::uint32_t cote = image->largeur;
    const auto sombre = [&](std::uint32_t x, std::uint32_t y) { return gris[static_cast<std::size_t>(y) * cote + x] < 128; };
    // The top-left finder pattern starts at the first dark pixel of the diagonal, and its dark
    // top row is seven modules wide: that gives the module's size and the margin's.
    std::uint32_t marge = 0;
    while (marge < cote && !sombre(marge, marge)) ++marge;
    std::uint32_t ligne = 0;
    while (marge + ligne < cote && sombre(marge + ligne, marge)) ++ligne;
    const std::uint32_t module = ligne / 7;
    ASSERT_GT(module, 0u);
    EXPECT_GE(marge, 4 * module);
    std::size_t sombres_marge = 0, sombres = 0;
    for (std::uint32_t y = 0; y < cote; ++y)
        for (std::uint32_t x = 0; x < cote; ++x) {
            sombres += sombre(x, y);
            sombres_marge += sombre(x, y) && (x < marge || y < marge || x >= cote - marge || y >= cote - marge);
        }
    EXPECT_EQ(sombres_marge, 0u);
    // Dark modules on the light ground, not the other way round.
    EXPECT_GT(sombres, 0u);
    EXPECT_LT(sombres * 2, static_cast<std::size_t>(cote) * cote);
}

TEST(QrImage, LuSurUnePhotoJpeg) {
    // The code as a phone's photograph of the other screen has it: off-centre on a larger,
    // uneven grey ground, compressed as JPEG.
    const std::string texte = texte_qr_essai(268);
    const auto png = qr::dessiner_qr(texte).valeur();
    const auto code = perso::images::decoder_image(
        mls::Vue(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
    ASSERT_TRUE(code);
    const auto gris = perso::images::en_gris(*code);
    auto photo = quorlin::essais::images::dessiner(1200, 900, 2);
    const std::uint32_t x0 = 310, y0 = 170;
    for (std::uint32_t y = 0; y < code->hauteur; ++y)
        for (std::uint32_t x = 0; x < code->largeur; ++x)
            for (int k = 0; k < 3; ++k)
                photo.rgb[((y0 + y) * photo.largeur + x0 + x) * 3 + k] =
                    static_cast<std::uint8_t>(gris[y * code->largeur + x] ? 235 : 25);
    const auto jpeg = quorlin::essais::images::jpeg(photo);
    EXPECT_EQ(lu_ou_refus(qr::lire_qr(vue_octets(jpeg))), texte);
    EXPECT_EQ(lu_ou_refus(qr::lire_qr_page(commun::base64::encoder_base64(vue_octets(jpeg)))), texte);
}

TEST(QrImage, RefusEnClair) {
    const std::string sans_code = commun::base64::encoder_base64(
        vue_octets(quorlin::essais::images::png(quorlin::essais::images::dessiner(640, 480, 3))));
    struct Cas { std::string nom; commun::Resultat<std::string> obtenu; std::string_view attendu; };
    const Cas cas[] = {
        {"texte vide", qr::dessiner_qr(""), qr::TEXTE_VIDE},
        {"texte trop long", qr::dessiner_qr(texte_qr_essai(2500)), qr::TEXTE_TROP_LONG},
        {"image sans code", qr::lire_qr_page(sans_code), qr::AUCUN_QR},
        {"autre chose qu'une image", qr::lire_qr("GIF89a pas une image"), qr::IMAGE_ILLISIBLE},
        {"image tronquée", qr::lire_qr(qr::dessiner_qr("abc").valeur().substr(0, 60)), qr::IMAGE_ILLISIBLE},
        {"pas du base64", qr::lire_qr_page("%%% pas du base64"), qr::IMAGE_ILLISIBLE},
        {"rien", qr::lire_qr_page(""), qr::IMAGE_ILLISIBLE},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        ASSERT_FALSE(c.obtenu.ok());
        EXPECT_EQ(c.obtenu.erreur(), c.attendu);
    }
}

}  // namespace
}  // namespace quorlin::natif
