/*
 * Gives the code under test an output that opens, records or hangs on demand. Each opening notes
 * the name asked for, then returns a stream that keeps the layer alive through a shared pointer
 * and reports back when it is destroyed. Streams write their frames and counts into the layer, so
 * one mutex and one condition serve the whole object. The layer must itself be held by a shared
 * pointer, or shared_from_this() throws when a stream is made.
 */
#pragma once
// ALSA for the tests: the device list is the test's, and playback goes either to the real "null"
// PCM or to a stream that records every frame it is handed. The layer notes what was opened and
// closed, so a test sees which output rang and that a ring's stream was let go.

#include "faux/attente.hpp"
#include "plateforme/alsa.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorlin::moteur::essai {

namespace alsa = ::quorlin::plateforme::alsa;

class AlsaEssai : public alsa::CoucheAlsa, public std::enable_shared_from_this<AlsaEssai> {
public:
    // Once liberer() has been called, `bloque` behaves like `enregistre`.
    enum class Mode {
        nul,         // the real "null" PCM
        enregistre,  // a recording stream that takes everything
        muet,        // a recording stream that stops taking frames after `capacite`
        bloque,      // opening hangs until liberer()
    };

    explicit AlsaEssai(Mode mode = Mode::nul, std::string defaut = "null")
        : mode_(mode), reel_(std::move(defaut)) {}

    // The test writes these two fields without the mutex, so it sets them before another thread
    // uses the layer.
    std::vector<alsa::IndicePcm> indices;
    std::size_t capacite = 0;  // Mode::muet

    std::vector<alsa::IndicePcm> indices_pcm() override { return indices; }

    // The name is noted before anything can hang or fail, so ouvertures() also lists openings the
    // real layer refused, while ouverts() counts only those that gave a stream.
    commun::Resultat<std::unique_ptr<alsa::FluxLecture>> ouvrir_lecture(const std::optional<std::string>& nom,
                                                                        std::uint32_t taux) override {
        {
            // The lock ends with this block because noter_ouvert() takes the same non-recursive
            // mutex.
            std::unique_lock verrou(verrou_);
            ouvertures_.push_back(nom.value_or("(défaut)"));
            // The wait gives the mutex back, so liberer() and the accessors still work while an
            // opening hangs.
            if (mode_ == Mode::bloque) condition_.wait(verrou, [&] { return libere_; });
        }
        if (mode_ == Mode::nul) {
            auto flux = reel_.ouvrir_lecture(nom, taux);
            if (flux) noter_ouvert();
            if (!flux) return flux;
            return std::unique_ptr<alsa::FluxLecture>(
                std::make_unique<FluxSuivi>(shared_from_this(), std::move(flux).valeur()));
        }
        noter_ouvert();
        return std::unique_ptr<alsa::FluxLecture>(std::make_unique<FluxEnregistre>(shared_from_this()));
    }

    void liberer() {
        std::lock_guard verrou(verrou_);
        libere_ = true;
        condition_.notify_all();
    }

    std::vector<std::string> ouvertures() const {
        std::lock_guard verrou(verrou_);
        return ouvertures_;
    }
    std::vector<std::int16_t> trames() const {
        std::lock_guard verrou(verrou_);
        return trames_;
    }
    int ouverts() const {
        std::lock_guard verrou(verrou_);
        return ouverts_;
    }
    int ouverts_max() const {
        std::lock_guard verrou(verrou_);
        return ouverts_max_;
    }
    int fermes() const {
        std::lock_guard verrou(verrou_);
        return fermes_;
    }
    // Waits (at most 5 s) until `n` streams have been closed.
    bool attendre_fermes(int n) {
        std::unique_lock verrou(verrou_);
        return condition_.wait_for(verrou, essais::ATTENTE_MAX, [&] { return fermes_ >= n; });
    }

private:
    void noter_ouvert() {
        std::lock_guard verrou(verrou_);
        ++ouverts_;
        // ouverts_ is a running total, so what is open now is the difference. After two openings
        // and one close, a third opening gives 3 - 1 = 2 and the peak stays 2.
        ouverts_max_ = std::max(ouverts_max_, ouverts_ - fermes_);
    }
    void noter_ferme() {
        std::lock_guard verrou(verrou_);
        ++fermes_;
        // Hung openings and attendre_fermes() wait on the same condition, hence the wake-up for
        // all.
        condition_.notify_all();
    }

    class FluxSuivi : public alsa::FluxLecture {
    public:
        FluxSuivi(std::shared_ptr<AlsaEssai> alsa, std::unique_ptr<alsa::FluxLecture> reel)
            : alsa_(std::move(alsa)), reel_(std::move(reel)) {}
        ~FluxSuivi() override {
            // The real stream goes first, so the count moves only once the output has been let go.
            reel_.reset();
            alsa_->noter_ferme();
        }
        commun::Resultat<std::size_t> ecrire(std::span<const std::int16_t> trames) override {
            return reel_->ecrire(trames);
        }
        commun::Resultat<bool> attendre_place(std::chrono::milliseconds delai) override {
            return reel_->attendre_place(delai);
        }

    private:
        std::shared_ptr<AlsaEssai> alsa_;
        std::unique_ptr<alsa::FluxLecture> reel_;
    };

    class FluxEnregistre : public alsa::FluxLecture {
    public:
        explicit FluxEnregistre(std::shared_ptr<AlsaEssai> alsa) : alsa_(std::move(alsa)) {}
        ~FluxEnregistre() override { alsa_->noter_ferme(); }
        commun::Resultat<std::size_t> ecrire(std::span<const std::int16_t> trames) override {
            std::lock_guard verrou(alsa_->verrou_);
            auto& tout = alsa_->trames_;
            std::size_t prises = trames.size();
            // The limit covers all the layer's streams together. With a capacite of 100 and 90
            // values held, an offer of 20 takes 10 and the next takes 0. The inner min keeps the
            // unsigned subtraction from wrapping.
            if (alsa_->mode_ == Mode::muet)
                prises = std::min(prises, alsa_->capacite - std::min(alsa_->capacite, tout.size()));
            tout.insert(tout.end(), trames.begin(), trames.begin() + static_cast<std::ptrdiff_t>(prises));
            return prises;
        }
        commun::Resultat<bool> attendre_place(std::chrono::milliseconds) override { return false; }

    private:
        std::shared_ptr<AlsaEssai> alsa_;
    };

    Mode mode_;
    alsa::AlsaSysteme reel_;
    mutable std::mutex verrou_;
    std::condition_variable condition_;
    bool libere_ = false;
    std::vector<std::string> ouvertures_;
    std::vector<std::int16_t> trames_;
    int ouverts_ = 0;
    int ouverts_max_ = 0;
    int fermes_ = 0;
};

}  // namespace quorlin::moteur::essai
