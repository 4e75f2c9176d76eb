/*
 * Decodes PNG and JPEG bytes into plain 16-bit sample arrays under limits of size, memory and
 * time, then resizes them or converts them to 8-bit gray or RGB. The leading bytes choose the
 * decoder, and both decoders leave through a long jump when their library reports an error. The
 * deadline is set once on entry and checked from library callbacks during the decode. Resizing and
 * conversion work on the decoded samples alone, with `maximum` telling them the sample range.
 */
#include "chiffrement_perso/images.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

namespace quorlin::perso::images {

namespace {

constexpr std::uint32_t COTE = 32;
constexpr std::uint32_t COTE_MAX = 1u << 16;
// The longest chunk libpng may set memory aside for (text, profile, metadata); a photograph's are
// far shorter, and a longer one is refused, not read.
constexpr png_alloc_size_t BLOC_PNG_MAX = 8u << 20;

using Horloge = std::chrono::steady_clock;

// Each side is bounded before the product counts, and 65536 × 65536 is 2^32, which fits in 64
// bits.
bool taille_acceptable(std::uint64_t largeur, std::uint64_t hauteur) {
    return largeur > 0 && hauteur > 0 && largeur <= COTE_MAX && hauteur <= COTE_MAX &&
           largeur * hauteur <= PIXELS_MAX;
}

// ---- PNG ----

struct LecturePng {
    // A view, not a copy: the caller's bytes must outlive the decode.
    mls::Vue donnees;
    Horloge::time_point echeance;
    std::size_t position = 0;
};

// The time is looked at with each read of the file and each row decoded: between two of them
// libpng's work is bounded by a row's size.
void surveiller_png(png_structp png) {
    // png_error does not return: it ends in the jump back to lire_png.
    if (Horloge::now() >= static_cast<LecturePng*>(png_get_io_ptr(png))->echeance) png_error(png, "décodage trop long");
}

void ligne_png_lue(png_structp png, png_uint_32, int) { surveiller_png(png); }

void lire_octets_png(png_structp png, png_bytep sortie, png_size_t n) {
    surveiller_png(png);
    auto* lecture = static_cast<LecturePng*>(png_get_io_ptr(png));
    // `position` does not pass the size, so the subtraction cannot wrap; comparing position + n
    // with the size could.
    if (n > lecture->donnees.size() - lecture->position) png_error(png, "données tronquées");
    std::memcpy(sortie, lecture->donnees.data() + lecture->position, n);
    lecture->position += n;
}

// libpng's own handlers would print to stderr; a peer's broken image is not worth a line there.
void avertissement_png(png_structp, png_const_charp) {}
// libpng requires that an error handler not return, hence the jump.
[[noreturn]] void erreur_png(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Fills `image`; libpng reports errors by longjmp back here, which skips no destructor of ours:
// everything that owns memory lives in the caller's frame or in libpng's own structures.
bool lire_png(mls::Vue donnees, Horloge::time_point echeance, Image& image, std::vector<png_bytep>& lignes,
              std::vector<std::uint8_t>& brut) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, erreur_png,
                                             avertissement_png);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    LecturePng lecture{donnees, echeance};
    // Set before the first read, since any later libpng call may land here. `png` and `info` are
    // not changed after this point, so their values still hold after the jump and can be freed.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &lecture, lire_octets_png);
    png_set_read_status_fn(png, ligne_png_lue);
    // Has libpng itself refuse an oversized header during png_read_info; the check below adds the
    // limit on total pixels.
    png_set_user_limits(png, COTE_MAX, COTE_MAX);
    png_set_chunk_malloc_max(png, BLOC_PNG_MAX);
    // libpng only warns on a chunk longer than its bound, then sets its whole length aside: as an
    // error, the bound holds.
    png_set_benign_errors(png, 0);
    png_read_info(png, info);
    const png_uint_32 largeur = png_get_image_width(png, info);
    const png_uint_32 hauteur = png_get_image_height(png, info);
    if (!taille_acceptable(largeur, hauteur)) png_error(png, "image trop grande");
    const int type = png_get_color_type(png, info);
    // Palette indices become colours and gray under 8 bits is widened, so the copy below meets
    // only samples of one or two bytes.
    if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    // Lets png_read_image run the passes of an interlaced file and merge them into full rows.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // Read after png_read_update_info, because the transformations above can change the channels,
    // the depth and the row size.
    const std::uint32_t canaux = png_get_channels(png, info);
    const std::uint32_t profondeur = png_get_bit_depth(png, info);
    const std::size_t pas = png_get_rowbytes(png, info);
    // Sized before the row pointers are taken: a later resize could move the buffer and leave them
    // dangling.
    brut.resize(pas * hauteur);
    lignes.resize(hauteur);
    for (png_uint_32 y = 0; y < hauteur; ++y) lignes[y] = brut.data() + y * pas;
    png_read_image(png, lignes.data());
    png_read_end(png, nullptr);
    // The pixels are now in `brut`, so libpng can go; nothing after this line can jump.
    png_destroy_read_struct(&png, &info, nullptr);

    image.largeur = largeur;
    image.hauteur = hauteur;
    image.canaux = canaux;
    image.maximum = profondeur == 16 ? 65535 : 255;
    const std::size_t n = static_cast<std::size_t>(largeur) * hauteur * canaux;
    image.echantillons.resize(n);
    for (png_uint_32 y = 0; y < hauteur; ++y) {
        const std::uint8_t* ligne = brut.data() + y * pas;
        std::uint16_t* cible = image.echantillons.data() + static_cast<std::size_t>(y) * largeur * canaux;
        // PNG stores 16-bit samples high byte first: 0x12 then 0x34 gives 0x1234. Other samples
        // are copied as they are, with 255 as their maximum.
        for (std::size_t i = 0; i < static_cast<std::size_t>(largeur) * canaux; ++i)
            cible[i] = profondeur == 16 ? static_cast<std::uint16_t>((ligne[2 * i] << 8) | ligne[2 * i + 1])
                                        : ligne[i];
    }
    return true;
}

// ---- JPEG ----

struct ErreurJpeg {
    // Must stay the first member: libjpeg hands back a pointer to `mgr`, which the callbacks cast
    // to the whole struct.
    jpeg_error_mgr mgr;
    jpeg_progress_mgr progression;
    Horloge::time_point echeance;
    std::jmp_buf saut;
};

// Replaces libjpeg's default handler, which would end the process.
void sortie_erreur_jpeg(j_common_ptr info) {
    std::longjmp(reinterpret_cast<ErreurJpeg*>(info->err)->saut, 1);
}
void message_jpeg(j_common_ptr) {}

// Called as each scan starts and with each row of blocks read or written: past the scans an
// encoder writes, or past the time, the decode stops there.
void surveiller_jpeg(j_common_ptr info) {
    const auto* erreur = reinterpret_cast<ErreurJpeg*>(info->err);
    // A progressive file may hold many scans, each of which can cover the whole image, so pixel
    // limits alone do not bound the work.
    if (reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > static_cast<int>(SCANS_JPEG_MAX) ||
        Horloge::now() >= erreur->echeance)
        sortie_erreur_jpeg(info);
}

bool lire_jpeg(mls::Vue donnees, Horloge::time_point echeance, Image& image, std::vector<std::uint8_t>& ligne) {
    jpeg_decompress_struct info;
    ErreurJpeg erreur;
    info.err = jpeg_std_error(&erreur.mgr);
    erreur.mgr.error_exit = sortie_erreur_jpeg;
    erreur.mgr.output_message = message_jpeg;
    erreur.progression.progress_monitor = surveiller_jpeg;
    erreur.echeance = echeance;
    // Set before jpeg_create_decompress, which can itself report an error and jump here.
    if (setjmp(erreur.saut)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    // Set after the creation, which clears the struct except for a few fields such as `err`; set
    // earlier, it would be lost.
    info.progress = &erreur.progression;
    // 256 MiB, the bound given to libjpeg's memory manager for its large working arrays.
    info.mem->max_memory_to_use = 256L << 20;
    jpeg_mem_src(&info, donnees.data(), static_cast<unsigned long>(donnees.size()));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    // CMYK and YCCK are refused because libjpeg has no conversion from them to RGB.
    if (!taille_acceptable(info.image_width, info.image_height) ||
        info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    // Gray stays at one channel and the rest becomes RGB, so a decoded JPEG has one or three
    // channels.
    info.out_color_space = info.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&info);
    image.largeur = info.output_width;
    image.hauteur = info.output_height;
    image.canaux = static_cast<std::uint32_t>(info.output_components);
    image.maximum = 255;
    const std::size_t pas = static_cast<std::size_t>(image.largeur) * image.canaux;
    image.echantillons.resize(pas * image.hauteur);
    ligne.resize(pas);
    while (info.output_scanline < info.output_height) {
        JSAMPROW rangee = ligne.data();
        // Taken before the read, because jpeg_read_scanlines advances output_scanline.
        const std::size_t y = info.output_scanline;
        jpeg_read_scanlines(&info, &rangee, 1);
        std::copy(ligne.begin(), ligne.end(), image.echantillons.begin() + static_cast<std::ptrdiff_t>(y * pas));
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

// One direction of the triangle filter: for each output, the weighted source indices.
struct Poids {
    // valeurs[j] is the weight of source index debut + j.
    std::size_t debut = 0;
    std::vector<double> valeurs;
};

// When shrinking, the triangle widens with the ratio so that no source pixel is skipped; when
// enlarging, its half-width stays 1. For 4 samples to 2, r = s = 2 and the first output is centred
// at c = 1: indices 0, 1 and 2 weigh 0.75, 0.75 and 0.25, which become 3/7, 3/7 and 1/7.
std::vector<Poids> poids_triangle(std::uint32_t source, std::uint32_t cible) {
    const double r = static_cast<double>(source) / cible;
    const double s = std::max(1.0, r);
    std::vector<Poids> tous(cible);
    for (std::uint32_t o = 0; o < cible; ++o) {
        const double c = (o + 0.5) * r;
        const auto debut = static_cast<std::int64_t>(std::max(0.0, std::floor(c - s)));
        auto fin = static_cast<std::int64_t>(std::min<double>(source, std::ceil(c + s)));
        if (fin <= debut) fin = debut + 1;
        Poids& p = tous[o];
        p.debut = static_cast<std::size_t>(debut);
        double somme = 0;
        for (std::int64_t i = debut; i < fin; ++i) {
            // Centres are measured in pixel edges, so 0.5 is taken off to compare with an index.
            const double w = std::max(0.0, 1.0 - std::abs(static_cast<double>(i) - (c - 0.5)) / s);
            p.valeurs.push_back(w);
            somme += w;
        }
        // Weights are made to sum to 1, so a flat area keeps its value even at the borders, where
        // the triangle is cut off. Equal weights stand in if the sum is zero.
        for (double& w : p.valeurs) w = somme > 0 ? w / somme : 1.0 / static_cast<double>(p.valeurs.size());
    }
    return tous;
}

}  // namespace

std::optional<Image> decoder_image(mls::Vue donnees, std::chrono::milliseconds duree_max) {
    // One deadline for the whole decode, on a steady clock that changes to the system time do not
    // move.
    const Horloge::time_point echeance = Horloge::now() + duree_max;
    static constexpr std::uint8_t SIGNATURE_PNG[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Image image;
    if (donnees.size() >= 8 && std::equal(SIGNATURE_PNG, SIGNATURE_PNG + 8, donnees.begin())) {
        std::vector<png_bytep> lignes;
        std::vector<std::uint8_t> brut;
        if (lire_png(donnees, echeance, image, lignes, brut)) return image;
        return std::nullopt;
    }
    // A JPEG opens with the marker FF D8, followed by the FF of the next marker.
    if (donnees.size() >= 3 && donnees[0] == 0xFF && donnees[1] == 0xD8 && donnees[2] == 0xFF) {
        std::vector<std::uint8_t> ligne;
        if (lire_jpeg(donnees, echeance, image, ligne)) return image;
    }
    return std::nullopt;
}

// The filter is separable, so each direction runs on its own: widths first, then heights on the
// narrowed rows. That costs far less than weighing a full square of source pixels for each output.
// An image already at the target size is returned as a copy.
Image reduire(const Image& image, std::uint32_t largeur, std::uint32_t hauteur) {
    if (image.largeur == largeur && image.hauteur == hauteur) return image;
    const std::uint32_t c = image.canaux;
    const auto horizontal = poids_triangle(image.largeur, largeur);
    const auto vertical = poids_triangle(image.hauteur, hauteur);
    // Columns first: image.hauteur × largeur fractional samples.
    std::vector<double> milieu(static_cast<std::size_t>(image.hauteur) * largeur * c, 0.0);
    for (std::uint32_t y = 0; y < image.hauteur; ++y)
        for (std::uint32_t o = 0; o < largeur; ++o)
            for (std::uint32_t k = 0; k < c; ++k) {
                double somme = 0;
                const Poids& p = horizontal[o];
                for (std::size_t j = 0; j < p.valeurs.size(); ++j)
                    somme += p.valeurs[j] *
                             image.echantillons[(static_cast<std::size_t>(y) * image.largeur + p.debut + j) * c + k];
                // Kept fractional, so rounding happens once, at the end of the second pass.
                milieu[(static_cast<std::size_t>(y) * largeur + o) * c + k] = somme;
            }
    Image sortie{largeur, hauteur, c, image.maximum,
                 std::vector<std::uint16_t>(static_cast<std::size_t>(largeur) * hauteur * c)};
    for (std::uint32_t o = 0; o < hauteur; ++o)
        for (std::uint32_t x = 0; x < largeur; ++x)
            for (std::uint32_t k = 0; k < c; ++k) {
                double somme = 0;
                const Poids& p = vertical[o];
                // Rows of `milieu` are already `largeur` wide, so that is the stride here, not
                // image.largeur.
                for (std::size_t j = 0; j < p.valeurs.size(); ++j)
                    somme += p.valeurs[j] * milieu[((p.debut + j) * largeur + x) * c + k];
                const double arrondi = std::clamp(std::round(somme), 0.0, static_cast<double>(image.maximum));
                sortie.echantillons[(static_cast<std::size_t>(o) * largeur + x) * c + k] =
                    static_cast<std::uint16_t>(arrondi);
            }
    return sortie;
}

// Keeps the proportions and makes the longer side equal to `cote`: 4000 × 3000 with 1000 has
// factor 0.25 and gives 1000 × 750. A smaller image is enlarged. A very thin one keeps at least
// one pixel: 5000 × 2 with 100 gives 100 × 1. Both sides must be nonzero, as they divide.
Image reduire_pour_tenir(const Image& image, std::uint32_t cote) {
    const double facteur = std::min(static_cast<double>(cote) / image.largeur, static_cast<double>(cote) / image.hauteur);
    const auto cote_reduit = [&](std::uint32_t n) {
        return static_cast<std::uint32_t>(std::max(1.0, std::round(n * facteur)));
    };
    return reduire(image, cote_reduit(image.largeur), cote_reduit(image.hauteur));
}

// Always a square, so the proportions are not kept.
Image reduire_32(const Image& image) { return reduire(image, COTE, COTE); }

std::vector<std::uint8_t> en_gris(const Image& image) {
    const std::size_t pixels = static_cast<std::size_t>(image.largeur) * image.hauteur;
    std::vector<std::uint8_t> gris(pixels);
    const double echelle = 255.0 / image.maximum;
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint16_t* px = image.echantillons.data() + i * image.canaux;
        // The weights are those of Rec. 709, applied to the samples as stored. With one or two
        // channels the first is the gray; alpha is ignored.
        const double luma = image.canaux >= 3 ? 0.2126 * px[0] + 0.7152 * px[1] + 0.0722 * px[2]
                                              : static_cast<double>(px[0]);
        // Scaled from the image's own range: 32768 out of 65535 gives 127.502, stored as 128.
        gris[i] = static_cast<std::uint8_t>(std::clamp(std::round(luma * echelle), 0.0, 255.0));
    }
    return gris;
}

std::vector<std::uint8_t> en_rgb(const Image& image) {
    const std::size_t pixels = static_cast<std::size_t>(image.largeur) * image.hauteur;
    std::vector<std::uint8_t> rgb(pixels * 3);
    const double echelle = 255.0 / image.maximum;
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint16_t* px = image.echantillons.data() + i * image.canaux;
        for (std::size_t k = 0; k < 3; ++k) {
            // Gray is repeated in all three channels, and a fourth channel is dropped.
            const std::uint16_t v = image.canaux >= 3 ? px[k] : px[0];
            rgb[3 * i + k] = static_cast<std::uint8_t>(std::clamp(std::round(v * echelle), 0.0, 255.0));
        }
    }
    return rgb;
}

}  // namespace quorlin::perso::images
