#include "moteur/flac.hpp"

#include <FLAC/stream_encoder.h>
#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace quorlin::moteur::flac {
namespace {

using commun::erreur;

// Frames handed to the encoder per call: the 32-bit copy stays small whatever the length.
constexpr std::size_t TRAMES_PAR_PASSE = 4 * TAILLE_BLOC;

struct Liberer {
    void operator()(FLAC__StreamEncoder* e) const { FLAC__stream_encoder_delete(e); }
};

std::string echec(const FLAC__StreamEncoder* encodeur) {
    return fmt::format("encodeur FLAC : {}", FLAC__stream_encoder_get_resolved_state_string(encodeur));
}

}  // namespace

struct EncodeurStereo16::Etat {
    std::unique_ptr<FLAC__StreamEncoder, Liberer> encodeur;
    Puits puits;
    std::uint64_t position = 0;
    std::uint64_t longueur = 0;
    std::uint64_t taille_max = 0;
    bool trop_grand = false;
    std::vector<FLAC__int32> passe = std::vector<FLAC__int32>(2 * TRAMES_PAR_PASSE);

    commun::Resultat<void> echoue() {
        if (trop_grand) return erreur(std::string(TROP_GRAND));
        return erreur(echec(encodeur.get()));
    }
};

namespace {

using Etat = EncodeurStereo16::Etat;

// Called from libFLAC's C code: nothing may unwind through it, so any failure of the sink
// becomes the library's own error status and the encoding fails cleanly.
FLAC__StreamEncoderWriteStatus ecrire(const FLAC__StreamEncoder*, const FLAC__byte tampon[], size_t taille, uint32_t,
                                      uint32_t, void* donnees) noexcept {
    try {
        auto& etat = *static_cast<Etat*>(donnees);
        const std::uint64_t fin = etat.position + taille;
        if (fin > etat.taille_max) {
            etat.trop_grand = true;
            return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
        }
        if (!etat.puits.ecrire(etat.position, std::span<const std::uint8_t>(tampon, taille)))
            return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
        etat.position = fin;
        etat.longueur = std::max(etat.longueur, fin);
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    } catch (...) {
        return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
}

// Seeking back lets the encoder complete STREAMINFO (length, frame sizes, MD5) at the end.
FLAC__StreamEncoderSeekStatus chercher(const FLAC__StreamEncoder*, FLAC__uint64 position, void* donnees) noexcept {
    auto& etat = *static_cast<Etat*>(donnees);
    if (position > etat.longueur) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
    etat.position = position;
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus situer(const FLAC__StreamEncoder*, FLAC__uint64* position, void* donnees) noexcept {
    *position = static_cast<Etat*>(donnees)->position;
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

}  // namespace

EncodeurStereo16::EncodeurStereo16(std::unique_ptr<Etat> etat) : etat_(std::move(etat)) {}
EncodeurStereo16::EncodeurStereo16(EncodeurStereo16&&) noexcept = default;
EncodeurStereo16& EncodeurStereo16::operator=(EncodeurStereo16&&) noexcept = default;
EncodeurStereo16::~EncodeurStereo16() = default;

commun::Resultat<EncodeurStereo16> EncodeurStereo16::ouvrir(std::uint32_t frequence, std::uint64_t trames_prevues,
                                                            std::uint64_t taille_max, Puits puits) {
    auto etat = std::make_unique<Etat>();
    etat->encodeur.reset(FLAC__stream_encoder_new());
    if (!etat->encodeur) return erreur("encodeur FLAC indisponible");
    etat->puits = std::move(puits);
    etat->taille_max = taille_max;
    auto* e = etat->encodeur.get();
    const bool regle = FLAC__stream_encoder_set_channels(e, 2) && FLAC__stream_encoder_set_bits_per_sample(e, 16) &&
                       FLAC__stream_encoder_set_sample_rate(e, frequence) &&
                       FLAC__stream_encoder_set_compression_level(e, 5) &&
                       FLAC__stream_encoder_set_blocksize(e, TAILLE_BLOC) &&
                       FLAC__stream_encoder_set_total_samples_estimate(e, trames_prevues);
    if (!regle) return erreur(echec(e));
    // The state lives on the heap: the callbacks keep its address while the encoder moves.
    if (FLAC__stream_encoder_init_stream(e, ecrire, chercher, situer, nullptr, etat.get()) !=
        FLAC__STREAM_ENCODER_INIT_STATUS_OK)
        return erreur(etat->echoue().erreur());
    return EncodeurStereo16(std::move(etat));
}

commun::Resultat<void> EncodeurStereo16::ajouter(std::span<const std::int16_t> premier,
                                                 std::span<const std::int16_t> second) {
    auto& etat = *etat_;
    const std::size_t trames = std::min(premier.size(), second.size());
    for (std::size_t debut = 0; debut < trames; debut += TRAMES_PAR_PASSE) {
        const std::size_t n = std::min(TRAMES_PAR_PASSE, trames - debut);
        for (std::size_t i = 0; i < n; ++i) {
            etat.passe[2 * i] = premier[debut + i];
            etat.passe[2 * i + 1] = second[debut + i];
        }
        if (!FLAC__stream_encoder_process_interleaved(etat.encodeur.get(), etat.passe.data(), static_cast<uint32_t>(n)))
            return etat.echoue();
    }
    return {};
}

commun::Resultat<std::uint64_t> EncodeurStereo16::terminer() {
    if (!FLAC__stream_encoder_finish(etat_->encodeur.get())) return erreur(etat_->echoue().erreur());
    return etat_->longueur;
}

}  // namespace quorlin::moteur::flac
