#include "moteur/flac.hpp"

#include "commun/bibliotheque.hpp"

#include <FLAC/stream_encoder.h>
#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace quorlin::moteur::flac {
namespace {

using commun::erreur;

// Frames handed to the encoder per call: the 32-bit copy stays small whatever the length.
constexpr std::size_t TRAMES_PAR_PASSE = 4 * TAILLE_BLOC;

// libFLAC, loaded with the first recording (commun/bibliotheque.hpp).
struct FonctionsFlac {
    decltype(&::FLAC__stream_encoder_new) nouveau;
    decltype(&::FLAC__stream_encoder_delete) supprimer;
    decltype(&::FLAC__stream_encoder_get_resolved_state_string) etat_texte;
    decltype(&::FLAC__stream_encoder_set_channels) canaux;
    decltype(&::FLAC__stream_encoder_set_bits_per_sample) bits;
    decltype(&::FLAC__stream_encoder_set_sample_rate) frequence;
    decltype(&::FLAC__stream_encoder_set_compression_level) compression;
    decltype(&::FLAC__stream_encoder_set_blocksize) bloc;
    decltype(&::FLAC__stream_encoder_set_total_samples_estimate) trames_prevues;
    decltype(&::FLAC__stream_encoder_init_stream) ouvrir;
    decltype(&::FLAC__stream_encoder_process_interleaved) ajouter;
    decltype(&::FLAC__stream_encoder_finish) terminer;
};

const FonctionsFlac* flac() {
    return commun::bibliotheque::charger<FonctionsFlac>(
        "libFLAC.so.12", [](commun::bibliotheque::Bibliotheque& b, FonctionsFlac& f) {
            b.lier(f.nouveau, "FLAC__stream_encoder_new");
            b.lier(f.supprimer, "FLAC__stream_encoder_delete");
            b.lier(f.etat_texte, "FLAC__stream_encoder_get_resolved_state_string");
            b.lier(f.canaux, "FLAC__stream_encoder_set_channels");
            b.lier(f.bits, "FLAC__stream_encoder_set_bits_per_sample");
            b.lier(f.frequence, "FLAC__stream_encoder_set_sample_rate");
            b.lier(f.compression, "FLAC__stream_encoder_set_compression_level");
            b.lier(f.bloc, "FLAC__stream_encoder_set_blocksize");
            b.lier(f.trames_prevues, "FLAC__stream_encoder_set_total_samples_estimate");
            b.lier(f.ouvrir, "FLAC__stream_encoder_init_stream");
            b.lier(f.ajouter, "FLAC__stream_encoder_process_interleaved");
            b.lier(f.terminer, "FLAC__stream_encoder_finish");
        });
}

struct Liberer {
    void operator()(FLAC__StreamEncoder* e) const { flac()->supprimer(e); }
};

std::string echec(const FLAC__StreamEncoder* encodeur) {
    return fmt::format("encodeur FLAC : {}", flac()->etat_texte(encodeur));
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
    const FonctionsFlac* f = flac();
    if (f == nullptr) return erreur("encodeur FLAC indisponible");
    auto etat = std::make_unique<Etat>();
    etat->encodeur.reset(f->nouveau());
    if (!etat->encodeur) return erreur("encodeur FLAC indisponible");
    etat->puits = std::move(puits);
    etat->taille_max = taille_max;
    auto* e = etat->encodeur.get();
    const bool regle = f->canaux(e, 2) && f->bits(e, 16) && f->frequence(e, frequence) && f->compression(e, 5) &&
                       f->bloc(e, TAILLE_BLOC) && f->trames_prevues(e, trames_prevues);
    if (!regle) return erreur(echec(e));
    // The state lives on the heap: the callbacks keep its address while the encoder moves.
    if (f->ouvrir(e, ecrire, chercher, situer, nullptr, etat.get()) !=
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
        if (!flac()->ajouter(etat.encodeur.get(), etat.passe.data(), static_cast<uint32_t>(n)))
            return etat.echoue();
    }
    return {};
}

commun::Resultat<std::uint64_t> EncodeurStereo16::terminer() {
    if (!flac()->terminer(etat_->encodeur.get())) return erreur(etat_->echoue().erreur());
    return etat_->longueur;
}

}  // namespace quorlin::moteur::flac
