#include "coeur/enregistrement.hpp"

#include "coeur/etat_interface.hpp"
#include "coeur/historique.hpp"
#include "coeur/noms.hpp"
#include "coeur/sauvegardes.hpp"
#include "coffre/ecriture_chiffree.hpp"
#include "coffre/fichier_local.hpp"
#include "commun/base64.hpp"
#include "commun/crypto.hpp"
#include "commun/journaliseur.hpp"
#include "moteur/configuration.hpp"
#include "moteur/flac.hpp"
#include "moteur/wav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <ctime>
#include <functional>
#include <mutex>
#include <numbers>
#include <system_error>

namespace quorlin::coeur::enregistrement {
namespace {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::moteur::enregistrement";

using commun::erreur;
using appel::VoieEnregistrement;
using historique::StatutEnregistrement;
namespace fs = std::filesystem;

fs::path dossier_depots(const coeur::Coeur& coeur) {
    return coeur.demarrage.dossier / std::string(moteur::configuration::DOSSIER_ENREGISTREMENTS);
}

// A path the job may read or delete: a file named directly in the dump folder. The engine names
// its files; a path elsewhere, or one that climbs out, is not ours.
bool depot_du_dossier(const fs::path& dossier, const fs::path& chemin) {
    const auto nom = chemin.filename();
    return !dossier.empty() && !nom.empty() && nom != "." && nom != ".." &&
           chemin.lexically_normal().parent_path() == dossier.lexically_normal() &&
           chemin.lexically_normal().filename() == nom;
}

// Samples handed from stage to stage at a time.
constexpr std::size_t BLOC = 4 * moteur::flac::TAILLE_BLOC;
// Bytes of the plain stream hashed and encrypted at a time.
constexpr std::size_t BLOC_CHIFFRE = 1 << 20;

// One stage of a direction's chain: fills `sortie` with its next samples, fewer only at its end.
using Source = std::function<std::size_t(std::span<std::int16_t>)>;

// Fills `sortie` from `source` as far as it goes; the count.
std::size_t remplir(const Source& source, std::span<std::int16_t> sortie) {
    std::size_t fait = 0;
    while (fait < sortie.size()) {
        const std::size_t n = source(sortie.subspan(fait));
        if (n == 0) break;
        fait += n;
    }
    return fait;
}

// A dump mixed down to mono: each frame of `canaux` interleaved samples becomes their sum divided
// by the channel count, truncated toward zero; a last incomplete frame is divided the same way.
Source mono(std::shared_ptr<moteur::wav::LecteurWav> lecteur) {
    const std::size_t canaux = lecteur->canaux();
    if (canaux < 2) return [lecteur](std::span<std::int16_t> sortie) { return lecteur->lire(sortie); };
    auto tampon = std::make_shared<std::vector<std::int16_t>>(canaux * std::max<std::size_t>(1, BLOC / canaux));
    return [lecteur, tampon, canaux](std::span<std::int16_t> sortie) {
        const std::size_t trames = std::min(sortie.size(), tampon->size() / canaux);
        const std::size_t lus = lecteur->lire(std::span(*tampon).first(trames * canaux));
        std::size_t n = 0;
        for (std::size_t debut = 0; debut < lus; debut += canaux) {
            const std::size_t fin = std::min(lus, debut + canaux);
            std::int64_t somme = 0;
            for (std::size_t k = debut; k < fin; ++k) somme += (*tampon)[k];
            sortie[n++] = static_cast<std::int16_t>(somme / static_cast<std::int64_t>(canaux));
        }
        return n;
    };
}

// reechantillonner_pcm16 over a stream of `longueur` samples: the output is the very one the
// whole input would give. Input that ends early (a dump cut while read) repeats its last sample.
class Reechantillonnage {
public:
    Reechantillonnage(Source amont, std::uint64_t longueur, std::uint32_t source, std::uint32_t cible)
        : amont_(std::move(amont)),
          longueur_(longueur),
          source_(source),
          cible_(cible),
          sortie_(longueur_reechantillonnee(longueur, source, cible)) {}

    std::size_t operator()(std::span<std::int16_t> sortie) {
        std::size_t n = 0;
        for (; n < sortie.size() && produits_ < sortie_; ++n, ++produits_) {
            const double p = static_cast<double>(produits_) * source_ / cible_;
            const double m = std::floor(p);
            const double t = p - m;
            const auto k = static_cast<std::uint64_t>(m);
            const double a = echantillon(std::min(k, longueur_ - 1));
            const double b = echantillon(std::min(k + 1, longueur_ - 1));
            const double v = std::round(b * t + a * (1 - t));
            sortie[n] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
        }
        return n;
    }

private:
    // The input sample at `rang`. Each output asks for two neighbours, and the positions asked
    // never go back further than the one asked just before: loading more keeps only the last
    // sample held.
    std::int16_t echantillon(std::uint64_t rang) {
        while (rang >= base_ + fenetre_.size() && !fini_) {
            if (fenetre_.size() > 1) {
                base_ += fenetre_.size() - 1;
                fenetre_.erase(fenetre_.begin(), fenetre_.end() - 1);
            }
            const std::size_t avant = fenetre_.size();
            fenetre_.resize(avant + BLOC);
            const std::size_t lus = remplir(amont_, std::span(fenetre_).subspan(avant));
            fenetre_.resize(avant + lus);
            fini_ = lus < BLOC;
        }
        if (fenetre_.empty()) return 0;
        if (rang >= base_ + fenetre_.size()) return fenetre_.back();
        return fenetre_[static_cast<std::size_t>(rang - base_)];
    }

    Source amont_;
    std::uint64_t longueur_;
    std::uint32_t source_, cible_;
    std::uint64_t sortie_;
    std::uint64_t produits_ = 0;
    std::vector<std::int16_t> fenetre_;
    std::uint64_t base_ = 0;  // the input position of fenetre_[0]
    bool fini_ = false;
};

// `amont` (`longueur` samples at `source` Hz) brought to `cible` Hz.
Source reechantillonnee(Source amont, std::uint64_t longueur, std::uint32_t source, std::uint32_t cible) {
    if (longueur == 0 || source == cible) return amont;
    return Reechantillonnage(std::move(amont), longueur, source, cible);
}

// `amont` (at `source` Hz) cleared of what lies above the band that `cible` Hz can hold, before it
// is brought down to that rate: linear interpolation alone folds everything above half the new
// rate back into the voice (an opus call decoded at 48 kHz carries up to 20 kHz). A windowed-sinc
// low-pass (Blackman), cut at 45 % of the new rate, as long as the ratio of the rates asks; the
// output keeps the input's length and timing.
class PasseBas {
public:
    PasseBas(Source amont, std::uint32_t source, std::uint32_t cible) : amont_(std::move(amont)) {
        const auto rapport = static_cast<std::size_t>((source + cible - 1) / cible);
        demi_ = 8 * rapport;
        const std::size_t n = 2 * demi_ + 1;
        const double coupure = 0.45 * cible / source;  // in cycles per input sample
        double somme = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const double x = static_cast<double>(k) - static_cast<double>(demi_);
            const double sinc = x == 0 ? 2 * coupure : std::sin(2 * std::numbers::pi * coupure * x) / (std::numbers::pi * x);
            const double w = 2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n - 1);
            const double fenetre = 0.42 - 0.5 * std::cos(w) + 0.08 * std::cos(2 * w);
            coefficients_.push_back(static_cast<float>(sinc * fenetre));
            somme += sinc * fenetre;
        }
        for (auto& c : coefficients_) c = static_cast<float>(c / somme);
        entree_.assign(demi_, 0.0f);  // silence before the first sample
    }

    std::size_t operator()(std::span<std::int16_t> sortie) {
        std::size_t n = 0;
        while (n < sortie.size()) {
            if (servis_ == prets_.size() && !produire()) break;
            const std::size_t k = std::min(sortie.size() - n, prets_.size() - servis_);
            std::copy_n(prets_.begin() + static_cast<std::ptrdiff_t>(servis_), k, sortie.begin() + static_cast<std::ptrdiff_t>(n));
            servis_ += k;
            n += k;
        }
        return n;
    }

private:
    // Reads the next block and filters every sample whose neighbours are all known (at the end,
    // silence follows the last one); false once nothing is left.
    bool produire() {
        prets_.clear();
        servis_ = 0;
        while (prets_.empty() && !fini_) {
            const std::size_t lus = remplir(amont_, bloc_);
            lus_ += lus;
            entree_.insert(entree_.end(), bloc_.begin(), bloc_.begin() + static_cast<std::ptrdiff_t>(lus));
            fini_ = lus < BLOC;
            if (fini_ && lus_ > 0) entree_.insert(entree_.end(), demi_, 0.0f);
            const std::size_t n = coefficients_.size();
            for (std::size_t debut = 0; debut + n <= entree_.size(); ++debut) {
                float v = 0;
                for (std::size_t k = 0; k < n; ++k) v += coefficients_[k] * entree_[debut + k];
                prets_.push_back(static_cast<std::int16_t>(std::clamp(std::round(v), -32768.0f, 32767.0f)));
            }
            if (entree_.size() > n - 1)
                entree_.erase(entree_.begin(), entree_.end() - static_cast<std::ptrdiff_t>(n - 1));
        }
        return !prets_.empty();
    }

    Source amont_;
    std::size_t demi_ = 0;
    std::vector<float> coefficients_;
    std::vector<std::int16_t> bloc_ = std::vector<std::int16_t>(BLOC);  // read from `amont_`
    std::vector<float> entree_;  // the samples not yet centred, after the last 2 * demi_ used
    std::vector<std::int16_t> prets_;
    std::size_t servis_ = 0;
    std::uint64_t lus_ = 0;
    bool fini_ = false;
};

// One direction, its dumps opened and checked, ready to be read block by block.
struct VoieOuverte {
    std::uint32_t frequence = 0;
    std::uint64_t longueur = 0;  // mono samples at `frequence`
    Source source;
};

// The files of one direction opened in order: the errors of lire_voie_wav, found before any
// sample is read.
commun::Resultat<std::optional<VoieOuverte>> ouvrir_voie(const std::vector<FichierEnregistrement>& fichiers) {
    std::optional<VoieOuverte> voie;
    std::vector<Source> parties;
    for (const auto& fichier : fichiers) {
        auto lu = moteur::wav::LecteurWav::ouvrir(fichier.chemin);
        if (!lu) {
            switch (lu.erreur()) {
                case moteur::wav::ErreurWav::Illisible: continue;
                case moteur::wav::ErreurWav::FormatInattendu: return erreur(std::string(FORMAT_INATTENDU));
                case moteur::wav::ErreurWav::TropGrand: return erreur(std::string(TROP_LONG));
            }
        }
        auto lecteur = std::make_shared<moteur::wav::LecteurWav>(std::move(*lu));
        if (!voie) {
            voie.emplace();
            voie->frequence = lecteur->frequence();
        }
        const std::uint64_t canaux = lecteur->canaux();
        const std::uint64_t trames = (lecteur->echantillons() + canaux - 1) / canaux;
        const auto longueur = longueur_reechantillonnee(trames, lecteur->frequence(), voie->frequence);
        parties.push_back(reechantillonnee(mono(lecteur), trames, lecteur->frequence(), voie->frequence));
        voie->longueur += longueur;
    }
    if (voie)
        voie->source = [parties = std::move(parties), rang = std::size_t{0}](std::span<std::int16_t> sortie) mutable {
            for (; rang < parties.size(); ++rang)
                if (const std::size_t n = parties[rang](sortie); n > 0) return n;
            return std::size_t{0};
        };
    return voie;
}

// An unnamed file of `dossier`, read and written at any position: gone with its descriptor.
class FichierAnonyme {
public:
    explicit FichierAnonyme(const fs::path& dossier)
        : fd_(::open(dossier.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)) {}
    FichierAnonyme(const FichierAnonyme&) = delete;
    FichierAnonyme& operator=(const FichierAnonyme&) = delete;
    ~FichierAnonyme() {
        if (fd_ >= 0) ::close(fd_);
    }
    explicit operator bool() const { return fd_ >= 0; }

    bool ecrire(std::uint64_t position, std::span<const std::uint8_t> octets) const {
        while (!octets.empty()) {
            const auto n = ::pwrite(fd_, octets.data(), octets.size(), static_cast<off_t>(position));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            octets = octets.subspan(static_cast<std::size_t>(n));
            position += static_cast<std::uint64_t>(n);
        }
        return true;
    }
    // Fills `sortie` from `position`; false when the file holds less.
    bool lire(std::uint64_t position, std::span<std::uint8_t> sortie) const {
        while (!sortie.empty()) {
            const auto n = ::pread(fd_, sortie.data(), sortie.size(), static_cast<off_t>(position));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            sortie = sortie.subspan(static_cast<std::size_t>(n));
            position += static_cast<std::uint64_t>(n);
        }
        return true;
    }

private:
    int fd_;
};

// The stored file's name: the call id is the program's own, yet it becomes a file name only as
// a plain name.
std::optional<std::string> nom_stocke(std::string_view appel) {
    if (appel.empty() || appel == "." || appel == ".." ||
        appel.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
        return std::nullopt;
    return std::string(appel) + std::string(SUFFIXE_STOCKE);
}

std::string nom_annonce(std::int64_t horodatage_ms) {
    const auto secondes = static_cast<std::time_t>(horodatage_ms / 1000 - (horodatage_ms % 1000 < 0 ? 1 : 0));
    std::tm local{};
    ::localtime_r(&secondes, &local);
    char texte[32] = {};
    std::strftime(texte, sizeof texte, "%Y%m%d-%H%M%S", &local);
    return std::string(texte) + ".flac";
}

struct Encodage {
    StatutEnregistrement issue = StatutEnregistrement::Aucun;
    std::uint64_t taille = 0;  // of the FLAC stream in `flux`, when there is one to store
};

// The rates a recording too long for FLAC_MAX at its own rate is stored at instead, highest
// first: a long call kept at a lower rate rather than lost.
constexpr std::uint32_t FREQUENCES_REPLI[] = {32000, 24000, 16000, 12000, 8000};

void journal_erreur(const std::string& appel, std::string_view raison) {
    commun::journaliseur::journal_avert(CIBLE, "enregistrement de l'appel {} en erreur : {}", appel, raison);
}

// One encoding of the dumps at one rate.
struct Passe {
    Encodage encodage;
    std::uint32_t frequence = 0;
    bool trop_grand = false;     // the stream would have passed FLAC_MAX
    std::uint64_t trames = 0;    // the recording's length at `frequence`
    std::uint64_t encodees = 0;  // the frames encoded before the stream stopped
};

// From the dumps to the FLAC stream, written into `flux`, at the higher of the two directions'
// rates or, given `repli`, at that lower rate (each direction low-passed first); "aucun" without
// audio, "erreur" with its reason logged, except a stream too large, which the caller may retry.
Passe encoder_a(const std::string& appel, const std::vector<FichierEnregistrement>& enc,
                const std::vector<FichierEnregistrement>& dec, const FichierAnonyme& flux,
                std::optional<std::uint32_t> repli) {
    Passe passe;
    auto echec = [&](std::string_view raison) {
        journal_erreur(appel, raison);
        passe.encodage = Encodage{StatutEnregistrement::Erreur, 0};
        return passe;
    };

    auto local = ouvrir_voie(enc);
    if (!local) return echec(local.erreur());
    auto distant = ouvrir_voie(dec);
    if (!distant) return echec(distant.erreur());
    if (!*local && !*distant) return passe;
    passe.frequence = std::max(*local ? (*local)->frequence : 0u, *distant ? (*distant)->frequence : 0u);
    if (passe.frequence == 0) return passe;
    if (repli) passe.frequence = std::min(passe.frequence, *repli);
    const std::uint32_t frequence = passe.frequence;

    Source voies[2];  // dec, enc
    std::optional<VoieOuverte>* ouvertes[2] = {&*distant, &*local};
    for (int i = 0; i < 2; ++i) {
        auto& voie = *ouvertes[i];
        if (!voie) continue;
        const auto longueur = longueur_reechantillonnee(voie->longueur, voie->frequence, frequence);
        Source source = std::move(voie->source);
        if (repli && voie->frequence > frequence) source = PasseBas(std::move(source), voie->frequence, frequence);
        voies[i] = reechantillonnee(std::move(source), voie->longueur, voie->frequence, frequence);
        passe.trames = std::max(passe.trames, longueur);
    }
    if (passe.trames == 0) return passe;
    if (!flux) return echec("fichier temporaire impossible : " + coffre::fichier_local::texte_systeme(errno));

    auto encodeur = moteur::flac::EncodeurStereo16::ouvrir(
        frequence, passe.trames, FLAC_MAX,
        {[&flux](std::uint64_t position, std::span<const std::uint8_t> octets) { return flux.ecrire(position, octets); }});
    if (!encodeur) return echec(encodeur.erreur());
    const auto arret = [&](const std::string& raison) {
        if (raison != moteur::flac::TROP_GRAND) return echec(raison);
        passe.trop_grand = true;
        passe.encodage = Encodage{StatutEnregistrement::Erreur, 0};
        return passe;
    };
    // The longer side sets the length; the shorter one is completed with silence.
    std::vector<std::int16_t> blocs[2] = {std::vector<std::int16_t>(BLOC), std::vector<std::int16_t>(BLOC)};
    for (;;) {
        std::size_t lus[2] = {0, 0};
        for (int i = 0; i < 2; ++i)
            if (voies[i]) lus[i] = remplir(voies[i], blocs[i]);
        const std::size_t n = std::max(lus[0], lus[1]);
        if (n == 0) break;
        for (int i = 0; i < 2; ++i) std::fill(blocs[i].begin() + static_cast<std::ptrdiff_t>(lus[i]), blocs[i].end(), 0);
        if (auto ajoute = encodeur->ajouter(std::span(blocs[0]).first(n), std::span(blocs[1]).first(n)); !ajoute)
            return arret(ajoute.erreur());
        passe.encodees += n;
    }
    auto taille = encodeur->terminer();
    if (!taille) return arret(taille.erreur());
    passe.encodage = {StatutEnregistrement::EnAttente, *taille};
    return passe;
}

// The next rate to try after a pass that passed FLAC_MAX: the highest of FREQUENCES_REPLI below it
// at which the stream, growing with the rate as it did up to where it stopped, keeps a tenth
// below the bound; the lowest when none does by that estimate. None below 8 kHz.
std::optional<std::uint32_t> frequence_suivante(const Passe& passe) {
    const double taille_prevue = static_cast<double>(FLAC_MAX) * static_cast<double>(passe.trames) /
                                 static_cast<double>(std::max<std::uint64_t>(passe.encodees, 1));
    std::optional<std::uint32_t> suivante;
    for (const auto f : FREQUENCES_REPLI) {
        if (f >= passe.frequence) continue;
        suivante = f;
        if (taille_prevue * f / passe.frequence <= 0.9 * static_cast<double>(FLAC_MAX)) break;
    }
    return suivante;
}

Encodage encoder_appel(const std::string& appel, const std::vector<FichierEnregistrement>& fichiers,
                       const FichierAnonyme& flux) {
    std::vector<FichierEnregistrement> enc, dec;
    for (const auto& f : fichiers) (f.voie == VoieEnregistrement::Enc ? enc : dec).push_back(f);
    auto passe = encoder_a(appel, enc, dec, flux, std::nullopt);
    while (passe.trop_grand) {
        const auto suivante = frequence_suivante(passe);
        if (!suivante) {
            journal_erreur(appel, moteur::flac::TROP_GRAND);
            break;
        }
        commun::journaliseur::journal_info(CIBLE, "enregistrement de l'appel {} trop long à {} Hz : stocké à {} Hz", appel,
                                           passe.frequence, *suivante);
        passe = encoder_a(appel, enc, dec, flux, *suivante);
    }
    return passe.encodage;
}

// Encrypts and writes the stream held in `flux`, then queues its upload; the outcome.
StatutEnregistrement stocker(coeur::Coeur& coeur, const std::string& appel, const FichierAnonyme& flux,
                             std::uint64_t taille) {
    const auto nom = nom_stocke(appel);
    if (!nom) {
        commun::journaliseur::journal_avert(CIBLE, "enregistrement d'un appel à l'identifiant inutilisable écarté");
        return StatutEnregistrement::Erreur;
    }
    const auto dossier = coeur.demarrage.dossier / std::string(DOSSIER_STOCKES);
    (void)coffre::fichier_local::creer_dossiers(dossier);
    const auto chemin = dossier / *nom;
    commun::crypto::Hachage empreinte(commun::crypto::AlgorithmeHachage::Sha256);
    {
        const auto non_ecrit = [&](std::string_view raison) {
            commun::journaliseur::journal_avert(CIBLE, "enregistrement de l'appel {} non écrit : {}", appel, raison);
            return StatutEnregistrement::Erreur;
        };
        auto ecriture = coffre::fichier_local::EcritureChiffree::ouvrir(chemin, coeur.cle_locale.vue());
        if (!ecriture) return non_ecrit(ecriture.erreur());
        std::vector<std::uint8_t> bloc(static_cast<std::size_t>(std::min<std::uint64_t>(BLOC_CHIFFRE, taille)));
        for (std::uint64_t position = 0; position < taille;) {
            const auto morceau = std::span(bloc).first(static_cast<std::size_t>(std::min<std::uint64_t>(bloc.size(), taille - position)));
            if (!flux.lire(position, morceau)) return non_ecrit("flux FLAC illisible");
            empreinte.ajouter(morceau);
            if (auto ajoute = ecriture->ajouter(morceau); !ajoute) return non_ecrit(ajoute.erreur());
            position += morceau.size();
        }
        if (auto fini = ecriture->terminer(); !fini) return non_ecrit(fini.erreur());
    }
    const auto horodatage = coeur.horloge->horodatage_ms();
    coeur::Televersement entree;
    entree.idAppel = appel;
    entree.fichier = chemin.string();
    entree.nomFichier = nom_annonce(horodatage);
    entree.taille = taille;
    entree.empreinte = commun::base64::encoder_hex(empreinte.finir());
    entree.creeLe = horodatage / 1000 - (horodatage % 1000 < 0 ? 1 : 0);
    entree.appairage = noms::empreinte_appairage(coeur);
    bool accepte = false;
    {
        std::lock_guard verrou(coeur.verrou);
        auto& etat = coeur.etat;
        if (auto it = etat.acceptations_enregistrement.find(appel); it != etat.acceptations_enregistrement.end())
            accepte = it->second.accepte;
        entree.accepte = accepte;
        etat.televersements.push_back(std::move(entree));
    }
    (void)sauvegardes::sauvegarder_televersements(coeur);
    commun::journaliseur::journal_info(CIBLE, "enregistrement de l'appel {} stocké ({} octets)", appel, taille);
    return accepte ? StatutEnregistrement::EnAttente : StatutEnregistrement::Local;
}

}  // namespace

void finaliser_enregistrement(const std::shared_ptr<coeur::Coeur>& coeur, RemiseEnregistrement remise) {
    const auto dossier = dossier_depots(*coeur);
    std::erase_if(remise.fichiers, [&](const auto& f) { return !depot_du_dossier(dossier, f.chemin); });
    if (!remise.conserver) {
        supprimer_fichiers_enregistrement(dossier, remise.fichiers);
        return;
    }

    StatutEnregistrement issue;
    {
        const FichierAnonyme flux(dossier);
        const auto encodage = encoder_appel(remise.appel, remise.fichiers, flux);
        issue = encodage.issue;
        if (encodage.taille > 0) issue = stocker(*coeur, remise.appel, flux, encodage.taille);
    }
    supprimer_fichiers_enregistrement(dossier, remise.fichiers);

    bool ligne_changee = false;
    {
        std::lock_guard verrou(coeur->verrou);
        auto& etat = coeur->etat;
        auto ligne = std::find_if(etat.historique.begin(), etat.historique.end(),
                                  [&](const auto& l) { return l.id == remise.appel; });
        if (ligne != etat.historique.end()) {
            ligne->enregistrement = issue;
            ++etat.revision_historique;
            ligne_changee = true;
        }
    }
    if (ligne_changee) (void)sauvegardes::sauvegarder_historique(*coeur);
    coeur->signal_televersements.reveiller();
    etat_interface::publier_etat(*coeur);
}

commun::Resultat<std::optional<Voie>> lire_voie_wav(const std::vector<FichierEnregistrement>& fichiers) {
    auto ouverte = ouvrir_voie(fichiers);
    if (!ouverte) return erreur(std::move(ouverte).erreur());
    if (!*ouverte) return std::optional<Voie>{};
    Voie voie;
    voie.frequence = (*ouverte)->frequence;
    voie.echantillons.resize(static_cast<std::size_t>((*ouverte)->longueur));
    voie.echantillons.resize(remplir((*ouverte)->source, voie.echantillons));
    return std::optional<Voie>(std::move(voie));
}

std::uint64_t longueur_reechantillonnee(std::uint64_t longueur, std::uint32_t source, std::uint32_t cible) {
    if (longueur == 0 || source == cible) return longueur;
    if (source == 0) return 0;
    return longueur * cible / source;
}

std::vector<std::int16_t> reechantillonner_pcm16(const std::vector<std::int16_t>& x, std::uint32_t source,
                                                 std::uint32_t cible) {
    // A rate of zero comes only from a broken header; there is nothing to interpolate from.
    std::vector<std::int16_t> y(static_cast<std::size_t>(longueur_reechantillonnee(x.size(), source, cible)));
    std::size_t lus = 0;
    const Source entree = [&x, &lus](std::span<std::int16_t> sortie) {
        const std::size_t n = std::min(sortie.size(), x.size() - lus);
        std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(lus), n, sortie.begin());
        lus += n;
        return n;
    };
    y.resize(remplir(reechantillonnee(entree, x.size(), source, cible), y));
    return y;
}

void supprimer_fichiers_enregistrement(const fs::path& dossier, const std::vector<FichierEnregistrement>& fichiers) {
    for (const auto& f : fichiers) {
        if (!depot_du_dossier(dossier, f.chemin)) continue;
        std::error_code ignore;
        fs::remove(f.chemin, ignore);
    }
}

void balayer_enregistrements_en_cours(const fs::path& dossier_donnees) {
    const auto dossier = dossier_donnees / std::string(moteur::configuration::DOSSIER_ENREGISTREMENTS);
    std::error_code erreur;
    std::size_t effaces = 0;
    for (fs::directory_iterator it(dossier, erreur), fin; !erreur && it != fin; it.increment(erreur)) {
        std::error_code ignore;
        // A link is removed itself, never followed; folders are not the engine's.
        if (it->is_directory(ignore) && !it->is_symlink(ignore)) continue;
        if (fs::remove(it->path(), ignore)) ++effaces;
    }
    if (effaces > 0)
        commun::journaliseur::journal_info(CIBLE, "{} fichier(s) audio d'une session précédente effacé(s)", effaces);
}

void retirer_televersement(coeur::Coeur& coeur, std::string_view id_appel, bool supprimer) {
    {
        std::lock_guard verrou(coeur.verrou);
        auto& file = coeur.etat.televersements;
        auto it = std::find_if(file.begin(), file.end(), [&](const auto& t) { return t.idAppel == id_appel; });
        if (it == file.end()) return;
        const fs::path fichier = it->fichier;
        file.erase(it);
        if (supprimer) {
            std::error_code ignore;
            fs::remove(fichier, ignore);
        }
    }
    (void)sauvegardes::sauvegarder_televersements(coeur);
}

}  // namespace quorlin::coeur::enregistrement
