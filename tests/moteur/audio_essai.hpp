/*
 * Goes from sample values to WAV bytes and from FLAC bytes back to sample values, all in memory.
 * octets_wav() grows strings with the little-endian helpers and takes each length from the text
 * already built, so sizes agree unless a test asks for a false one. decoder_flac() feeds libFLAC
 * through callbacks that share one local state, and hands back what was decoded along with a
 * success flag.
 */
#pragma once
// Audio fixtures for the recording tests and benchmark: WAV files built byte by byte (so that a
// test can make every header the engine might write, or a broken one), and a FLAC stream decoded
// back with libFLAC.

#include <FLAC/stream_decoder.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace quorlin::moteur::essai {

// These options shape the header. The samples go out as 16-bit values whatever `bits` and
// `etiquette` say.
struct OptionsWav {
    std::uint16_t canaux = 1;
    std::uint32_t frequence = 8000;
    std::uint16_t bits = 16;
    std::uint16_t etiquette = 1;  // 1 PCM, 3 float, 0xFFFE extensible
    std::uint16_t sous_format = 1;  // the extensible format's tag
    std::vector<std::int16_t> echantillons{};
    std::string avant_donnees{};                     // chunks placed between "fmt " and "data"
    std::optional<std::uint32_t> taille_annoncee{};  // the data chunk's size field, when it lies
};

// Low byte first, as RIFF wants: 8000 is 0x1F40 and gives 40 then 1F.
inline void ajouter16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}
inline void ajouter32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// One chunk with its pad byte.
inline std::string morceau(const std::string& id, const std::string& contenu) {
    std::string s = id;
    ajouter32(s, static_cast<std::uint32_t>(contenu.size()));
    s += contenu;
    if (contenu.size() % 2) s.push_back('\0');
    return s;
}

// `avant_donnees` is copied as it stands, so it must hold whole chunks, such as morceau() makes.
inline std::string octets_wav(const OptionsWav& o) {
    std::string fmt;
    ajouter16(fmt, o.etiquette);
    ajouter16(fmt, o.canaux);
    ajouter32(fmt, o.frequence);
    // Bytes for one sample of every channel: 2 channels of 16 bits give 2 * 16 / 8 = 4, hence
    // 32000 bytes per second at 8000 Hz.
    const std::uint16_t bloc = static_cast<std::uint16_t>(o.canaux * o.bits / 8);
    ajouter32(fmt, o.frequence * bloc);
    ajouter16(fmt, bloc);
    ajouter16(fmt, o.bits);
    if (o.etiquette == 0xFFFE) {
        // The 22 bytes that follow are 2 for the bits, 4 for the mask, 2 for the tag and 14 for
        // the fixed tail. The tail's length is given because the text holds zero bytes, which
        // would otherwise end it.
        ajouter16(fmt, 22);
        ajouter16(fmt, o.bits);
        ajouter32(fmt, o.canaux == 1 ? 0x4 : 0x3);
        ajouter16(fmt, o.sous_format);
        fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    }
    std::string donnees;
    for (auto e : o.echantillons) ajouter16(donnees, static_cast<std::uint16_t>(e));
    // The data chunk is not made with morceau(), so that its size field can differ from its
    // content. It needs no pad byte, since 16-bit samples fill an even number of bytes.
    std::string corps = "WAVE" + morceau("fmt ", fmt) + o.avant_donnees + "data";
    ajouter32(corps, o.taille_annoncee.value_or(static_cast<std::uint32_t>(donnees.size())));
    corps += donnees;
    std::string fichier = "RIFF";
    // Counted from the real bytes, so it stays true even when `taille_annoncee` is not.
    ajouter32(fichier, static_cast<std::uint32_t>(corps.size()));
    return fichier + corps;
}

inline void ecrire_octets(const std::filesystem::path& chemin, const std::string& octets) {
    std::ofstream(chemin, std::ios::binary).write(octets.data(), static_cast<std::streamsize>(octets.size()));
}

// A decoded FLAC stream: its rate and each channel's samples.
struct FlacDecode {
    std::uint32_t frequence = 0;
    std::uint32_t bits = 0;
    std::uint32_t taille_bloc = 0;
    std::vector<std::vector<std::int16_t>> voies;
    bool ok = false;
};

inline FlacDecode decoder_flac(const std::vector<std::uint8_t>& flux) {
    struct Etat {
        const std::vector<std::uint8_t>* flux;
        std::size_t position = 0;
        FlacDecode resultat{};
    } etat{&flux};
    auto lire = [](const FLAC__StreamDecoder*, FLAC__byte tampon[], size_t* taille, void* d) {
        auto& e = *static_cast<Etat*>(d);
        // Copies no more than what is left; a read that finds nothing left reports the end of the
        // stream.
        const std::size_t n = std::min(*taille, e.flux->size() - e.position);
        std::memcpy(tampon, e.flux->data() + e.position, n);
        e.position += n;
        *taille = n;
        return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    };
    auto ecrire = [](const FLAC__StreamDecoder*, const FLAC__Frame* trame, const FLAC__int32* const tampons[],
                     void* d) {
        auto& r = static_cast<Etat*>(d)->resultat;
        // The largest block is kept, so a shorter last one does not lower the figure.
        r.taille_bloc = std::max(r.taille_bloc, trame->header.blocksize);
        r.voies.resize(trame->header.channels);
        for (unsigned c = 0; c < trame->header.channels; ++c)
            for (unsigned i = 0; i < trame->header.blocksize; ++i)
                r.voies[c].push_back(static_cast<std::int16_t>(tampons[c][i]));
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    };
    auto meta = [](const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* d) {
        auto& r = static_cast<Etat*>(d)->resultat;
        if (m->type == FLAC__METADATA_TYPE_STREAMINFO) {
            r.frequence = m->data.stream_info.sample_rate;
            r.bits = m->data.stream_info.bits_per_sample;
        }
    };
    // libFLAC will not start without an error callback. This one notes nothing: `ok` comes from
    // the return values below.
    auto erreur = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {};
    FLAC__StreamDecoder* decodeur = FLAC__stream_decoder_new();
    FLAC__stream_decoder_set_md5_checking(decodeur, true);
    bool ok = FLAC__stream_decoder_init_stream(decodeur, lire, nullptr, nullptr, nullptr, nullptr, ecrire, meta, erreur,
                                               &etat) == FLAC__STREAM_DECODER_INIT_STATUS_OK &&
              FLAC__stream_decoder_process_until_end_of_stream(decodeur);
    // finish() stands on the left of && so that it runs even after a failed decode.
    ok = FLAC__stream_decoder_finish(decodeur) && ok;  // false on an MD5 mismatch
    FLAC__stream_decoder_delete(decodeur);
    etat.resultat.ok = ok;
    return etat.resultat;
}

}  // namespace quorlin::moteur::essai
