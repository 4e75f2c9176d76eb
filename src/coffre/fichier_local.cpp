/*
 * Seals and opens local data with AES-256-GCM, whole or piece by piece, and replaces files through
 * a temporary neighbour that is flushed and then renamed over the target. Streamed encryption and
 * plain atomic writes share one temporary-file object, which holds a lock on its path from
 * construction to destruction. A blob is header, nonce, ciphertext and tag in that order, and the
 * read and write offsets follow from those sizes. The key comes from the vault, where a random one
 * is stored on first use. Files can also be set aside under numbered copy names, which are erased
 * on request.
 */
#include "coffre/fichier_local.hpp"
#include "coffre/ecriture_chiffree.hpp"

#include "commun/base64.hpp"
#include "commun/crypto.hpp"
#include "commun/crypto_flux.hpp"
#include "commun/journaliseur.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace quorlin::coffre::fichier_local {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::coffre";

using commun::journaliseur::journal_avert;
using commun::erreur;
using commun::Resultat;
namespace crypto = commun::crypto;
namespace fs = std::filesystem;

namespace {

// The zero byte belongs to the header: all TAILLE_ENTETE bytes are compared on opening, so
// changing one makes existing files unreadable.
constexpr std::uint8_t ENTETE[TAILLE_ENTETE] = {'Q', 'R', 'P', 'v', '1', 0};

// write may take fewer bytes than asked: if 4 of 10 go out, the span shrinks to the other 6 and
// the loop goes on. EINTR means nothing was written, so the same span is tried again.
Resultat<void> ecrire_tout(int fd, std::span<const std::uint8_t> octets) {
    while (!octets.empty()) {
        ssize_t ecrits = ::write(fd, octets.data(), octets.size());
        if (ecrits < 0) {
            if (errno == EINTR) continue;
            return erreur(texte_systeme(errno));
        }
        octets = octets.subspan(static_cast<std::size_t>(ecrits));
    }
    return {};
}

std::mutex verrou_panne;
PanneEcriture panne_simulee;

// The hook runs with verrou_panne held, so it must not publish a file or call
// simuler_panne_ecriture itself: the mutex is not recursive.
std::optional<int> panne_pour(const fs::path& cible) {
    std::lock_guard garde(verrou_panne);
    if (!panne_simulee) return std::nullopt;
    return panne_simulee(cible);
}

// A new temporary file of our own: whatever already has its name (a leftover of an interrupted
// write, a link, a pipe that would block the open) is unlinked first and never opened.
int creer_temporaire(const fs::path& chemin) {
    // O_EXCL turns an existing name into EEXIST instead of opening it, which leads to the unlink
    // below. Mode 0600 keeps the file to its owner, and the rename carries that mode over to the
    // target.
    constexpr int DRAPEAUX = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
    int fd = ::open(chemin.c_str(), DRAPEAUX, 0600);
    if (fd < 0 && errno == EEXIST && ::unlink(chemin.c_str()) == 0) fd = ::open(chemin.c_str(), DRAPEAUX, 0600);
    return fd;
}

// Flushes the folder so that the rename itself survives a crash.
Resultat<void> vider_dossier(const fs::path& dossier) {
    // A bare file name has an empty parent path, which open would refuse; "." names the same
    // folder.
    int fd = ::open(dossier.empty() ? "." : dossier.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return erreur(texte_systeme(errno));
    Resultat<void> vide;
    // The text is built before close, which may change errno.
    if (::fsync(fd) != 0) vide = erreur(texte_systeme(errno));
    ::close(fd);
    return vide;
}

// One lock per temporary file: two writers of one target (say the settings, saved from a command
// and from the end of a do-not-disturb pause) would otherwise truncate and rename each other's
// temporary file. Locks live only while someone writes through them.
class VerrousTemporaires {
    // utilisateurs counts the holder and those still waiting, and changes only under the table's
    // verrou_.
    struct Verrou {
        std::mutex mutex;
        std::size_t utilisateurs = 0;
    };

public:
    class Garde {
    public:
        // Registers under the table lock, then waits for the file's lock outside it. Waiting with
        // the table lock held would deadlock, because the current holder needs that lock to leave.
        Garde(VerrousTemporaires& verrous, std::string cle) : verrous_(verrous), cle_(std::move(cle)) {
            {
                std::lock_guard garde(verrous_.verrou_);
                // A std::map keeps the address of an element while others are added or erased, so
                // this pointer stays valid until the entry itself goes.
                verrou_ = &verrous_.verrous_[cle_];
                ++verrou_->utilisateurs;
            }
            verrou_->mutex.lock();
        }
        // Unlocks first, since a mutex must not be destroyed while locked. With one holder and one
        // waiter the count goes from 2 to 1 and the entry stays; the waiter's own exit brings it
        // to 0 and erases it.
        ~Garde() {
            verrou_->mutex.unlock();
            std::lock_guard garde(verrous_.verrou_);
            if (--verrou_->utilisateurs == 0) verrous_.verrous_.erase(cle_);
        }
        Garde(const Garde&) = delete;
        Garde& operator=(const Garde&) = delete;

    private:
        VerrousTemporaires& verrous_;
        std::string cle_;
        Verrou* verrou_ = nullptr;
    };

private:
    std::mutex verrou_;
    std::map<std::string, Verrou> verrous_;
};

// Never destroyed: detached tasks may still write a file while the process exits.
VerrousTemporaires& verrous_temporaires() {
    static VerrousTemporaires* const verrous = new VerrousTemporaires();
    return *verrous;
}

}  // namespace

// The temporary file of one target, written under its lock, then flushed and renamed over the
// target; dropped before it is complete, it is removed and the target keeps its content.
class FichierTemporaire {
public:
    // Building the object takes the lock, and only then is the temporary file created:
    // creer_temporaire unlinks whatever has that name, which without the lock could be another
    // writer's unfinished file.
    static Resultat<std::unique_ptr<FichierTemporaire>> ouvrir(const fs::path& cible) {
        if (!cible.has_filename()) return erreur(texte_systeme(EISDIR));
        fs::path dossier = cible.parent_path();
        if (!dossier.empty()) {
            auto cree = creer_dossiers(dossier);
            if (!cree) return erreur(cree.erreur());
        }
        auto fichier = std::unique_ptr<FichierTemporaire>(new FichierTemporaire(cible));
        fichier->fd_ = creer_temporaire(fichier->temporaire_);
        if (fichier->fd_ < 0) return erreur(texte_systeme(errno));
        return fichier;
    }
    FichierTemporaire(const FichierTemporaire&) = delete;
    FichierTemporaire& operator=(const FichierTemporaire&) = delete;
    // The body runs before garde_ is destroyed, so the cleanup is over before another writer of
    // the same path gets in. After a successful rename the temporary name is no longer ours to
    // unlink.
    ~FichierTemporaire() {
        if (fd_ >= 0) ::close(fd_);
        if (!complet_) ::unlink(temporaire_.c_str());
    }

    Resultat<void> ecrire(std::span<const std::uint8_t> octets) { return ecrire_tout(fd_, octets); }

    // Flushes the file, so the rename never publishes a content still only in the page cache,
    // renames it over the target, then flushes the folder. Any failure removes the temporary file.
    Resultat<void> publier() {
        // Leaves before the descriptor is given up, so the destructor closes and removes the file
        // and the target is untouched.
        if (auto panne = panne_pour(cible_)) return erreur(texte_systeme(*panne));
        // fd_ becomes -1 so that the destructor does not close the number a second time, when
        // another thread may already have received it for its own file.
        const int fd = std::exchange(fd_, -1);
        Resultat<void> ecrit;
        if (::fsync(fd) != 0) ecrit = erreur(texte_systeme(errno));
        // close runs whatever fsync gave, and its error counts only if fsync succeeded, so the
        // first failure is the one reported.
        if (::close(fd) != 0 && ecrit) ecrit = erreur(texte_systeme(errno));
        if (!ecrit) return ecrit;
        if (::rename(temporaire_.c_str(), cible_.c_str()) != 0) return erreur(texte_systeme(errno));
        complet_ = true;
        // The new content is in place; a folder that cannot be flushed does not undo that.
        if (auto vide = vider_dossier(cible_.parent_path()); !vide)
            journal_avert(CIBLE, "dossier non vidé sur le disque après l'écriture de {} : {}",
                          cible_.filename().string(), vide.erreur());
        return {};
    }

private:
    // Members are initialized in declaration order, and garde_ reads temporaire_, so garde_ must
    // stay declared after it. Construction blocks while another writer holds the path.
    explicit FichierTemporaire(const fs::path& cible)
        : cible_(cible), temporaire_(chemin_temporaire(cible)), garde_(verrous_temporaires(), cle_verrou(temporaire_)) {}

    // The key is the temporary path, not the target: "a.json" and "a.txt" both go through "a.tmp"
    // and must exclude each other. Making it absolute and normal gives "x/../a.tmp" and "a.tmp"
    // the same lock; if that fails, the path as given serves.
    static std::string cle_verrou(const fs::path& temporaire) {
        std::error_code code;
        fs::path absolu = fs::absolute(temporaire, code);
        return (code ? temporaire : absolu).lexically_normal().string();
    }

    fs::path cible_;
    fs::path temporaire_;
    VerrousTemporaires::Garde garde_;
    int fd_ = -1;
    bool complet_ = false;
};

struct EcritureChiffree::Etat {
    std::unique_ptr<FichierTemporaire> fichier;
    crypto::ScellementAesGcm scellement;
    std::vector<std::uint8_t> chiffre;
};

EcritureChiffree::EcritureChiffree(std::unique_ptr<Etat> etat) : etat_(std::move(etat)) {}
// The special members are defaulted here, where Etat is complete, because the unique_ptr needs its
// full type to delete it.
EcritureChiffree::EcritureChiffree(EcritureChiffree&&) noexcept = default;
EcritureChiffree& EcritureChiffree::operator=(EcritureChiffree&&) noexcept = default;
EcritureChiffree::~EcritureChiffree() = default;

// The cipher is set up before the disk is touched, then header and nonce are written at once,
// ahead of the first piece. The nonce is drawn anew for each file, since GCM breaks down when one
// key meets the same nonce twice.
Resultat<EcritureChiffree> EcritureChiffree::ouvrir(const fs::path& cible, crypto::VueOctets cle) {
    if (cle.size() != TAILLE_CLE) throw std::invalid_argument("clé locale de taille invalide");
    std::uint8_t debut[TAILLE_ENTETE + TAILLE_NONCE];
    std::memcpy(debut, ENTETE, TAILLE_ENTETE);
    const auto nonce = std::span(debut).subspan(TAILLE_ENTETE);
    crypto::remplir_aleatoire(nonce);
    auto scellement = crypto::ScellementAesGcm::commencer(cle, nonce);
    if (!scellement) throw std::logic_error("chiffrement AES-GCM");
    auto fichier = FichierTemporaire::ouvrir(cible);
    if (!fichier) return erreur(fichier.erreur());
    if (auto ecrit = (*fichier)->ecrire(debut); !ecrit) return erreur(ecrit.erreur());
    return EcritureChiffree(std::make_unique<Etat>(Etat{std::move(*fichier), std::move(*scellement), {}}));
}

// GCM output is as long as its input, hence the equal sizes; the buffer is kept between calls to
// reuse its memory. After a failed write the cipher has already moved on, so the piece cannot be
// sent again and the object should be dropped.
Resultat<void> EcritureChiffree::ajouter(crypto::VueOctets clair) {
    etat_->chiffre.resize(clair.size());
    etat_->scellement.chiffrer(clair, etat_->chiffre);
    return etat_->fichier->ecrire(etat_->chiffre);
}

// The tag depends on every piece, so it comes last, just before the file is published. Call it
// once: the cipher is finished and publier gives up the descriptor.
Resultat<void> EcritureChiffree::terminer() {
    const auto etiquette = etat_->scellement.finir();
    if (auto ecrit = etat_->fichier->ecrire(etiquette); !ecrit) return ecrit;
    return etat_->fichier->publier();
}

// The destructor closes the descriptor, which also covers the early returns of ouvrir.
struct LectureChiffree::Etat {
    int fd = -1;
    std::uint64_t taille = 0;  // of the plaintext
    std::array<std::uint8_t, TAILLE_NONCE> nonce{};
    crypto::OctetsSecrets cle;
    ~Etat() {
        if (fd >= 0) ::close(fd);
    }
};

namespace {

// Exactly `sortie.size()` bytes at `position` of the file.
Resultat<void> lire_a(int fd, std::uint64_t position, std::span<std::uint8_t> sortie) {
    // pread takes its own offset and leaves the file position alone, so slices can be read in any
    // order. A read of 0 means the file ends too early, for example because it was shortened after
    // ouvrir measured it.
    while (!sortie.empty()) {
        const auto lus = ::pread(fd, sortie.data(), sortie.size(), static_cast<off_t>(position));
        if (lus < 0 && errno == EINTR) continue;
        if (lus < 0) return erreur(texte_systeme(errno));
        if (lus == 0) return erreur(std::string(TEXTE_ALTERE));
        sortie = sortie.subspan(static_cast<std::size_t>(lus));
        position += static_cast<std::uint64_t>(lus);
    }
    return {};
}

}  // namespace

LectureChiffree::LectureChiffree(std::unique_ptr<Etat> etat) : etat_(std::move(etat)) {}
LectureChiffree::LectureChiffree(LectureChiffree&&) noexcept = default;
LectureChiffree& LectureChiffree::operator=(LectureChiffree&&) noexcept = default;
LectureChiffree::~LectureChiffree() = default;

Resultat<LectureChiffree> LectureChiffree::ouvrir(const fs::path& chemin, crypto::VueOctets cle) {
    if (cle.size() != TAILLE_CLE) throw std::invalid_argument("clé locale de taille invalide");
    auto etat = std::make_unique<Etat>();
    // O_NONBLOCK keeps the open of a pipe without a writer from hanging; the S_ISREG test below
    // then refuses it.
    etat->fd = ::open(chemin.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (etat->fd < 0) return erreur(texte_systeme(errno));
    struct stat infos {};
    if (::fstat(etat->fd, &infos) != 0) return erreur(texte_systeme(errno));
    // The minimum size also keeps the subtraction that gives taille from wrapping. A file of
    // exactly SURCOUT_QRP bytes is accepted, as an empty plaintext.
    if (!S_ISREG(infos.st_mode) || static_cast<std::uint64_t>(infos.st_size) < SURCOUT_QRP)
        return erreur(std::string(TEXTE_ILLISIBLE));
    std::array<std::uint8_t, TAILLE_ENTETE + TAILLE_NONCE> debut{};
    if (auto lu = lire_a(etat->fd, 0, debut); !lu) return erreur(lu.erreur());
    if (!std::equal(ENTETE, ENTETE + TAILLE_ENTETE, debut.begin())) return erreur(std::string(TEXTE_ILLISIBLE));
    std::copy(debut.begin() + TAILLE_ENTETE, debut.end(), etat->nonce.begin());
    etat->taille = static_cast<std::uint64_t>(infos.st_size) - SURCOUT_QRP;
    etat->cle = crypto::OctetsSecrets(cle);
    return LectureChiffree(std::move(etat));
}

std::uint64_t LectureChiffree::taille_claire() const { return etat_->taille; }

// Works in pieces of at most 1 MiB (1 << 20 bytes): a plaintext of 2.5 MiB gives pieces of 1, 1
// and 0.5 MiB. An empty one gives no piece, and only its tag is checked. Each call starts a new
// decryption, so it can be repeated.
Resultat<void> LectureChiffree::verifier(const std::function<void(crypto::VueOctets)>& piece) {
    auto ouverture = crypto::OuvertureAesGcm::commencer(etat_->cle.vue(), etat_->nonce);
    if (!ouverture) throw std::logic_error("déchiffrement AES-GCM");
    std::vector<std::uint8_t> chiffre(static_cast<std::size_t>(std::min<std::uint64_t>(etat_->taille, 1u << 20)));
    std::vector<std::uint8_t> clair(chiffre.size());
    const std::uint64_t debut = TAILLE_ENTETE + TAILLE_NONCE;
    for (std::uint64_t position = 0; position < etat_->taille;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chiffre.size(), etat_->taille - position));
        if (auto lu = lire_a(etat_->fd, debut + position, std::span(chiffre).first(n)); !lu) return lu;
        ouverture->dechiffrer(std::span(chiffre).first(n), std::span(clair).first(n));
        // The span points into a buffer the next piece overwrites, so the callback must copy what
        // it wants to keep.
        piece(std::span(clair).first(n));
        position += n;
    }
    crypto::effacer(clair);
    std::array<std::uint8_t, TAILLE_ETIQUETTE> etiquette{};
    if (auto lu = lire_a(etat_->fd, debut + etat_->taille, etiquette); !lu) return lu;
    if (!ouverture->verifier(etiquette)) return erreur(std::string(TEXTE_ALTERE));
    return {};
}

// Decrypts a slice without checking the tag, which covers the whole file; that is why verifier
// must have succeeded first. The bound is written as a subtraction because position plus size
// could overflow: with taille 100 and position 90, 10 bytes pass and 11 are refused.
Resultat<void> LectureChiffree::lire(std::uint64_t position, std::span<std::uint8_t> sortie) {
    if (position > etat_->taille || sortie.size() > etat_->taille - position) return erreur(std::string(TEXTE_ALTERE));
    std::vector<std::uint8_t> chiffre(sortie.size());
    if (auto lu = lire_a(etat_->fd, TAILLE_ENTETE + TAILLE_NONCE + position, chiffre); !lu) return lu;
    return crypto::dechiffrer_tranche_aes_256_gcm(etat_->cle.vue(), etat_->nonce, position, chiffre, sortie);
}

Octets chiffrer_local(crypto::VueOctets cle, crypto::VueOctets clair) {
    if (cle.size() != TAILLE_CLE) throw std::invalid_argument("clé locale de taille invalide");
    // One buffer of the final size; the cipher writes straight after the header and nonce.
    Octets blob(SURCOUT_QRP + clair.size());
    std::memcpy(blob.data(), ENTETE, TAILLE_ENTETE);
    auto nonce = std::span(blob).subspan(TAILLE_ENTETE, TAILLE_NONCE);
    // A new nonce per call, so the same plaintext sealed twice gives two different blobs.
    crypto::remplir_aleatoire(nonce);
    auto scelle = crypto::sceller_aes_256_gcm_dans(cle, nonce, clair,
                                                   std::span(blob).subspan(TAILLE_ENTETE + TAILLE_NONCE));
    if (!scelle) throw std::logic_error("chiffrement AES-GCM");
    return blob;
}

// The size test must come first: the header comparison and both subspans rely on it. A blob that
// has the right form but was sealed with another key gives TEXTE_ALTERE, as a changed one does.
Resultat<Octets> dechiffrer_local(crypto::VueOctets cle, crypto::VueOctets blob) {
    if (cle.size() != TAILLE_CLE) throw std::invalid_argument("clé locale de taille invalide");
    if (blob.size() < SURCOUT_QRP || !std::equal(ENTETE, ENTETE + TAILLE_ENTETE, blob.begin()))
        return erreur(std::string(TEXTE_ILLISIBLE));
    auto clair = crypto::ouvrir_aes_256_gcm(cle, blob.subspan(TAILLE_ENTETE, TAILLE_NONCE),
                                            blob.subspan(TAILLE_ENTETE + TAILLE_NONCE));
    if (!clair) return erreur(std::string(TEXTE_ALTERE));
    return std::move(clair).valeur();
}

// Creates a key only when the vault answers that there is none. A vault error or a damaged key is
// returned instead, since a new key would overwrite the old one and leave the existing files
// undecipherable.
Resultat<crypto::OctetsSecrets> obtenir_cle_locale(coffre::Coffre& coffre) {
    auto lu = coffre.lire(coffre::entrees::CLE_CHIFFREMENT_LOCALE);
    if (!lu) return erreur(lu.erreur());
    if (!*lu) {
        crypto::OctetsSecrets cle = crypto::secret_aleatoire(TAILLE_CLE);
        std::string texte = commun::base64::encoder_base64(cle.vue());
        auto ecrit = coffre.ecrire(coffre::entrees::CLE_CHIFFREMENT_LOCALE, texte);
        crypto::effacer(texte);
        // The key is handed out only once the vault has accepted it; otherwise files could be
        // sealed with a key that is lost at exit.
        if (!ecrit) return erreur(ecrit.erreur());
        return cle;
    }
    auto decode = commun::base64::decoder_base64(**lu);
    crypto::effacer(**lu);
    if (!decode) return erreur("clé locale corrompue");
    crypto::OctetsSecrets cle(std::move(decode).valeur());
    if (cle.size() != TAILLE_CLE) return erreur("clé locale de mauvaise taille");
    return cle;
}

// On Linux, code 2 gives "No such file or directory (os error 2)".
std::string texte_systeme(int code) {
    return fmt::format("{} (os error {})", std::generic_category().message(code), code);
}

// Climbs to the first folder that exists, then creates the missing ones on the way back: with /a
// present, /a/b/c makes b, then c. stat follows links, so a link to a folder counts as one.
Resultat<void> creer_dossiers(const fs::path& dossier) {
    struct stat etat {};
    if (::stat(dossier.c_str(), &etat) == 0) {
        if (S_ISDIR(etat.st_mode)) return {};
        return erreur(texte_systeme(ENOTDIR));
    }
    if (errno != ENOENT) return erreur(texte_systeme(errno));
    // The second test ends the climb at the root, whose parent path is itself.
    if (dossier.has_parent_path() && dossier.parent_path() != dossier) {
        auto parent = creer_dossiers(dossier.parent_path());
        if (!parent) return parent;
    }
    // EEXIST is accepted because another thread may have made the folder since the stat.
    if (::mkdir(dossier.c_str(), 0700) != 0 && errno != EEXIST) return erreur(texte_systeme(errno));
    return {};
}

// Examples: "poste.json" gives "poste.tmp", "notes" gives "notes.tmp", and ".profil", whose only
// dot is the first character, gives ".profil.tmp". Staying in the target's folder matters, as
// rename cannot cross file systems.
fs::path chemin_temporaire(const fs::path& cible) {
    std::string nom = cible.filename().string();
    std::size_t point = nom.rfind('.');
    if (point == std::string::npos || point == 0)
        nom += ".tmp";
    else
        nom.replace(point + 1, std::string::npos, "tmp");
    return cible.parent_path() / nom;
}

// If a write fails, the return destroys the temporary file and the target keeps its content. An
// empty span is valid and leaves an empty file.
Resultat<void> ecrire_fichier_atomique(const fs::path& cible, std::span<const std::uint8_t> octets) {
    auto fichier = FichierTemporaire::ouvrir(cible);
    if (!fichier) return erreur(fichier.erreur());
    if (auto ecrit = (*fichier)->ecrire(octets); !ecrit) return ecrit;
    return (*fichier)->publier();
}

Resultat<void> ecrire_fichier_atomique(const fs::path& cible, std::string_view octets) {
    return ecrire_fichier_atomique(
        cible, std::span(reinterpret_cast<const std::uint8_t*>(octets.data()), octets.size()));
}

namespace {

// `placer` (rename or link without replacing) of `chemin` to the first free name of its copies.
template <class F>
bool vers_copie_libre(const fs::path& chemin, F placer) {
    // Enough copies for any run of damaged starts; beyond them the file stays where it is.
    constexpr int COPIES_MAX = 1000;
    // For "poste.json" the names tried are "poste.illisible", "poste-2.illisible",
    // "poste-3.illisible" and so on.
    const std::string souche = chemin.stem().string();
    for (int rang = 1; rang <= COPIES_MAX; ++rang) {
        const std::string nom = rang == 1 ? souche + ".illisible" : fmt::format("{}-{}.illisible", souche, rang);
        const fs::path copie = chemin.parent_path() / nom;
        if (placer(copie) == 0) return true;
        // Only a taken name moves on to the next rank. errno must reach the caller unchanged,
        // since copier_de_cote decides by it.
        if (errno != EEXIST) return false;
    }
    return false;
}

}  // namespace

// RENAME_NOREPLACE makes the check and the move one step, so a copy that appears meanwhile is not
// overwritten.
bool mettre_de_cote(const fs::path& chemin) {
    return vers_copie_libre(chemin, [&](const fs::path& copie) {
        return ::renameat2(AT_FDCWD, chemin.c_str(), AT_FDCWD, copie.c_str(), RENAME_NOREPLACE);
    });
}

// On success by link the original name stays in place, unlike with mettre_de_cote. The folder
// flush is best effort, as the copy exists already.
bool copier_de_cote(const fs::path& chemin) {
    // A second name for the same file: the atomic write that follows replaces the name in place
    // and leaves the document itself under the copy's.
    if (vers_copie_libre(chemin, [&](const fs::path& copie) { return ::link(chemin.c_str(), copie.c_str()); })) {
        (void)vider_dossier(chemin.parent_path());
        return true;
    }
    // What cannot take a second name (a folder) is moved aside: a write would not replace it.
    return errno == EPERM && mettre_de_cote(chemin);
}

Resultat<void> effacer_copies_de_cote(const fs::path& chemin) {
    const std::string souche = chemin.stem().string();
    constexpr std::string_view EXTENSION = ".illisible";
    // Accepts the names vers_copie_libre makes: for the stem "poste", "poste-2.illisible" leaves
    // "-2" and matches, while "poste-x.illisible" and "poste-.illisible" do not.
    const auto copie = [&](std::string_view nom) {
        if (!nom.starts_with(souche) || !nom.ends_with(EXTENSION)) return false;
        nom = nom.substr(souche.size(), nom.size() - souche.size() - EXTENSION.size());
        if (nom.empty()) return true;
        return nom.size() > 1 && nom[0] == '-' &&
               std::all_of(nom.begin() + 1, nom.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    std::error_code code;
    bool reste = false;
    for (fs::directory_iterator it(chemin.parent_path(), code), fin; !code && it != fin; it.increment(code)) {
        if (!copie(it->path().filename().string())) continue;
        std::error_code retrait;
        // remove also answers false, without an error, when the file is already gone; that is no
        // failure. A copy that resists is noted and the loop goes on to the others.
        if (!fs::remove(it->path(), retrait) && retrait) reste = true;
    }
    // A missing folder holds no copies, so it counts as success.
    if (code && code != std::errc::no_such_file_or_directory) reste = true;
    if (reste) return erreur(std::string(COPIE_NON_SUPPRIMEE));
    return {};
}

// An empty function turns the simulation off, as panne_pour then answers none.
void simuler_panne_ecriture(PanneEcriture panne) {
    std::lock_guard garde(verrou_panne);
    panne_simulee = std::move(panne);
}

}  // namespace quorlin::coffre::fichier_local
