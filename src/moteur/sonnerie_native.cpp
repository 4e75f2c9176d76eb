/*
 * Turns a WAV ring into samples and keeps at most one looped playback running through ALSA.
 * jouer_sonnerie stops the current ring, decodes the new sound, then tries the chosen output and
 * after it the default one. The running playback lives in `lecture_`, guarded by `verrou_`, until
 * the next start, arreter_sonnerie or the destructor ends it.
 */
#include "moteur/sonnerie_native.hpp"

#include "commun/journaliseur.hpp"
#include "commun/texte.hpp"

#include <cstring>
#include <string_view>
#include <utility>

namespace quorlin::moteur::sonnerie_native {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::sonnerie_native";

using commun::journaliseur::journal_avert;
using commun::erreur;
using commun::Resultat;

namespace {

// Assembles the low byte first, whatever the host's byte order: 0x44, 0xAC gives 44100. Nothing is
// bounds-checked, so callers make sure both bytes exist.
std::uint16_t lire_u16(std::span<const std::uint8_t> octets, std::size_t position) {
    return static_cast<std::uint16_t>(octets[position] | (octets[position + 1] << 8));
}
std::uint32_t lire_u32(std::span<const std::uint8_t> octets, std::size_t position) {
    return static_cast<std::uint32_t>(lire_u16(octets, position)) |
           (static_cast<std::uint32_t>(lire_u16(octets, position + 2)) << 16);
}
// Compares exactly four bytes, so "fmt " needs its trailing space.
bool est_balise(std::span<const std::uint8_t> octets, std::size_t position, std::string_view balise) {
    return std::memcmp(octets.data() + position, balise.data(), 4) == 0;
}

struct Format {
    std::uint16_t code = 0;
    std::uint16_t canaux = 0;
    std::uint32_t taux = 0;
    std::uint16_t bits = 0;
};

}  // namespace

std::optional<SonSonnerie> lire_wav_sonnerie(std::span<const std::uint8_t> wav) {
    const std::size_t taille = wav.size();
    // 44 bytes are the 12-byte RIFF header, a 24-byte "fmt " chunk and the 8-byte "data" header.
    // The size test also keeps both tag reads in bounds.
    if (taille <= 43 || !est_balise(wav, 0, "RIFF") || !est_balise(wav, 8, "WAVE")) return std::nullopt;
    std::optional<Format> format;
    std::optional<std::span<const std::uint8_t>> donnees;
    // Kept in 64 bits so that adding a chunk length near 4 GiB cannot wrap round and send the walk
    // backwards.
    std::uint64_t position = 12;
    while (position + 8 <= taille) {
        const auto debut = static_cast<std::size_t>(position);
        const std::uint32_t longueur = lire_u32(wav, debut + 4);
        const std::size_t contenu = debut + 8;
        if (est_balise(wav, debut, "fmt ") && longueur >= 16 && contenu + 16 <= taille) {
            format = Format{lire_u16(wav, contenu), lire_u16(wav, contenu + 2), lire_u32(wav, contenu + 4),
                            lire_u16(wav, contenu + 14)};
        } else if (est_balise(wav, debut, "data")) {
            // The loop condition guarantees `contenu` is at most `taille`, so the subtraction
            // below cannot go negative.
            const std::size_t fin = static_cast<std::size_t>(std::min<std::uint64_t>(contenu + std::uint64_t{longueur}, taille));
            donnees = wav.subspan(contenu, fin - contenu);
        }
        // A 5-byte chunk moves the walk by 8 + 5 + 1 = 14 bytes.
        position = std::uint64_t{contenu} + longueur + (longueur % 2);
    }
    // Judged only after the whole walk, so "data" may come before "fmt ".
    if (!format || format->code != 1 || format->canaux != 1 || format->bits != 16 || format->taux == 0 || !donnees ||
        donnees->size() < 2)
        return std::nullopt;
    SonSonnerie son{{}, format->taux};
    son.echantillons.reserve(donnees->size() / 2);
    // An odd last byte is left out: 5 bytes give 2 samples.
    for (std::size_t i = 0; i + 1 < donnees->size(); i += 2)
        son.echantillons.push_back(static_cast<std::int16_t>(lire_u16(*donnees, i)));
    return son;
}

SonnerieNative::SonnerieNative(std::shared_ptr<::quorlin::plateforme::alsa::CoucheAlsa> alsa,
                               std::chrono::milliseconds delai_demarrage)
    : alsa_(std::move(alsa)), delai_demarrage_(delai_demarrage) {}

SonnerieNative::~SonnerieNative() { arreter_sonnerie(); }

Resultat<void> SonnerieNative::jouer_sonnerie(std::span<const std::uint8_t> wav,
                                              const std::optional<std::string>& sortie) {
    std::lock_guard verrou(verrou_);
    // The previous ring ends before the new sound is even looked at: an unreadable sound also
    // silences it.
    if (lecture_) {
        // Stopped in place rather than through arreter_sonnerie, which would lock the same
        // non-recursive mutex again.
        plateforme::arreter_lecture_sonnerie(*lecture_);
        lecture_.reset();
    }
    auto son = lire_wav_sonnerie(wav);
    if (!son) return erreur(std::string(TEXTE_SONNERIE_ILLISIBLE));

    auto demarrer = [&](std::optional<std::string> sur) {
        return plateforme::demarrer_lecture_sonnerie(alsa_, son->echantillons, son->taux, std::move(sur),
                                                     delai_demarrage_);
    };
    std::optional<std::string> choisie;
    // A blank device id leaves `choisie` empty, so the default output is tried once, with no
    // second attempt.
    if (sortie) {
        const std::string_view rognee = commun::texte::rogner(*sortie);
        if (!rognee.empty()) choisie = std::string(rognee);
    }
    auto lecture = demarrer(choisie);
    if (!lecture && choisie) {
        journal_avert(CIBLE, "sonnerie vidéo : sortie « Sonnerie » indisponible ({}), sortie par défaut",
                      lecture.erreur());
        lecture = demarrer(std::nullopt);
    }
    if (!lecture) return erreur(std::move(lecture).erreur());
    // Reached only on success. After a failed start `lecture_` stays empty and a later stop has
    // nothing to do.
    lecture_ = std::move(lecture).valeur();
    return {};
}

void SonnerieNative::arreter_sonnerie() {
    std::lock_guard verrou(verrou_);
    if (!lecture_) return;
    plateforme::arreter_lecture_sonnerie(*lecture_);
    lecture_.reset();
}

}  // namespace quorlin::moteur::sonnerie_native
