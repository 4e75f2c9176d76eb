/*
 * Turns a text into a PNG of its QR code, and finds the content of a QR code in an image. Drawing
 * goes from libqrencode's grid of modules to a grey pixel buffer, then through libpng's in-memory
 * writer; reading decodes the image, converts it to grey and has zbar scan it. The two functions
 * ending in _page add base64 around the same paths. libqrencode and zbar are bound at run time, so
 * each path tests its function table before using it, and failures come back as error sentences.
 */
#include "natif/qr.hpp"

#include "chiffrement_perso/images.hpp"
#include "commun/base64.hpp"
#include "commun/bibliotheque.hpp"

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
// A library the program's package depends on is missing: only a damaged installation says this.
constexpr std::string_view QR_INDISPONIBLE =
    "Les codes QR sont indisponibles : une bibliothèque du système manque, réinstallez Quorlin Ruziz.";

// The QR code writer and reader, loaded with their first use (commun/bibliotheque.hpp).
struct FonctionsQrencode {
    // Only the types come from the header; the addresses are filled in by qrencode() below.
    decltype(&::QRcode_encodeData) encoder;
    decltype(&::QRcode_free) liberer;
};

const FonctionsQrencode* qrencode() {
    return commun::bibliotheque::charger<FonctionsQrencode>(
        "libqrencode.so.4", [](commun::bibliotheque::Bibliotheque& b, FonctionsQrencode& f) {
            b.lier(f.encoder, "QRcode_encodeData");
            b.lier(f.liberer, "QRcode_free");
        });
}

struct FonctionsZbar {
    decltype(&zbar::zbar_image_scanner_create) scanner_creer;
    decltype(&zbar::zbar_image_scanner_destroy) scanner_detruire;
    decltype(&zbar::zbar_image_scanner_set_config) scanner_regler;
    decltype(&zbar::zbar_image_create) image_creer;
    decltype(&zbar::zbar_image_destroy) image_detruire;
    decltype(&zbar::zbar_image_set_format) image_format;
    decltype(&zbar::zbar_image_set_size) image_taille;
    decltype(&zbar::zbar_image_set_data) image_donnees;
    decltype(&zbar::zbar_scan_image) lire_image;
    decltype(&zbar::zbar_image_first_symbol) premier_symbole;
    decltype(&zbar::zbar_symbol_next) symbole_suivant;
    decltype(&zbar::zbar_symbol_get_type) symbole_genre;
    decltype(&zbar::zbar_symbol_get_data) symbole_donnees;
    decltype(&zbar::zbar_symbol_get_data_length) symbole_longueur;
};

const FonctionsZbar* zbar_chargee() {
    return commun::bibliotheque::charger<FonctionsZbar>(
        "libzbar.so.0", [](commun::bibliotheque::Bibliotheque& b, FonctionsZbar& f) {
            // The header puts these functions in namespace zbar for C++ but gives them C linkage,
            // so the names looked up carry no namespace.
            b.lier(f.scanner_creer, "zbar_image_scanner_create");
            b.lier(f.scanner_detruire, "zbar_image_scanner_destroy");
            b.lier(f.scanner_regler, "zbar_image_scanner_set_config");
            b.lier(f.image_creer, "zbar_image_create");
            b.lier(f.image_detruire, "zbar_image_destroy");
            b.lier(f.image_format, "zbar_image_set_format");
            b.lier(f.image_taille, "zbar_image_set_size");
            b.lier(f.image_donnees, "zbar_image_set_data");
            b.lier(f.lire_image, "zbar_scan_image");
            b.lier(f.premier_symbole, "zbar_image_first_symbol");
            b.lier(f.symbole_suivant, "zbar_symbol_next");
            b.lier(f.symbole_genre, "zbar_symbol_get_type");
            b.lier(f.symbole_donnees, "zbar_symbol_get_data");
            b.lier(f.symbole_longueur, "zbar_symbol_get_data_length");
        });
}

// A unique_ptr does not call its deleter on null, so the three deleters here run only for objects
// made through a table that was obtained; that is why they use it without a test.
struct LiberationQrcode {
    void operator()(QRcode* code) const { qrencode()->liberer(code); }
};
struct LiberationScanner {
    void operator()(zbar::zbar_image_scanner_t* s) const { zbar_chargee()->scanner_detruire(s); }
};
struct LiberationImageZbar {
    void operator()(zbar::zbar_image_t* i) const { zbar_chargee()->image_detruire(i); }
};

// One grey byte per pixel, `cote` × `cote`, written as an 8-bit grey PNG.
commun::Resultat<std::string> ecrire_png_gris(const std::vector<std::uint8_t>& pixels, std::uint32_t cote) {
    // libpng's simplified API expects the structure zeroed, with its version set, before anything
    // else.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = cote;
    image.height = cote;
    image.format = PNG_FORMAT_GRAY;
    png_alloc_size_t taille = 0;
    // This first pass only computes the size of the PNG. The row stride of 0 means rows packed
    // without padding, which matches the one-byte-per-pixel buffer.
    if (!png_image_write_get_memory_size(image, taille, 0, pixels.data(), 0, nullptr))
        return commun::erreur(std::string(TEXTE_TROP_LONG));
    std::string png(taille, '\0');
    if (!png_image_write_to_memory(&image, png.data(), &taille, 0, pixels.data(), 0, nullptr))
        return commun::erreur(std::string(TEXTE_TROP_LONG));
    // The write call sets taille to the bytes really written, and the string is cut to that.
    png.resize(taille);
    return png;
}

}  // namespace

// An empty text and one that is too long get different errors. The length test also keeps the
// later cast to int within range.
commun::Resultat<std::string> dessiner_qr(std::string_view texte) {
    if (texte.empty()) return commun::erreur(std::string(TEXTE_VIDE));
    // Byte mode takes the text as it is (a NUL or any UTF-8 included); the encoder picks the
    // smallest version that holds it and refuses what no version can.
    if (texte.size() > QR_OCTETS_MAX) return commun::erreur(std::string(TEXTE_TROP_LONG));
    const FonctionsQrencode* qr = qrencode();
    if (qr == nullptr) return commun::erreur(std::string(QR_INDISPONIBLE));
    // Version 0 lets the library choose the size. At level M the largest code holds 2331 bytes, so
    // a text of 2500 passes the test above, gets a null code here and ends in the same error.
    std::unique_ptr<QRcode, LiberationQrcode> code(qr->encoder(
        static_cast<int>(texte.size()), reinterpret_cast<const unsigned char*>(texte.data()), 0, QR_ECLEVEL_M));
    if (!code) return commun::erreur(std::string(TEXTE_TROP_LONG));

    const auto modules = static_cast<std::uint32_t>(code->width);
    // The margin counts on both sides. With a margin of 4 and 8 pixels per module, for instance, a
    // 21-module code would give (21 + 8) * 8 = 232 pixels a side.
    const std::uint32_t cote = (modules + 2 * MARGE_MODULES) * PIXELS_PAR_MODULE;
    // The buffer starts out light, so the margin and the light modules need no writing.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(cote) * cote, QR_CLAIR);
    for (std::uint32_t y = 0; y < modules; ++y)
        for (std::uint32_t x = 0; x < modules; ++x) {
            // Only the lowest bit of a module's byte tells dark from light; the others describe
            // its role in the code and must be masked off.
            if (!(code->data[static_cast<std::size_t>(y) * modules + x] & 1)) continue;
            // Top left pixel of the module's square. With the same example values, x = 2 gives x0
            // = (2 + 4) * 8 = 48, and the loop below fills 8 rows of 8 pixels from there.
            const std::uint32_t x0 = (x + MARGE_MODULES) * PIXELS_PAR_MODULE, y0 = (y + MARGE_MODULES) * PIXELS_PAR_MODULE;
            for (std::uint32_t dy = 0; dy < PIXELS_PAR_MODULE; ++dy)
                std::fill_n(pixels.begin() + static_cast<std::ptrdiff_t>((y0 + dy) * cote + x0), PIXELS_PAR_MODULE, QR_SOMBRE);
        }
    return ecrire_png_gris(pixels, cote);
}

// Gives the PNG as a data URI that a page can use directly as an image source; an error from
// dessiner_qr passes through unchanged.
commun::Resultat<std::string> dessiner_qr_page(std::string_view texte) {
    auto png = dessiner_qr(texte);
    if (!png) return commun::erreur(std::move(png).erreur());
    return "data:image/png;base64," + commun::base64::encoder_base64(*png);
}

commun::Resultat<std::string> lire_qr(std::string_view octets) {
    const auto image = perso::images::decoder_image(
        mls::Vue(reinterpret_cast<const std::uint8_t*>(octets.data()), octets.size()));
    if (!image) return commun::erreur(std::string(IMAGE_ILLISIBLE));
    // Declared before zimage, and so destroyed after it: zbar reads this buffer in place.
    std::vector<std::uint8_t> gris = perso::images::en_gris(*image);

    const FonctionsZbar* z = zbar_chargee();
    if (z == nullptr) return commun::erreur(std::string(QR_INDISPONIBLE));
    std::unique_ptr<zbar::zbar_image_scanner_t, LiberationScanner> scanner(z->scanner_creer());
    std::unique_ptr<zbar::zbar_image_t, LiberationImageZbar> zimage(z->image_creer());
    if (!scanner || !zimage) return commun::erreur(std::string(AUCUN_QR));
    // Only QR codes: a bar code elsewhere on a photograph is not what the user pointed at. Their
    // bytes are given back as they are, not converted from a guessed character set.
    z->scanner_regler(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    // ZBAR_NONE above applies to all symbologies, so it has to come first; after this line it
    // would switch QR codes off again.
    z->scanner_regler(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
    z->scanner_regler(scanner.get(), zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_BINARY, 1);
    // Y800 is 8-bit grey, one byte per pixel, the layout expected of gris.
    z->image_format(zimage.get(), zbar_fourcc('Y', '8', '0', '0'));
    z->image_taille(zimage.get(), image->largeur, image->hauteur);
    // The null handler leaves the buffer's ownership here; zbar will not free it.
    z->image_donnees(zimage.get(), gris.data(), gris.size(), nullptr);
    // The first QR code with content wins. It is built from pointer and length, so NUL bytes
    // survive, and copied before the scanner and the image are freed. A failed scan and one
    // without symbols both fall through to the same error.
    if (z->lire_image(scanner.get(), zimage.get()) > 0)
        for (const zbar::zbar_symbol_t* s = z->premier_symbole(zimage.get()); s; s = z->symbole_suivant(s))
            if (z->symbole_genre(s) == zbar::ZBAR_QRCODE && z->symbole_longueur(s) > 0)
                return std::string(z->symbole_donnees(s), z->symbole_longueur(s));
    return commun::erreur(std::string(AUCUN_QR));
}

// Text that is not valid base64 gets the same error as bytes that are not an image. No data URI
// prefix is removed here: contenu goes to the decoder as it came.
commun::Resultat<std::string> lire_qr_page(std::string_view contenu) {
    const auto octets = commun::base64::decoder_base64(contenu);
    if (!octets) return commun::erreur(std::string(IMAGE_ILLISIBLE));
    return lire_qr(std::string_view(reinterpret_cast<const char*>(octets->data()), octets->size()));
}

}  // namespace quorlin::natif::qr
