#pragma once
// The recording job. baresip dumps the audio of a recorded call as WAV files, one series per
// direction, into the dump folder; once the call has ended and its files are complete, the core
// hands them over here. The job mixes each direction to mono, brings both to one rate, encodes
// them as one stereo FLAC stream (remote party first, local microphone second), stores it
// encrypted under "enregistrements", queues it for upload, records the outcome in the call's
// history line and deletes the dumps.
//
// The dumps are the call's audio in clear: every path of the job ends with them deleted, and
// whatever a crash left in the dump folder is deleted at the next start.

#include "coeur/actions.hpp"
#include "coeur/appel.hpp"
#include "coeur/coeur.hpp"
#include "commun/resultat.hpp"
#include "moteur/flac.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::coeur::enregistrement {

using actions::RemiseEnregistrement;
using appel::FichierEnregistrement;

inline constexpr std::string_view DOSSIER_STOCKES = "enregistrements";
inline constexpr std::string_view SUFFIXE_STOCKE = ".flac.qrp";
// The largest plain FLAC stream stored (60 MiB): the most the office service takes in one
// upload. The encoding stops as soon as the stream would pass it; the recording is then encoded
// again at a lower rate that fits (down to 8 kHz), and only one too long even then is "erreur"
// rather than stored for an upload that could never succeed.
inline constexpr std::uint64_t FLAC_MAX = 62'914'560;

inline constexpr std::string_view FORMAT_INATTENDU = "format WAV inattendu (16 bits attendus)";
inline constexpr std::string_view TROP_LONG = "enregistrement trop long";

// One direction of a call: mono samples and their rate.
struct Voie {
    std::vector<std::int16_t> echantillons;
    std::uint32_t frequence = 0;
};

// The recording job; runs on a blocking worker, takes the main lock only for the queue and the
// history. The audio goes through it block by block (dumps read, mixed, resampled, encoded; the
// stream hashed and encrypted), so its memory stays small whatever the call's length. The FLAC
// stream waits between encoding and encryption in an unnamed temporary file of the dump folder
// (the encoder completes its header last): like the dumps, it is the call's audio in clear, and
// it disappears with the job, or with the process if that ends first.
void finaliser_enregistrement(const std::shared_ptr<coeur::Coeur>& coeur, RemiseEnregistrement remise);

// The files of one direction read in order and joined: each mixed down to mono, each later file
// brought to the first file's rate. None when no file could be read; an error for a dump that is
// not 16-bit integer PCM or whose data is larger than the WAV reader takes.
commun::Resultat<std::optional<Voie>> lire_voie_wav(const std::vector<FichierEnregistrement>& fichiers);

// Linear interpolation from `source` to `cible` Hz, rounded half away from zero. Equal rates copy;
// a zero rate gives nothing.
std::vector<std::int16_t> reechantillonner_pcm16(const std::vector<std::int16_t>& echantillons,
                                                 std::uint32_t source, std::uint32_t cible);
// The length reechantillonner_pcm16 gives, without doing it.
std::uint64_t longueur_reechantillonnee(std::uint64_t longueur, std::uint32_t source, std::uint32_t cible);

// Deletes the files that lie directly in `dossier` (the dump folder); any other path is left
// alone. Errors are ignored.
void supprimer_fichiers_enregistrement(const std::filesystem::path& dossier,
                                       const std::vector<FichierEnregistrement>& fichiers);

// Deletes everything a previous run left in the dump folder of `dossier_donnees`. Run at start,
// before the engine writes there again.
void balayer_enregistrements_en_cours(const std::filesystem::path& dossier_donnees);

// Removes the first queued upload of that call, deleting its stored file when `supprimer` is set,
// and rewrites the queue; nothing at all when no entry has that call id.
void retirer_televersement(coeur::Coeur& coeur, std::string_view id_appel, bool supprimer);

}  // namespace quorlin::coeur::enregistrement
