#include "plateforme/alsa.hpp"

#include <alsa/asoundlib.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace quorlin::plateforme::alsa {

using commun::erreur;
using commun::Resultat;

namespace {

// How far ahead of the device ALSA may buffer; the ringer keeps itself well within it.
constexpr unsigned LATENCE_US = 200'000;

// alsa-lib prints its own diagnostics on standard error (a missing card, an unknown PCM); the
// same failures reach us as return codes, so its messages would only clutter the program's log.
void silence_alsa(const char*, int, const char*, int, const char*, ...) {}

void faire_taire_alsa() {
    static std::once_flag une_fois;
    std::call_once(une_fois, [] { snd_lib_error_set_handler(&silence_alsa); });
}

std::optional<std::string> lire_indice(const void* indice, const char* cle) {
    char* valeur = snd_device_name_get_hint(indice, cle);
    if (valeur == nullptr) return std::nullopt;
    std::string texte(valeur);
    std::free(valeur);
    return texte;
}

class FluxAlsa final : public FluxLecture {
public:
    explicit FluxAlsa(snd_pcm_t* pcm) : pcm_(pcm) {}
    ~FluxAlsa() override {
        snd_pcm_drop(pcm_);
        snd_pcm_close(pcm_);
    }
    FluxAlsa(const FluxAlsa&) = delete;
    FluxAlsa& operator=(const FluxAlsa&) = delete;

    Resultat<std::size_t> ecrire(std::span<const std::int16_t> trames) override {
        for (int essai = 0; essai < 2; ++essai) {
            const snd_pcm_sframes_t ecrites = snd_pcm_writei(pcm_, trames.data(), trames.size());
            if (ecrites >= 0) return static_cast<std::size_t>(ecrites);
            if (ecrites == -EAGAIN) return std::size_t{0};
            if (auto repris = reprendre(static_cast<int>(ecrites)); !repris) return erreur(repris.erreur());
        }
        return std::size_t{0};
    }

    Resultat<bool> attendre_place(std::chrono::milliseconds delai) override {
        const int pret = snd_pcm_wait(pcm_, static_cast<int>(delai.count()));
        if (pret > 0) return true;
        if (pret == 0) return false;
        if (auto repris = reprendre(pret); !repris) return erreur(repris.erreur());
        return true;
    }

private:
    // An underrun or a suspended device is prepared again; anything else is the stream's end.
    Resultat<void> reprendre(int code) {
        if (snd_pcm_recover(pcm_, code, 1) == 0) return {};
        return erreur(fmt::format("sortie audio : {}", snd_strerror(code)));
    }

    snd_pcm_t* pcm_;
};

}  // namespace

AlsaSysteme::AlsaSysteme(std::string sortie_par_defaut) : sortie_par_defaut_(std::move(sortie_par_defaut)) {
    faire_taire_alsa();
}

std::vector<IndicePcm> AlsaSysteme::indices_pcm() {
    std::vector<IndicePcm> liste;
    void** indices = nullptr;
    if (snd_device_name_hint(-1, "pcm", &indices) < 0 || indices == nullptr) return liste;
    for (void** indice = indices; *indice != nullptr; ++indice) {
        auto nom = lire_indice(*indice, "NAME");
        if (!nom) continue;
        liste.push_back({std::move(*nom), lire_indice(*indice, "DESC"), lire_indice(*indice, "IOID")});
    }
    snd_device_name_free_hint(indices);
    return liste;
}

Resultat<std::unique_ptr<FluxLecture>> AlsaSysteme::ouvrir_lecture(const std::optional<std::string>& nom,
                                                                   std::uint32_t taux) {
    const std::string& pcm_nom = nom ? *nom : sortie_par_defaut_;
    snd_pcm_t* pcm = nullptr;
    if (const int code = snd_pcm_open(&pcm, pcm_nom.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK); code < 0)
        return erreur(fmt::format("sortie audio « {} » introuvable : {}", pcm_nom, snd_strerror(code)));
    if (const int code = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, taux,
                                            1, LATENCE_US);
        code < 0) {
        snd_pcm_close(pcm);
        return erreur(fmt::format("sortie audio « {} » inutilisable : {}", pcm_nom, snd_strerror(code)));
    }
    return std::unique_ptr<FluxLecture>(std::make_unique<FluxAlsa>(pcm));
}

// Never destroyed: a ring or a device listing may still run on a task while the process exits.
std::shared_ptr<CoucheAlsa> alsa_systeme() {
    static const std::shared_ptr<CoucheAlsa>* const couche =
        new std::shared_ptr<CoucheAlsa>(std::make_shared<AlsaSysteme>());
    return *couche;
}

}  // namespace quorlin::plateforme::alsa
