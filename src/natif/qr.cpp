#include "natif/qr.hpp"

#include "chiffrement_perso/images.hpp"
#include "commun/base64.hpp"

#include <png.h>
#include <qrencode.h>
#include <zbar.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorlin::natif::qr {
namespace {

constexpr std::uint8_t QR_SOMBRE = 0x00;
constexpr std::uint8_t QR_CLAIR = 0xff;
// The most bytes the largest QR code holds (version 40, lowest correction).
constexpr std::size_t QR_OCTETS_MAX = 2953;

struct LiberationQrcode {
    void operator()(QRcode* code) const { QRcode_free(code); }
};
struct LiberationScanner {
    void operator()(zbar::zbar_image_scanner_t* s) const { zbar::zbar_image_scanner_destroy(s); }
};
struct LiberationImageZbar {
    void operator()(zbar::zbar_image_t* i) const { zbar::zbar_image_destroy(i); }
};

// One grey byte per pixel, `cote` × `cote`, written as an 8-bit grey PNG.
commun::Resultat<std::string> ecrire_png_gris(const std::vector<std::uint8_t>& pixels, std::uint32_t cote) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = cote;
    image.height = cote;
    image.format = PNG_FORMAT_GRAY;
    png_alloc_size_t taille = 0;
    if (!png_image_write_get_memory_size(image, taille, 0, pixels.data(), 0, nullptr))
        return commun::erreur(std::string(TEXTE_TROP_LONG));
    std::string png(taille, '\0');
    if (!png_image_write_to_memory(&image, png.data(), &taille, 0, pixels.data(), 0, nullptr))
        return commun::erreur(std::string(TEXTE_TROP_LONG));
    png.resize(taille);
    return png;
}

}  // namespace

commun::Resultat<std::string> dessiner_qr(std::string_view texte) {
    if (texte.empty()) return commun::erreur(std::string(TEXTE_VIDE));
    // Byte mode takes the text as it is (a NUL or any UTF-8 included); the encoder picks the
    // smallest version that holds it and refuses what no version can.
    if (texte.size() > QR_OCTETS_MAX) return commun::erreur(std::string(TEXTE_TROP_LONG));
    std::unique_ptr<QRcode, LiberationQrcode> code(QRcode_encodeData(
        static_cast<int>(texte.size()), reinterpret_cast<const unsigned char*>(texte.data()), 0, QR_ECLEVEL_M));
    if (!code) return commun::erreur(std::string(TEXTE_TROP_LONG));

    const auto modules = static_cast<std::uint32_t>(code->width);
    const std::uint32_t cote = (modules + 2 * MARGE_MODULES) * PIXELS_PAR_MODULE;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(cote) * cote, QR_CLAIR);
    for (std::uint32_t y = 0; y < modules; ++y)
        for (std::uint32_t x = 0; x < modules; ++x) {
            if (!(code->data[static_cast<std::size_t>(y) * modules + x] & 1)) continue;
            const std::uint32_t x0 = (x + MARGE_MODULES) * PIXELS_PAR_MODULE, y0 = (y + MARGE_MODULES) * PIXELS_PAR_MODULE;
            for (std::uint32_t dy = 0; dy < PIXELS_PAR_MODULE; ++dy)
                std::fill_n(pixels.begin() + static_cast<std::ptrdiff_t>((y0 + dy) * cote + x0), PIXELS_PAR_MODULE, QR_SOMBRE);
        }
    return ecrire_png_gris(pixels, cote);
}

commun::Resultat<std::string> dessiner_qr_page(std::string_view texte) {
    auto png = dessiner_qr(texte);
    if (!png) return commun::erreur(std::move(png).erreur());
    return "data:image/png;base64," + commun::base64::encoder_base64(*png);
}

commun::Resultat<std::string> lire_qr(std::string_view octets) {
    const auto image = perso::images::decoder_image(
        mls::Vue(reinterpret_cast<const std::uint8_t*>(octets.data()), octets.size()));
    if (!image) return commun::erreur(std::string(IMAGE_ILLISIBLE));
    std::vector<std::uint8_t> gris = perso::images::en_gris(*image);

    std::unique_ptr<zbar::zbar_image_scanner_t, LiberationScanner> scanner(zbar::zbar_image_scanner_create());
    std::unique_ptr<zbar::zbar_image_t, LiberationImageZbar> zimage(zbar::zbar_image_create());
    if (!scanner || !zimage) return commun::erreur(std::string(AUCUN_QR));
    // Only QR codes: a bar code elsewhere on a photograph is not what the user pointed at. Their
    // bytes are given back as they are, not converted from a guessed character set.
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_BINARY, 1);
    zbar::zbar_image_set_format(zimage.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar::zbar_image_set_size(zimage.get(), image->largeur, image->hauteur);
    zbar::zbar_image_set_data(zimage.get(), gris.data(), gris.size(), nullptr);
    if (zbar::zbar_scan_image(scanner.get(), zimage.get()) > 0)
        for (const zbar::zbar_symbol_t* s = zbar::zbar_image_first_symbol(zimage.get()); s; s = zbar::zbar_symbol_next(s))
            if (zbar::zbar_symbol_get_type(s) == zbar::ZBAR_QRCODE && zbar::zbar_symbol_get_data_length(s) > 0)
                return std::string(zbar::zbar_symbol_get_data(s), zbar::zbar_symbol_get_data_length(s));
    return commun::erreur(std::string(AUCUN_QR));
}

commun::Resultat<std::string> lire_qr_page(std::string_view contenu) {
    const auto octets = commun::base64::decoder_base64(contenu);
    if (!octets) return commun::erreur(std::string(IMAGE_ILLISIBLE));
    return lire_qr(std::string_view(reinterpret_cast<const char*>(octets->data()), octets->size()));
}

}  // namespace quorlin::natif::qr
