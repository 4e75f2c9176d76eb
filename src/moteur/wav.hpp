#pragma once
// Our own reader of the engine's WAV dumps: a RIFF/WAVE file with a "fmt " chunk (plain PCM or
// WAVE_FORMAT_EXTENSIBLE) and a "data" chunk; other chunks are skipped, odd-sized chunks carry
// their pad byte. Only 16-bit integer PCM is decoded: the recording job has nothing to do with
// anything else.
//
// The dumps come from a child process that may die while writing them, so the reader trusts no
// size it reads: a data chunk declared empty or larger than the file holds the audio up to the
// end of the file (the engine corrects the size only when it closes the file), what is read is
// checked against a fixed limit, and no more is read (or allocated) than the file really holds.

#include "commun/resultat.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace quorlin::moteur::wav {

// The largest data chunk read: two hours of 48 kHz stereo 16-bit audio. A recording this long
// could never fit the stored FLAC bound anyway; a bigger file is refused before any allocation.
inline constexpr std::uint64_t DONNEES_MAX = 2ull * 3600 * 48000 * 2 * 2;

enum class ErreurWav : std::uint8_t {
    Illisible,        // missing, not a regular file, or a header that does not parse
    FormatInattendu,  // a well-formed WAV in another format than 16-bit integer PCM
    TropGrand,        // a data chunk declared larger than the limit
};

struct Pcm16 {
    std::uint16_t canaux = 0;
    std::uint32_t frequence = 0;
    // Interleaved samples, as many as the file really holds (a last odd byte is dropped).
    std::vector<std::int16_t> echantillons;
};

// One WAV file opened and its header read, its samples read block by block; symbolic links are
// not followed. `limite` bounds the data chunk in bytes.
class LecteurWav {
public:
    static commun::Resultat<LecteurWav, ErreurWav> ouvrir(const std::filesystem::path& chemin,
                                                          std::uint64_t limite = DONNEES_MAX);
    LecteurWav(LecteurWav&& autre) noexcept;
    LecteurWav& operator=(LecteurWav&& autre) noexcept;
    LecteurWav(const LecteurWav&) = delete;
    LecteurWav& operator=(const LecteurWav&) = delete;
    ~LecteurWav();

    std::uint16_t canaux() const { return canaux_; }
    std::uint32_t frequence() const { return frequence_; }
    // The interleaved samples the file holds: the data chunk's, or fewer when the file is cut
    // short (a last odd byte is dropped).
    std::uint64_t echantillons() const { return echantillons_; }
    // Reads the next samples into `sortie`, as many as fit; fewer only at the end (0 then).
    std::size_t lire(std::span<std::int16_t> sortie);

private:
    LecteurWav() = default;
    int fd_ = -1;
    std::uint16_t canaux_ = 0;
    std::uint32_t frequence_ = 0;
    std::uint64_t echantillons_ = 0;
    std::uint64_t debut_ = 0;  // the first sample's offset in the file
    std::uint64_t lus_ = 0;
};

// Reads one WAV file whole.
commun::Resultat<Pcm16, ErreurWav> lire_wav_pcm16(const std::filesystem::path& chemin,
                                                 std::uint64_t limite = DONNEES_MAX);

}  // namespace quorlin::moteur::wav
