#include "coffre/fichier_local.hpp"

#include "cadre/journaliseur.hpp"
#include "commun/base64.hpp"
#include "commun/crypto.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace quorlin::coffre::fichier_local {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::coffre";

using cadre::journaliseur::journal_avert;
using commun::erreur;
using commun::Resultat;
namespace crypto = commun::crypto;
namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t ENTETE[TAILLE_ENTETE] = {'Q', 'R', 'P', 'v', '1', 0};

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

// Writes the whole temporary file and flushes it, so the rename never publishes a file whose
// content is still only in the page cache.
Resultat<void> ecrire_temporaire(const fs::path& chemin, std::span<const std::uint8_t> octets) {
    int fd = ::open(chemin.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return erreur(texte_systeme(errno));
    auto ecrit = ecrire_tout(fd, octets);
    if (ecrit && ::fsync(fd) != 0) ecrit = erreur(texte_systeme(errno));
    if (::close(fd) != 0 && ecrit) ecrit = erreur(texte_systeme(errno));
    return ecrit;
}

// Flushes the folder so that the rename itself survives a crash.
Resultat<void> vider_dossier(const fs::path& dossier) {
    int fd = ::open(dossier.empty() ? "." : dossier.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return erreur(texte_systeme(errno));
    Resultat<void> vide;
    if (::fsync(fd) != 0) vide = erreur(texte_systeme(errno));
    ::close(fd);
    return vide;
}

// One lock per temporary file: two writers of one target (say the settings, saved from a command
// and from the end of a do-not-disturb pause) would otherwise truncate and rename each other's
// temporary file. Locks live only while someone writes through them.
class VerrousTemporaires {
    struct Verrou {
        std::mutex mutex;
        std::size_t utilisateurs = 0;
    };

public:
    class Garde {
    public:
        Garde(VerrousTemporaires& verrous, std::string cle) : verrous_(verrous), cle_(std::move(cle)) {
            {
                std::lock_guard garde(verrous_.verrou_);
                verrou_ = &verrous_.verrous_[cle_];
                ++verrou_->utilisateurs;
            }
            verrou_->mutex.lock();
        }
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

VerrousTemporaires& verrous_temporaires() {
    static VerrousTemporaires verrous;
    return verrous;
}

}  // namespace

Octets chiffrer_local(crypto::VueOctets cle, crypto::VueOctets clair) {
    if (cle.size() != TAILLE_CLE) throw std::invalid_argument("clé locale de taille invalide");
    // One buffer of the final size; the cipher writes straight after the header and nonce.
    Octets blob(SURCOUT_QRP + clair.size());
    std::memcpy(blob.data(), ENTETE, TAILLE_ENTETE);
    auto nonce = std::span(blob).subspan(TAILLE_ENTETE, TAILLE_NONCE);
    crypto::remplir_aleatoire(nonce);
    auto scelle = crypto::sceller_aes_256_gcm_dans(cle, nonce, clair,
                                                   std::span(blob).subspan(TAILLE_ENTETE + TAILLE_NONCE));
    if (!scelle) throw std::logic_error("chiffrement AES-GCM");
    return blob;
}

Resultat<Octets> dechiffrer_local(crypto::VueOctets cle, crypto::VueOctets blob) {
    if (cle.size() != TAILLE_CLE) throw std::invalid_argument("clé locale de taille invalide");
    if (blob.size() < SURCOUT_QRP || !std::equal(ENTETE, ENTETE + TAILLE_ENTETE, blob.begin()))
        return erreur(std::string(TEXTE_ILLISIBLE));
    auto clair = crypto::ouvrir_aes_256_gcm(cle, blob.subspan(TAILLE_ENTETE, TAILLE_NONCE),
                                            blob.subspan(TAILLE_ENTETE + TAILLE_NONCE));
    if (!clair) return erreur(std::string(TEXTE_ALTERE));
    return std::move(clair).valeur();
}

Resultat<crypto::OctetsSecrets> obtenir_cle_locale(coffre::Coffre& coffre) {
    auto lu = coffre.lire(coffre::entrees::CLE_CHIFFREMENT_LOCALE);
    if (!lu) return erreur(lu.erreur());
    if (!*lu) {
        crypto::OctetsSecrets cle = crypto::secret_aleatoire(TAILLE_CLE);
        std::string texte = commun::base64::encoder_base64(cle.vue());
        auto ecrit = coffre.ecrire(coffre::entrees::CLE_CHIFFREMENT_LOCALE, texte);
        crypto::effacer(texte);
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

std::string texte_systeme(int code) {
    return fmt::format("{} (os error {})", std::generic_category().message(code), code);
}

Resultat<void> creer_dossiers(const fs::path& dossier) {
    struct stat etat {};
    if (::stat(dossier.c_str(), &etat) == 0) {
        if (S_ISDIR(etat.st_mode)) return {};
        return erreur(texte_systeme(ENOTDIR));
    }
    if (errno != ENOENT) return erreur(texte_systeme(errno));
    if (dossier.has_parent_path() && dossier.parent_path() != dossier) {
        auto parent = creer_dossiers(dossier.parent_path());
        if (!parent) return parent;
    }
    if (::mkdir(dossier.c_str(), 0700) != 0 && errno != EEXIST) return erreur(texte_systeme(errno));
    return {};
}

fs::path chemin_temporaire(const fs::path& cible) {
    std::string nom = cible.filename().string();
    std::size_t point = nom.rfind('.');
    if (point == std::string::npos || point == 0)
        nom += ".tmp";
    else
        nom.replace(point + 1, std::string::npos, "tmp");
    return cible.parent_path() / nom;
}

Resultat<void> ecrire_fichier_atomique(const fs::path& cible, std::span<const std::uint8_t> octets) {
    if (!cible.has_filename()) return erreur(texte_systeme(EISDIR));
    fs::path dossier = cible.parent_path();
    if (!dossier.empty()) {
        auto cree = creer_dossiers(dossier);
        if (!cree) return cree;
    }
    fs::path temporaire = chemin_temporaire(cible);
    std::error_code code;
    fs::path absolu = fs::absolute(temporaire, code);
    VerrousTemporaires::Garde garde(verrous_temporaires(),
                                    (code ? temporaire : absolu).lexically_normal().string());

    auto ecrit = ecrire_temporaire(temporaire, octets);
    if (!ecrit) return ecrit;
    if (::rename(temporaire.c_str(), cible.c_str()) != 0) return erreur(texte_systeme(errno));
    // The new content is in place; a folder that cannot be flushed does not undo that.
    if (auto vide = vider_dossier(dossier); !vide)
        journal_avert(CIBLE, "dossier non vidé sur le disque après l'écriture de {} : {}",
                      cible.filename().string(), vide.erreur());
    return {};
}

Resultat<void> ecrire_fichier_atomique(const fs::path& cible, std::string_view octets) {
    return ecrire_fichier_atomique(
        cible, std::span(reinterpret_cast<const std::uint8_t*>(octets.data()), octets.size()));
}

}  // namespace quorlin::coffre::fichier_local
