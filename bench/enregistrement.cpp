// Finalising the recording of a one-hour call: the engine's two dumps (one per direction, 8 kHz
// mono 16-bit, as for the switchboard's G.711 calls) read, joined into one stereo FLAC stream,
// encrypted as QRPv1, written atomically and queued. Beside it, in the same run, Debian's `flac`
// command encoding the same audio as one stereo WAV with the same settings (level 5, blocks of
// 4096), and our encoder alone on the samples already in memory; the ratios to the command are
// printed at the end (at most 1 means at least as fast). The job's memory is the peak of what it
// allocates through `new` above what the benchmark already holds (libFLAC's own small buffers
// aside).

#include "coeur/coeur.hpp"
#include "coeur/enregistrement.hpp"
#include "coffre/fichier_local.hpp"
#include "commun/crypto.hpp"
#include "moteur/flac.hpp"
#include "plateforme/processus.hpp"
#include "pont_mesure.hpp"
#include "ratios.hpp"

#include "../tests/moteur/audio_essai.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::atomic<std::int64_t> octets_tenus{0}, pic_tenu{0};

void noter_allocation(void* p) {
    if (!p) throw std::bad_alloc();
    const auto taille = static_cast<std::int64_t>(malloc_usable_size(p));
    const auto tenus = octets_tenus.fetch_add(taille) + taille;
    auto pic = pic_tenu.load();
    while (tenus > pic && !pic_tenu.compare_exchange_weak(pic, tenus)) {}
}

void liberer(void* p) {
    if (p) octets_tenus.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
    std::free(p);
}

}  // namespace

void* operator new(std::size_t taille) {
    void* p = std::malloc(taille == 0 ? 1 : taille);
    noter_allocation(p);
    return p;
}
void operator delete(void* p) noexcept { liberer(p); }
void operator delete(void* p, std::size_t) noexcept { liberer(p); }

namespace {

using namespace quorlin;
namespace fs = std::filesystem;
using moteur::essai::OptionsWav;

constexpr std::uint32_t FREQUENCE = 8000;
constexpr std::size_t DUREE_S = 3600;
const fs::path COMMANDE_FLAC = "/usr/bin/flac";

// One side of a conversation: talk spurts of voiced sound (a gliding pitch with harmonics and
// breath noise under a syllable envelope) between pauses of line noise; `decalage` makes the two
// sides take turns.
std::vector<std::int16_t> voix(std::uint32_t graine, double decalage) {
    std::mt19937 alea(graine);
    std::normal_distribution<double> bruit(0.0, 1.0);
    std::vector<std::int16_t> s(DUREE_S * FREQUENCE);
    double phase = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = static_cast<double>(i) / FREQUENCE;
        const bool parle = std::fmod(t + decalage, 7.0) < 3.5;
        double v = 30 * bruit(alea);
        if (parle) {
            const double hauteur = 140 + 40 * std::sin(2 * M_PI * 0.7 * t);
            phase += 2 * M_PI * hauteur / FREQUENCE;
            const double syllabe = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
            v += syllabe * (5000 * std::sin(phase) + 2500 * std::sin(2 * phase) + 1200 * std::sin(3 * phase) +
                            400 * bruit(alea));
        }
        s[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    return s;
}

struct Banc {
    fs::path racine;
    std::vector<std::int16_t> local, distant;
    std::shared_ptr<coeur::coeur::Coeur> coeur = std::make_shared<coeur::coeur::Coeur>();

    Banc() {
        std::string modele = (fs::temp_directory_path() / "quorlin-bench-XXXXXX").string();
        if (!::mkdtemp(modele.data())) throw std::runtime_error("mkdtemp");
        racine = modele;
        fs::create_directories(racine / "modele");
        fs::create_directories(racine / "donnees" / "enregistrements-en-cours");
        local = voix(1, 0);
        distant = voix(2, 3.5);
        moteur::essai::ecrire_octets(racine / "modele" / "enc.wav", moteur::essai::octets_wav({.echantillons = local}));
        moteur::essai::ecrire_octets(racine / "modele" / "dec.wav", moteur::essai::octets_wav({.echantillons = distant}));
        // The same audio as the stored file's channels: remote party first.
        std::vector<std::int16_t> stereo(2 * local.size());
        for (std::size_t i = 0; i < local.size(); ++i) {
            stereo[2 * i] = distant[i];
            stereo[2 * i + 1] = local[i];
        }
        moteur::essai::ecrire_octets(racine / "stereo.wav",
                                     moteur::essai::octets_wav({.canaux = 2, .echantillons = stereo}));

        coeur->demarrage.dossier = racine / "donnees";
        coeur->cle_locale = commun::crypto::secret_aleatoire(32);
        coeur->fichier_historique = {racine / "donnees" / "historique.qrp", coeur->cle_locale};
        coeur->fichier_televersements = {racine / "donnees" / "televersements.qrp", coeur->cle_locale};
        coeur->horloge = std::make_unique<commun::taches::HorlogeSysteme>();
        coeur->pont = std::make_shared<bench::PontMesure>();
    }
    ~Banc() {
        std::error_code ignore;
        fs::remove_all(racine, ignore);
    }
};

Banc& banc() {
    static Banc b;
    return b;
}

void BM_FinalisationEnregistrement(benchmark::State& state) {
    auto& b = banc();
    const auto depots = b.coeur->demarrage.dossier / "enregistrements-en-cours";
    const coeur::enregistrement::RemiseEnregistrement remise{
        "appel-bench",
        {{depots / "appel-enc.wav", coeur::appel::VoieEnregistrement::Enc},
         {depots / "appel-dec.wav", coeur::appel::VoieEnregistrement::Dec}},
        true};
    std::uint64_t taille = 0;
    std::int64_t memoire = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The job deletes the dumps: each pass gets fresh links to the model files.
        fs::create_hard_link(b.racine / "modele" / "enc.wav", depots / "appel-enc.wav");
        fs::create_hard_link(b.racine / "modele" / "dec.wav", depots / "appel-dec.wav");
        {
            std::lock_guard verrou(b.coeur->verrou);
            b.coeur->etat.televersements.clear();
        }
        const auto base = octets_tenus.load();
        pic_tenu = base;
        state.ResumeTiming();
        coeur::enregistrement::finaliser_enregistrement(b.coeur, remise);
        state.PauseTiming();
        memoire = std::max(memoire, pic_tenu.load() - base);
        std::lock_guard verrou(b.coeur->verrou);
        if (b.coeur->etat.televersements.size() != 1) state.SkipWithError("aucun enregistrement stocké");
        else taille = b.coeur->etat.televersements[0].taille;
        state.ResumeTiming();
    }
    state.counters["octets_flac"] = static_cast<double>(taille);
    state.counters["octets_wav"] = static_cast<double>(4 * b.local.size());
    state.counters["memoire_pic"] = static_cast<double>(memoire);
}

void BM_CommandeFlac(benchmark::State& state) {
    auto& b = banc();
    if (!fs::exists(COMMANDE_FLAC)) {
        state.SkipWithError("commande flac absente");
        return;
    }
    const auto sortie = b.racine / "stereo.flac";
    for (auto _ : state) {
        auto enfant = plateforme::processus::lancer(
            COMMANDE_FLAC, {"-s", "-f", "-5", "-b", "4096", "-o", sortie.string(), (b.racine / "stereo.wav").string()});
        if (!enfant || !enfant->attendre_fin(std::chrono::minutes(5), std::chrono::milliseconds(1))) {
            state.SkipWithError("flac n'a pas fini");
            return;
        }
    }
    state.counters["octets_flac"] = static_cast<double>(fs::file_size(sortie));
}

void BM_EncodageFlacSeul(benchmark::State& state) {
    auto& b = banc();
    std::uint64_t taille = 0;
    std::vector<std::uint8_t> flux;
    for (auto _ : state) {
        flux.clear();
        auto encodeur = moteur::flac::EncodeurStereo16::ouvrir(
            FREQUENCE, b.local.size(), coeur::enregistrement::FLAC_MAX,
            {[&flux](std::uint64_t position, std::span<const std::uint8_t> octets) {
                if (position + octets.size() > flux.size()) flux.resize(position + octets.size());
                std::copy(octets.begin(), octets.end(), flux.begin() + static_cast<std::ptrdiff_t>(position));
                return true;
            }});
        auto fini = encodeur ? encodeur->ajouter(b.distant, b.local) : commun::Resultat<void>(commun::erreur(encodeur.erreur()));
        auto longueur = fini ? encodeur->terminer() : commun::Resultat<std::uint64_t>(commun::erreur(fini.erreur()));
        if (!longueur) {
            state.SkipWithError(longueur.erreur().c_str());
            return;
        }
        taille = *longueur;
    }
    state.counters["octets_flac"] = static_cast<double>(taille);
}

BENCHMARK(BM_FinalisationEnregistrement)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CommandeFlac)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_EncodageFlacSeul)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

QR_BENCH_MAIN({{"BM_FinalisationEnregistrement/iterations:3/real_time", "BM_CommandeFlac/iterations:3/real_time"},
               {"BM_EncodageFlacSeul/iterations:3/real_time", "BM_CommandeFlac/iterations:3/real_time"}})
