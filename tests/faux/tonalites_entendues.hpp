#pragma once
// What a party hears, read from the recording its engine makes of what it receives: the WAV file
// of a call's received side, still being written, its latest samples, and the strength of a few
// pure tones in them (a Goertzel filter on the first channel). Peers that each send their own
// tone then show on the wire who hears whom.
//
//   const auto force = faux::forces_recentes(fichier_dec, {440, 700}, 0.2);
//   // force->at(0): the 440 Hz tone's amplitude over the last 200 ms, 1.0 being full scale

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace quorlin::faux {

// The last frames of a 16-bit PCM WAV file: its channels and rate, and its samples, every
// channel's in turn.
struct ExtraitWav {
    std::uint32_t canaux = 0;
    std::uint32_t frequence = 0;
    std::vector<std::int16_t> echantillons;
};

// Every sample of a 16-bit PCM WAV file, and where they start in it (bytes); none when it is not
// one.
inline std::optional<std::pair<ExtraitWav, std::size_t>> lire_wav_entier(const std::filesystem::path& wav) {
    std::ifstream f(wav, std::ios::binary);
    const std::string o((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto u16 = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(o[i]) | static_cast<unsigned char>(o[i + 1]) << 8);
    };
    const auto u32 = [&](std::size_t i) { return u16(i) | u16(i + 2) << 16; };
    if (o.size() < 12 || o.compare(0, 4, "RIFF") != 0 || o.compare(8, 4, "WAVE") != 0) return std::nullopt;
    ExtraitWav extrait;
    std::uint32_t bits = 0;
    std::size_t debut = 0;
    // The data runs to the end of the file: its size is written only when the file is closed.
    for (std::size_t i = 12; i + 8 <= o.size();) {
        const std::string id = o.substr(i, 4);
        const std::size_t taille = u32(i + 4);
        if (id == "fmt " && i + 24 <= o.size()) {
            extrait.canaux = u16(i + 10);
            extrait.frequence = u32(i + 12);
            bits = u16(i + 22);
        } else if (id == "data") {
            debut = i + 8;
            break;
        }
        i += 8 + taille + (taille % 2);
    }
    if (debut == 0 || extrait.canaux == 0 || extrait.frequence == 0 || bits != 16) return std::nullopt;
    extrait.echantillons.resize((o.size() - debut) / (2 * extrait.canaux) * extrait.canaux);
    if (!extrait.echantillons.empty())
        std::memcpy(extrait.echantillons.data(), o.data() + debut, extrait.echantillons.size() * 2);
    return std::pair{std::move(extrait), debut};
}

// The whole file's samples; none as for lire_wav_entier().
inline std::optional<ExtraitWav> lire_wav(const std::filesystem::path& wav) {
    auto lu = lire_wav_entier(wav);
    if (!lu) return std::nullopt;
    return std::move(lu->first);
}

// The last `secondes` of the file's samples; none while the file holds fewer samples than that
// after its first `depuis` bytes (the file's size when a step began: what came before it is not
// heard after it), or is not 16-bit PCM WAV.
inline std::optional<ExtraitWav> extrait_recent(const std::filesystem::path& wav, double secondes,
                                                std::uintmax_t depuis = 0) {
    auto lu = lire_wav_entier(wav);
    if (!lu) return std::nullopt;
    auto& [extrait, debut] = *lu;
    const std::size_t trames = extrait.echantillons.size() / extrait.canaux;
    const auto n = static_cast<std::size_t>(secondes * extrait.frequence);
    if (n == 0 || trames < n || debut + (trames - n) * 2 * extrait.canaux < depuis) return std::nullopt;
    extrait.echantillons.erase(extrait.echantillons.begin(),
                               extrait.echantillons.begin() + static_cast<std::ptrdiff_t>((trames - n) * extrait.canaux));
    return std::move(extrait);
}

// The amplitude of a frequency (Hz) over `n` frames of the first channel from frame `premiere`
// (a Goertzel filter), 1.0 being full scale.
inline double force(const ExtraitWav& extrait, double hz, std::size_t premiere, std::size_t n) {
    const double coefficient = 2 * std::cos(2 * M_PI * hz / extrait.frequence);
    double s1 = 0, s2 = 0;
    for (std::size_t t = premiere; t < premiere + n; ++t) {
        const double s0 = extrait.echantillons[t * extrait.canaux] / 32768.0 + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double puissance = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return n == 0 ? 0 : 2 * std::sqrt(std::max(puissance, 0.0)) / static_cast<double>(n);
}

// The amplitude of each frequency (Hz) over the last `secondes` of the file's samples, 1.0 being
// full scale; none as for extrait_recent().
inline std::optional<std::vector<double>> forces_recentes(const std::filesystem::path& wav,
                                                          const std::vector<double>& frequences, double secondes,
                                                          std::uintmax_t depuis = 0) {
    const auto extrait = extrait_recent(wav, secondes, depuis);
    if (!extrait) return std::nullopt;
    std::vector<double> forces;
    for (const double hz : frequences) forces.push_back(force(*extrait, hz, 0, extrait->echantillons.size() / extrait->canaux));
    return forces;
}

// The greatest amplitude of each frequency (Hz) over every stretch of `secondes` of the samples
// (one starting each quarter of a stretch, and the last one), 1.0 being full scale: what they hold
// anywhere, where much of them may be silence (a side brought level with the other through a
// hold, or when its file closed) and a tone may have begun in the middle of a stretch. None when
// they hold less than one stretch.
inline std::optional<std::vector<double>> forces_maximales(const ExtraitWav& extrait,
                                                           const std::vector<double>& frequences, double secondes) {
    const std::size_t trames = extrait.canaux == 0 ? 0 : extrait.echantillons.size() / extrait.canaux;
    const auto n = static_cast<std::size_t>(secondes * extrait.frequence);
    if (n == 0 || trames < n) return std::nullopt;
    std::vector<double> forces(frequences.size(), 0.0);
    const auto mesurer = [&](std::size_t debut) {
        for (std::size_t i = 0; i < frequences.size(); ++i)
            forces[i] = std::max(forces[i], force(extrait, frequences[i], debut, n));
    };
    const std::size_t pas = std::max<std::size_t>(n / 4, 1);
    for (std::size_t debut = 0; debut + n <= trames; debut += pas) mesurer(debut);
    mesurer(trames - n);
    return forces;
}

// The same over a whole 16-bit PCM WAV file; none when it is not one.
inline std::optional<std::vector<double>> forces_maximales(const std::filesystem::path& wav,
                                                           const std::vector<double>& frequences, double secondes) {
    const auto extrait = lire_wav(wav);
    if (!extrait) return std::nullopt;
    return forces_maximales(*extrait, frequences, secondes);
}

}  // namespace quorlin::faux
