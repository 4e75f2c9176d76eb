#include "moteur/wav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

namespace quorlin::moteur::wav {
namespace {

using commun::erreur;

constexpr std::uint16_t FORMAT_PCM = 1;
constexpr std::uint16_t FORMAT_EXTENSIBLE = 0xFFFE;
// The GUID of an extensible format holds the plain format tag in its first two bytes; the rest is
// this fixed tail for every format registered as a tag.
constexpr std::array<std::uint8_t, 14> QUEUE_GUID{0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Reads exactly `taille` bytes at `position`, or as many as there are; the count read.
std::size_t lire_a(int fd, std::uint64_t position, void* destination, std::size_t taille) {
    auto* octets = static_cast<std::uint8_t*>(destination);
    std::size_t lu = 0;
    while (lu < taille) {
        const auto n = ::pread(fd, octets + lu, taille - lu, static_cast<off_t>(position + lu));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        lu += static_cast<std::size_t>(n);
    }
    return lu;
}

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
bool est(const std::uint8_t* p, std::string_view id) { return std::memcmp(p, id.data(), 4) == 0; }

struct Format {
    std::uint16_t etiquette = 0;  // the plain tag, taken from the GUID for an extensible format
    bool etiquette_connue = true;  // false for an extensible GUID outside the registered family
    std::uint16_t canaux = 0;
    std::uint32_t frequence = 0;
    std::uint16_t alignement = 0;
    std::uint16_t bits = 0;
};

commun::Resultat<Format, ErreurWav> lire_format(const std::uint8_t* p, std::uint32_t taille) {
    Format f;
    f.etiquette = u16(p);
    f.canaux = u16(p + 2);
    f.frequence = u32(p + 4);
    f.alignement = u16(p + 12);
    f.bits = u16(p + 14);
    if (f.etiquette == FORMAT_EXTENSIBLE) {
        if (taille < 40 || u16(p + 16) < 22) return erreur(ErreurWav::Illisible);
        f.etiquette = u16(p + 24);
        f.etiquette_connue = std::equal(QUEUE_GUID.begin(), QUEUE_GUID.end(), p + 26);
    }
    if (f.canaux == 0) return erreur(ErreurWav::Illisible);
    return f;
}

}  // namespace

LecteurWav::LecteurWav(LecteurWav&& autre) noexcept
    : fd_(std::exchange(autre.fd_, -1)),
      canaux_(autre.canaux_),
      frequence_(autre.frequence_),
      echantillons_(autre.echantillons_),
      debut_(autre.debut_),
      lus_(autre.lus_) {}

LecteurWav& LecteurWav::operator=(LecteurWav&& autre) noexcept {
    if (this != &autre) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(autre.fd_, -1);
        canaux_ = autre.canaux_;
        frequence_ = autre.frequence_;
        echantillons_ = autre.echantillons_;
        debut_ = autre.debut_;
        lus_ = autre.lus_;
    }
    return *this;
}

LecteurWav::~LecteurWav() {
    if (fd_ >= 0) ::close(fd_);
}

commun::Resultat<LecteurWav, ErreurWav> LecteurWav::ouvrir(const std::filesystem::path& chemin, std::uint64_t limite) {
    LecteurWav lecteur;
    lecteur.fd_ = ::open(chemin.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const int fd = lecteur.fd_;
    if (fd < 0) return erreur(ErreurWav::Illisible);
    struct stat etat {};
    if (::fstat(fd, &etat) != 0 || !S_ISREG(etat.st_mode)) return erreur(ErreurWav::Illisible);
    const auto taille_fichier = static_cast<std::uint64_t>(etat.st_size);

    std::uint8_t entete[12];
    if (lire_a(fd, 0, entete, sizeof entete) != sizeof entete || !est(entete, "RIFF") || !est(entete + 8, "WAVE"))
        return erreur(ErreurWav::Illisible);

    std::optional<Format> format;
    std::uint64_t position = 12;
    while (position + 8 <= taille_fichier) {
        std::uint8_t morceau[8];
        if (lire_a(fd, position, morceau, sizeof morceau) != sizeof morceau) break;
        const std::uint32_t taille = u32(morceau + 4);
        const std::uint64_t debut = position + 8;
        if (est(morceau, "fmt ")) {
            if (taille < 16) return erreur(ErreurWav::Illisible);
            std::uint8_t octets[40] = {};
            const std::size_t a_lire = std::min<std::size_t>(taille, sizeof octets);
            if (lire_a(fd, debut, octets, a_lire) != a_lire) return erreur(ErreurWav::Illisible);
            auto lu = lire_format(octets, taille);
            if (!lu) return erreur(lu.erreur());
            format = *lu;
        } else if (est(morceau, "data")) {
            if (!format) return erreur(ErreurWav::Illisible);
            if (!format->etiquette_connue || format->etiquette != FORMAT_PCM || format->bits != 16)
                return erreur(ErreurWav::FormatInattendu);
            if (format->alignement != format->canaux * 2) return erreur(ErreurWav::Illisible);
            // The engine writes the header before the audio, with a size of 0 it corrects when the
            // file closes: a dump whose writer died (a kill, a crash) still says 0, and its audio
            // runs to the end of the file. A dump cut short declares more than it holds. Either
            // way what the file holds is read, and only that is bounded.
            const std::uint64_t reste = taille_fichier - std::min(debut, taille_fichier);
            const std::uint64_t disponible = taille == 0 || taille > reste ? reste : taille;
            if (disponible > limite) return erreur(ErreurWav::TropGrand);
            lecteur.canaux_ = format->canaux;
            lecteur.frequence_ = format->frequence;
            lecteur.echantillons_ = disponible / 2;
            lecteur.debut_ = debut;
            return lecteur;
        }
        // Chunks are padded to an even size.
        position = debut + taille + (taille & 1u);
    }
    return erreur(ErreurWav::Illisible);
}

std::size_t LecteurWav::lire(std::span<std::int16_t> sortie) {
    const auto voulus = static_cast<std::size_t>(std::min<std::uint64_t>(sortie.size(), echantillons_ - lus_));
    if (voulus == 0 || fd_ < 0) return 0;
    const std::size_t octets = lire_a(fd_, debut_ + 2 * lus_, sortie.data(), 2 * voulus);
    const std::size_t lus = octets / 2;
    // The file got shorter since it was opened: it ends here.
    if (lus < voulus) echantillons_ = lus_ + lus;
    lus_ += lus;
    if constexpr (std::endian::native == std::endian::big)
        for (auto& e : sortie.first(lus)) {
            const auto v = static_cast<std::uint16_t>(e);
            e = static_cast<std::int16_t>(static_cast<std::uint16_t>((v >> 8) | (v << 8)));
        }
    return lus;
}

commun::Resultat<Pcm16, ErreurWav> lire_wav_pcm16(const std::filesystem::path& chemin, std::uint64_t limite) {
    auto lecteur = LecteurWav::ouvrir(chemin, limite);
    if (!lecteur) return erreur(lecteur.erreur());
    Pcm16 pcm;
    pcm.canaux = lecteur->canaux();
    pcm.frequence = lecteur->frequence();
    pcm.echantillons.resize(static_cast<std::size_t>(lecteur->echantillons()));
    pcm.echantillons.resize(lecteur->lire(pcm.echantillons));
    return pcm;
}

}  // namespace quorlin::moteur::wav
