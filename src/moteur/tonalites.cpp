/*
 * Turns note lists and cadences into 16-bit samples, wraps them in a WAV header and hands the
 * bytes to the atomic file writer. A ring's notes are summed in a buffer of doubles and scaled by
 * one gain before they become integers; the fixed tones are computed sample by sample. For the
 * user's ring, the settings and local time give a pattern and volume, and the files are rewritten
 * only when that pair differs from the last one recorded. The shared state is the caller's data
 * under its own lock and a process-wide hook under another; the two locks are never held together.
 */
#include "moteur/tonalites.hpp"

#include "coffre/fichier_local.hpp"
#include "commun/journaliseur.hpp"
#include "commun/texte.hpp"
#include "moteur/crochet_sonnerie.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <mutex>
#include <numbers>

namespace quorlin::moteur::tonalites {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::moteur::tonalites";

using commun::journaliseur::journal_avert;
using commun::Resultat;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t ECHANTILLONS_SONNERIE = 3 * TAUX;
constexpr std::size_t DUREE_NOTE = 4400;  // 0.55 s
// In seconds: 96 samples at 8000 Hz.
constexpr double ATTAQUE = 0.012;
constexpr double DEUX_PI = 2 * std::numbers::pi;

// Low byte first whatever the host's byte order, as RIFF requires; the 32-bit version relies on
// this by sending its low half first.
void ajouter_u16(Octets& octets, std::uint16_t valeur) {
    octets.push_back(static_cast<std::uint8_t>(valeur));
    octets.push_back(static_cast<std::uint8_t>(valeur >> 8));
}
void ajouter_u32(Octets& octets, std::uint32_t valeur) {
    ajouter_u16(octets, static_cast<std::uint16_t>(valeur));
    ajouter_u16(octets, static_cast<std::uint16_t>(valeur >> 16));
}
// Byte by byte: g++ 12 at -O2 warns falsely (stringop-overflow) on a range insert into the
// reserved buffer.
void ajouter_texte(Octets& octets, std::string_view texte) {
    for (const char c : texte) octets.push_back(static_cast<std::uint8_t>(c));
}

Octets ecrire_wav(const std::vector<std::int16_t>& echantillons) {
    const auto longueur = static_cast<std::uint32_t>(echantillons.size() * 2);
    Octets wav;
    wav.reserve(44 + longueur);
    ajouter_texte(wav, "RIFF");
    // The RIFF size leaves out its own 8-byte prefix: 36 header bytes plus the data. A ring of
    // 24,000 samples has 48,000 data bytes, so 48,036 here and 48,044 in the file.
    ajouter_u32(wav, longueur + 36);
    ajouter_texte(wav, "WAVE");
    ajouter_texte(wav, "fmt ");
    ajouter_u32(wav, 16);
    ajouter_u16(wav, 1);  // PCM
    ajouter_u16(wav, 1);  // one channel
    ajouter_u32(wav, TAUX);
    // Bytes per second, then bytes per frame (2) and bits per sample (16); the three must agree
    // with the sample format.
    ajouter_u32(wav, TAUX * 2);
    ajouter_u16(wav, 2);
    ajouter_u16(wav, 16);
    ajouter_texte(wav, "data");
    ajouter_u32(wav, longueur);
    for (const auto echantillon : echantillons) ajouter_u16(wav, static_cast<std::uint16_t>(echantillon));
    return wav;
}

// Clamping comes before the cast because converting an out-of-range double to an integer is
// undefined; overlapping loud notes flatten at the limits instead of wrapping.
std::int16_t vers_i16(double valeur) {
    const double borne = std::clamp(valeur, -32768.0, 32767.0);
    return static_cast<std::int16_t>(std::clamp(std::round(borne), -32768.0, 32767.0));
}

// A decimal number of the clock, with the optional "+" that the time fields have always accepted.
std::optional<std::uint32_t> lire_nombre(std::string_view texte) {
    if (!texte.empty() && texte.front() == '+') texte.remove_prefix(1);
    if (texte.empty()) return std::nullopt;
    std::uint32_t nombre = 0;
    for (const char c : texte) {
        if (c < '0' || c > '9') return std::nullopt;
        nombre = nombre * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return nombre;
}

Resultat<void> ecrire_fichier(const fs::path& dossier, std::string_view nom, const Octets& octets) {
    return coffre::fichier_local::ecrire_fichier_atomique(dossier / nom, octets);
}

// The hook tests install. Never destroyed: a task may still write a ring while the process exits.
struct CrochetEcriture {
    // Guards `avant`, which may be replaced while another thread is about to write a ring.
    std::mutex verrou;
    std::function<void(const ReglageSonnerie&)> avant;
};

CrochetEcriture& crochet_ecriture() {
    static CrochetEcriture* const instance = new CrochetEcriture();
    return *instance;
}

}  // namespace

std::vector<NoteSonnerie> notes_du_motif(std::string_view nom) {
    if (nom == "douce") return {{523.25, 0}, {659.25, 0.4}, {783.99, 0.8}};
    // Two bursts of eight notes 0.08 s apart, alternating 440 and 480 Hz. Each note outlasts that
    // gap, so neighbours overlap and blend into a trill.
    if (nom == "classique") {
        constexpr std::array<double, 16> debuts{0,   0.08, 0.16, 0.24, 0.32, 0.4,  0.48, 0.56,
                                                1.0, 1.08, 1.16, 1.24, 1.32, 1.4,  1.48, 1.56};
        std::vector<NoteSonnerie> notes;
        for (std::size_t i = 0; i < debuts.size(); ++i) notes.push_back({i % 2 == 0 ? 440.0 : 480.0, debuts[i]});
        return notes;
    }
    return {{659.25, 0}, {830.61, 0.16}, {987.77, 0.32}, {659.25, 0.9}, {830.61, 1.06}, {987.77, 1.22}};
}

Octets synthetiser_sonnerie(std::string_view motif, std::uint8_t volume, bool attente) {
    std::vector<double> tampon(ECHANTILLONS_SONNERIE, 0.0);
    // The power curve makes low volumes fall faster than a straight line: 70 gives about 0.565,
    // hence a gain near 0.18 for the ring. Volume 0 still yields a full-length file, all zeros.
    const double niveau = std::pow(std::min<int>(volume, 100) / 100.0, 1.6);
    const double gain = niveau * (attente ? 0.1 : 0.32);
    auto notes = notes_du_motif(motif);
    if (attente && notes.size() > 3) notes.resize(3);
    for (const auto& note : notes) {
        // Start time to sample index: 0.4 s is sample 3200. A negative start counts as 0, and the
        // loop bound cuts a note that would run past the buffer.
        const double premier = std::trunc(note.debut * TAUX);
        const std::size_t s0 = premier > 0 ? static_cast<std::size_t>(premier) : 0;
        for (std::size_t i = 0; s0 + i < ECHANTILLONS_SONNERIE && i < DUREE_NOTE; ++i) {
            const double t = static_cast<double>(i) / TAUX;
            // Both branches meet at 1 when t reaches ATTAQUE, so there is no jump. At the 0.55 s
            // cut the decay is down to about 0.014, which keeps the end from clicking.
            const double enveloppe = t < ATTAQUE ? t / ATTAQUE : std::exp(-8 * (t - ATTAQUE));
            tampon[s0 + i] += (std::sin(DEUX_PI * note.frequence * t) +
                               0.12 * std::sin(2 * DEUX_PI * note.frequence * t)) * enveloppe;
        }
    }
    std::vector<std::int16_t> echantillons;
    echantillons.reserve(tampon.size());
    for (const double x : tampon) echantillons.push_back(vers_i16(x * gain * 32767));
    return ecrire_wav(echantillons);
}

Octets synthetiser_cadence(std::uint32_t tonalite_ms, std::uint32_t silence_ms, std::uint32_t repetitions) {
    // Eight samples per millisecond at 8000 Hz, widened to 64 bits before multiplying.
    const std::uint64_t n = std::uint64_t{tonalite_ms} * 8;
    const std::uint64_t silence = std::uint64_t{silence_ms} * 8;
    std::vector<std::int16_t> echantillons;
    echantillons.reserve(static_cast<std::size_t>((n + silence) * repetitions));
    for (std::uint32_t r = 0; r < repetitions; ++r) {
        for (std::uint64_t j = 0; j < n; ++j) {
            // Rises from 0 over 64 samples and falls back to 0 on the last one: j = 32 gives 0.5.
            // With n = 0 the loop never runs, so n - 1 cannot wrap.
            const double rampe = std::min(1.0, static_cast<double>(std::min(j, n - 1 - j)) / 64);
            const double t = static_cast<double>(j) / TAUX;
            // 4095.875 is 32767 / 8.
            echantillons.push_back(vers_i16(std::sin(DEUX_PI * 440 * t) * 4095.875 * rampe));
        }
        echantillons.insert(echantillons.end(), static_cast<std::size_t>(silence), 0);
    }
    return ecrire_wav(echantillons);
}

Resultat<void> ecrire_sonnerie_et_attente(const fs::path& dossier, std::string_view motif, std::uint8_t volume) {
    const Octets sonnerie = synthetiser_sonnerie(motif, volume, false);
    const Octets attente = synthetiser_sonnerie(motif, volume, true);
    // The ring goes first: if the second write fails, the new ring stays beside the previous
    // call-waiting file.
    if (auto ecrit = ecrire_fichier(dossier, FICHIER_SONNERIE, sonnerie); !ecrit) return ecrit;
    return ecrire_fichier(dossier, FICHIER_ATTENTE, attente);
}

Resultat<void> ecrire_tonalites(const fs::path& dossier) {
    struct stat etat {};
    // Any stat failure counts as a missing ring, not just an absent file.
    if (::stat((dossier / FICHIER_SONNERIE).c_str(), &etat) != 0)
        if (auto ecrit = ecrire_sonnerie_et_attente(dossier, "carillon", 70); !ecrit) return ecrit;
    if (auto ecrit = ecrire_fichier(dossier, FICHIER_RETOUR_APPEL, synthetiser_cadence(1500, 3500, 1)); !ecrit)
        return ecrit;
    return ecrire_fichier(dossier, FICHIER_OCCUPATION, synthetiser_cadence(500, 500, 4));
}

std::optional<std::uint32_t> lire_heure_minutes(std::string_view texte) {
    texte = commun::texte::rogner(texte);
    // The length is checked after trimming but the colon's place is not fixed: "07:30" gives 450
    // and "+7:05" gives 425.
    if (texte.size() != 5) return std::nullopt;
    const auto deux_points = texte.find(':');
    if (deux_points == std::string_view::npos) return std::nullopt;
    const auto heures = lire_nombre(texte.substr(0, deux_points));
    const auto minutes = lire_nombre(texte.substr(deux_points + 1));
    if (!heures || !minutes || *heures > 23 || *minutes > 59) return std::nullopt;
    return *heures * 60 + *minutes;
}

ReglageSonnerie calculer_reglage_sonnerie(const coffre::reglages::Reglages& reglages,
                                          commun::temps::Instant maintenant) {
    ReglageSonnerie reglage{reglages.sonnerieMotif, std::min<std::uint8_t>(reglages.volumeSonnerie, 100)};
    const auto& calmes = reglages.heuresCalmes;
    if (!calmes.actif) return reglage;
    const auto debut = lire_heure_minutes(calmes.debut);
    const auto fin = lire_heure_minutes(calmes.fin);
    if (!debut || !fin || *debut == *fin) return reglage;
    const std::tm local = commun::temps::decomposer_local(maintenant);
    const auto minute = static_cast<std::uint32_t>(local.tm_hour * 60 + local.tm_min);
    // The end minute is excluded. From 22:00 to 07:00 (1320 to 420) the second form applies: 23:30
    // (1410) and 06:59 (419) are quiet, 07:00 is not.
    const bool calme = *debut < *fin ? (*debut <= minute && minute < *fin) : (minute >= *debut || minute < *fin);
    // 70 becomes 14; 10 would become 2 and is lifted to 5. Zero is skipped so that a muted ring
    // stays silent.
    if (calme && reglage.volume != 0)
        reglage.volume = std::max<std::uint8_t>(static_cast<std::uint8_t>(std::round(reglage.volume * 0.2)), 5);
    return reglage;
}

// The caller must not hold `verrou`: it is taken here twice and a std::mutex cannot be locked
// again by its owner.
void ecrire_sonnerie_moteur(std::mutex& verrou, const coffre::reglages::Reglages& reglages,
                            const std::optional<fs::path>& dossier_tonalites,
                            std::optional<ReglageSonnerie>& derniere_sonnerie_ecrite,
                            commun::temps::Instant maintenant) {
    fs::path dossier;
    ReglageSonnerie reglage;
    {
        std::lock_guard garde(verrou);
        if (!dossier_tonalites) return;
        reglage = calculer_reglage_sonnerie(reglages, maintenant);
        // An empty record never equals a setting, so the first call writes. Quiet hours change the
        // volume, so the first call after they begin or end usually rewrites too.
        if (derniere_sonnerie_ecrite == reglage) return;
        dossier = *dossier_tonalites;
    }
    std::function<void(const ReglageSonnerie&)> avant;
    {
        std::lock_guard garde(crochet_ecriture().verrou);
        // Copied so that the hook runs with no lock held and may itself take either one.
        avant = crochet_ecriture().avant;
    }
    if (avant) avant(reglage);
    // The atomic writer creates the folder (private) with its parents.
    if (auto ecrit = ecrire_sonnerie_et_attente(dossier, reglage.motif, reglage.volume); !ecrit) {
        journal_avert(CIBLE, "sonnerie du moteur non écrite : {}", ecrit.erreur());
        return;
    }
    std::lock_guard garde(verrou);
    // Recorded only once both files are written.
    derniere_sonnerie_ecrite = std::move(reglage);
}

// An empty function removes the hook. A write that has already copied the former one still calls
// it.
void definir_avant_ecriture_sonnerie(std::function<void(const ReglageSonnerie&)> crochet) {
    std::lock_guard garde(crochet_ecriture().verrou);
    crochet_ecriture().avant = std::move(crochet);
}

}  // namespace quorlin::moteur::tonalites
