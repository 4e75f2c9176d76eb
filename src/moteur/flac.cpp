#include "moteur/flac.hpp"

#include <FLAC/stream_encoder.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

namespace quorlin::moteur::flac {
namespace {

using commun::erreur;

// Samples handed to the encoder per call: the 32-bit copy stays small whatever the length.
constexpr std::size_t TRAMES_PAR_PASSE = 4 * TAILLE_BLOC;

struct Sortie {
    std::vector<std::uint8_t> octets;
    std::uint64_t position = 0;
    std::uint64_t taille_max = 0;
    bool trop_grand = false;
};

// Called from libFLAC's C code: nothing may unwind through it, so a failure (no memory left to
// grow the stream) becomes the library's own error status and the encoding fails cleanly.
FLAC__StreamEncoderWriteStatus ecrire(const FLAC__StreamEncoder*, const FLAC__byte tampon[], size_t taille, uint32_t,
                                      uint32_t, void* donnees) noexcept {
    try {
        auto& sortie = *static_cast<Sortie*>(donnees);
        const std::uint64_t fin = sortie.position + taille;
        if (fin > sortie.taille_max) {
            sortie.trop_grand = true;
            return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
        }
        if (fin > sortie.octets.size()) sortie.octets.resize(static_cast<std::size_t>(fin));
        std::memcpy(sortie.octets.data() + sortie.position, tampon, taille);
        sortie.position = fin;
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    } catch (...) {
        return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
}

// Seeking back lets the encoder complete STREAMINFO (length, frame sizes, MD5) at the end.
FLAC__StreamEncoderSeekStatus chercher(const FLAC__StreamEncoder*, FLAC__uint64 position, void* donnees) {
    auto& sortie = *static_cast<Sortie*>(donnees);
    if (position > sortie.octets.size()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
    sortie.position = position;
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus situer(const FLAC__StreamEncoder*, FLAC__uint64* position, void* donnees) {
    *position = static_cast<Sortie*>(donnees)->position;
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

struct Liberer {
    void operator()(FLAC__StreamEncoder* e) const { FLAC__stream_encoder_delete(e); }
};

std::string echec(const FLAC__StreamEncoder* encodeur) {
    return fmt::format("encodeur FLAC : {}", FLAC__stream_encoder_get_resolved_state_string(encodeur));
}

}  // namespace

commun::Resultat<std::vector<std::uint8_t>> encoder_stereo16(std::span<const std::int16_t> premier,
                                                             std::span<const std::int16_t> second,
                                                             std::uint32_t frequence, std::uint64_t taille_max) {
    std::unique_ptr<FLAC__StreamEncoder, Liberer> encodeur(FLAC__stream_encoder_new());
    if (!encodeur) return erreur("encodeur FLAC indisponible");
    const std::size_t trames = std::max(premier.size(), second.size());
    auto* e = encodeur.get();
    const bool regle = FLAC__stream_encoder_set_channels(e, 2) && FLAC__stream_encoder_set_bits_per_sample(e, 16) &&
                       FLAC__stream_encoder_set_sample_rate(e, frequence) &&
                       FLAC__stream_encoder_set_compression_level(e, 5) &&
                       FLAC__stream_encoder_set_blocksize(e, TAILLE_BLOC) &&
                       FLAC__stream_encoder_set_total_samples_estimate(e, trames);
    if (!regle) return erreur(echec(e));

    Sortie sortie;
    sortie.taille_max = taille_max;
    // Room for the stream at once: growing a buffer of tens of megabytes would briefly hold two.
    sortie.octets.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(taille_max, 4ull * trames + 65536)));
    if (FLAC__stream_encoder_init_stream(e, ecrire, chercher, situer, nullptr, &sortie) !=
        FLAC__STREAM_ENCODER_INIT_STATUS_OK)
        return erreur(echec(e));

    std::vector<FLAC__int32> passe(2 * TRAMES_PAR_PASSE);
    for (std::size_t debut = 0; debut < trames; debut += TRAMES_PAR_PASSE) {
        const std::size_t n = std::min(TRAMES_PAR_PASSE, trames - debut);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t k = debut + i;
            passe[2 * i] = k < premier.size() ? premier[k] : 0;
            passe[2 * i + 1] = k < second.size() ? second[k] : 0;
        }
        if (!FLAC__stream_encoder_process_interleaved(e, passe.data(), static_cast<uint32_t>(n))) {
            if (sortie.trop_grand) return erreur(std::string(TROP_GRAND));
            return erreur(echec(e));
        }
    }
    if (!FLAC__stream_encoder_finish(e)) {
        if (sortie.trop_grand) return erreur(std::string(TROP_GRAND));
        return erreur(echec(e));
    }
    return std::move(sortie.octets);
}

}  // namespace quorlin::moteur::flac
