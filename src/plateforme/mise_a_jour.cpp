/*
 * Looks up a published release, downloads its archive, checks its minisign signature and installs
 * it in a folder of its own. The manifest read over HTTPS only decides whether to download; the
 * version inside the signed comment decides what is installed. The archive is held in memory and
 * verified whole before a byte of it is unpacked, then streamed through zlib into a tar reader
 * that writes under a temporary folder. That folder is renamed to its version's name, and only
 * then does the current link move to it. Cleaning up old versions and relaunching are separate
 * steps for the caller.
 */
#include "plateforme/mise_a_jour.hpp"

#include "commun/base64.hpp"
#include "commun/crypto.hpp"
#include "commun/http.hpp"
#include "commun/json.hpp"
#include "plateforme/telechargements.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace quorlin::plateforme::mise_a_jour {
namespace {

namespace fs = std::filesystem;
using commun::erreur;
using commun::Resultat;
using commun::json::champ;

// ---- Manifest records ----

struct EntreePlateformeMaj {
    std::string signature;
    std::string url;
};
inline constexpr auto champs(const EntreePlateformeMaj*) {
    using R = EntreePlateformeMaj;
    return std::tuple{champ("signature", &R::signature), champ("url", &R::url)};
}
inline constexpr commun::json::OptionsRecord options_record(const EntreePlateformeMaj*) {
    return {.nom = "EntreePlateformeMaj"};
}

struct ManifesteMaj {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    // Kept as a raw JSON value: lire_manifeste decodes only this system's entry, so a malformed
    // entry for another platform does not make the manifest unreadable.
    commun::json::Valeur platforms;
};
inline constexpr auto champs(const ManifesteMaj*) {
    using R = ManifesteMaj;
    return std::tuple{champ("version", &R::version), champ("notes", &R::notes),
                      champ("pub_date", &R::pub_date), champ("platforms", &R::platforms)};
}
inline constexpr commun::json::OptionsRecord options_record(const ManifesteMaj*) {
    return {.nom = "ManifesteMaj"};
}

// ---- minisign ----

// Algorithm tags: the signature covers the file itself ("Ed") or its BLAKE2b-512 digest ("ED").
constexpr std::uint8_t ALGO_ED[2] = {'E', 'd'};
constexpr std::uint8_t ALGO_ED_PREHACHE[2] = {'E', 'D'};
constexpr std::string_view COMMENTAIRE_LIBRE = "untrusted comment: ";
constexpr std::string_view COMMENTAIRE_SIGNE = "trusted comment: ";

// The lines of a minisign file, each ended by a line feed (a last line without one is taken too).
std::vector<std::string_view> lignes_minisign(std::string_view texte) {
    // The views point into `texte`, so the caller's string must outlive them. "a\r\nb\n" gives "a"
    // and "b": the final line feed does not add an empty line.
    std::vector<std::string_view> lignes;
    while (!texte.empty()) {
        const auto fin = texte.find('\n');
        std::string_view ligne = texte.substr(0, fin);
        if (ligne.ends_with('\r')) ligne.remove_suffix(1);
        lignes.push_back(ligne);
        if (fin == std::string_view::npos) break;
        texte.remove_prefix(fin + 1);
    }
    return lignes;
}

// Both the public key and the signature arrive as a whole minisign file wrapped in base64; this
// removes that outer layer, and the lines inside hold base64 of their own.
std::optional<std::string> texte_base64(std::string_view base64) {
    auto octets = commun::base64::decoder_base64(base64);
    if (!octets) return std::nullopt;
    return std::string(octets->begin(), octets->end());
}

std::optional<commun::crypto::Octets> blake2b_512(VueOctets donnees) {
    // Sized for OpenSSL's largest digest, then cut to the 64 bytes actually written, since the
    // signature is checked over exactly those bytes.
    commun::crypto::Octets empreinte(EVP_MAX_MD_SIZE);
    unsigned int taille = 0;
    if (EVP_Digest(donnees.data(), donnees.size(), empreinte.data(), &taille, EVP_blake2b512(), nullptr) != 1)
        return std::nullopt;
    empreinte.resize(taille);
    return empreinte;
}

// ---- tar.gz ----

constexpr std::size_t BLOC_TAR = 512;
// A long name is collected in memory before it is used, so its declared size is bounded when its
// header is read.
constexpr std::size_t NOM_LONG_MAX = 4096;

// An empty text means a system call failed: the reason is then in erreur_systeme(), and deplier
// builds the message from it. Any other text is shown as it is.
struct ErreurArchive {
    std::string_view texte;
};

// A relative name without "..", its "." and empty components dropped; none when it is absolute
// or climbs out.
std::optional<fs::path> nom_dans_dossier(std::string_view nom) {
    // "./a//b" gives "a/b", and "a/../b" is refused even though it would stay inside. "./" gives
    // an empty path, not none: it stands for the folder itself, and the caller decides whether
    // that is acceptable.
    if (nom.empty() || nom.front() == '/') return std::nullopt;
    fs::path chemin;
    while (!nom.empty()) {
        const auto barre = nom.find('/');
        const std::string_view partie = nom.substr(0, barre);
        if (partie == "..") return std::nullopt;
        if (!partie.empty() && partie != ".") chemin /= std::string(partie);
        if (barre == std::string_view::npos) break;
        nom.remove_prefix(barre + 1);
    }
    return chemin;
}

// An octal field of a tar header (NUL- or space-ended); none for anything else, the base-256
// form of very large sizes included: no archive of ours needs it.
std::optional<std::uint64_t> champ_octal(const std::uint8_t* champ, std::size_t taille) {
    // "0000644" followed by a NUL gives 420, that is 6*64 + 4*8 + 4. Leading spaces are skipped.
    std::uint64_t valeur = 0;
    std::size_t i = 0;
    while (i < taille && champ[i] == ' ') ++i;
    bool chiffre = false;
    for (; i < taille && champ[i] >= '0' && champ[i] <= '7'; ++i) {
        // Tested before multiplying: up to UINT64_MAX >> 3, eight times the value plus a digit of
        // at most 7 still fits in 64 bits.
        if (valeur > (UINT64_MAX >> 3)) return std::nullopt;
        valeur = valeur * 8 + (champ[i] - '0');
        chiffre = true;
    }
    for (; i < taille; ++i)
        if (champ[i] != ' ' && champ[i] != '\0') return std::nullopt;
    // A blank field is refused instead of being read as zero, so a header without a size or a
    // checksum does not pass.
    if (!chiffre) return std::nullopt;
    return valeur;
}

std::string champ_texte(const std::uint8_t* champ, std::size_t taille) {
    // A name that fills its whole field has no NUL; the search then stops at the field's end and
    // every byte is kept.
    const auto* fin = std::find(champ, champ + taille, std::uint8_t{0});
    return std::string(champ, fin);
}

// Owns one file descriptor and closes it on destruction; -1 owns nothing. Copying is forbidden
// because two owners would close the same number twice, perhaps after it had been reused.
struct Descripteur {
    int fd = -1;
    Descripteur() = default;
    explicit Descripteur(int f) : fd(f) {}
    Descripteur(const Descripteur&) = delete;
    Descripteur& operator=(const Descripteur&) = delete;
    ~Descripteur() {
        if (fd >= 0) ::close(fd);
    }
};

std::string texte_systeme(int code) {
    return fmt::format("La mise à jour n'a pas pu être installée ({}) : rien n'est changé.",
                       std::generic_category().message(code));
}

bool ecrire_tout(int fd, const std::uint8_t* donnees, std::size_t taille) {
    // write may take only part of the data, so the loop advances by what was accepted. A signal's
    // interruption is retried; a return of zero counts as a failure, or the loop could spin
    // forever.
    while (taille > 0) {
        const ssize_t n = ::write(fd, donnees, taille);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        donnees += n;
        taille -= static_cast<std::size_t>(n);
    }
    return true;
}

bool synchroniser_dossier(const fs::path& dossier) {
    // Flushing the folder itself makes the names in it durable, including a rename just done
    // there; flushing the files inside would not cover that.
    Descripteur d(::open(dossier.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return d.fd >= 0 && ::fsync(d.fd) == 0;
}

// Reads the tar stream block by block as gzip hands it out, writing folders and files under
// `cible` (a fresh folder of ours). Every name is checked before anything is made for it.
class DepliageTar {
public:
    explicit DepliageTar(fs::path cible) : cible_(std::move(cible)) {}

    // Feeds decompressed bytes; an error ends the unpacking.
    std::optional<ErreurArchive> ajouter(const std::uint8_t* donnees, std::size_t taille) {
        // Bytes arrive in pieces unrelated to tar blocks, so the state lives in the members: past
        // the end marker, inside an entry's data, or gathering a header. A header cut between two
        // calls is completed by the next one.
        while (taille > 0) {
            if (fini_) {
                // After the end marker only zero padding may follow.
                if (std::any_of(donnees, donnees + taille, [](std::uint8_t o) { return o != 0; }))
                    return ErreurArchive{ARCHIVE_ILLISIBLE};
                return std::nullopt;
            }
            if (restant_ > 0) {
                // The minimum is taken in 64 bits before narrowing, so the entry's remaining size
                // is never truncated.
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(restant_, taille));
                if (auto e = donnees_entree(donnees, n)) return e;
                donnees += n;
                taille -= n;
                restant_ -= n;
                // Reached once the padding has been consumed too, so the next byte starts a
                // header.
                if (restant_ == 0)
                    if (auto e = fin_entree()) return e;
                continue;
            }
            const std::size_t n = std::min(BLOC_TAR - en_tete_.size(), taille);
            en_tete_.insert(en_tete_.end(), donnees, donnees + n);
            donnees += n;
            taille -= n;
            if (en_tete_.size() == BLOC_TAR) {
                // lire_en_tete reads en_tete_ in place, so the buffer is emptied only after it
                // returns.
                auto e = lire_en_tete();
                en_tete_.clear();
                if (e) return e;
            }
        }
        return std::nullopt;
    }

    // The stream has ended: it must have ended on its end marker, with the program at its root.
    std::optional<ErreurArchive> terminer() {
        // A stream cut inside a header or an entry's data, or lacking the zero block, is refused
        // even if every file so far was complete.
        if (!fini_ || restant_ > 0 || !en_tete_.empty()) return ErreurArchive{ARCHIVE_ILLISIBLE};
        if (!programme_vu_) return ErreurArchive{ARCHIVE_SANS_PROGRAMME};
        // Everything unpacked is flushed before the folder is given its version's name: one flush
        // of the file system holding it, rather than one per file of a large archive.
        Descripteur dossier(::open(cible_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dossier.fd < 0 || ::syncfs(dossier.fd) != 0) return echec_systeme();
        return std::nullopt;
    }

    // Meaningful only after an error whose text is empty; zero until a system call has failed.
    int erreur_systeme() const { return errno_; }

private:
    // What to do with the current entry's data: write it to the open file, append it to a long
    // name, or drop it. Sauter is also the resting state between entries.
    enum class Genre { Fichier, NomLong, Sauter };

    std::optional<ErreurArchive> lire_en_tete() {
        const std::uint8_t* b = en_tete_.data();
        // This test must come before the checksum: an all-zero block has a blank checksum field
        // and would be refused as damaged. One such block ends the archive, and a second falls
        // under the zero-padding rule in ajouter.
        if (std::all_of(b, b + BLOC_TAR, [](std::uint8_t o) { return o == 0; })) {
            fini_ = true;
            return std::nullopt;
        }
        // The checksum counts its own field as spaces.
        auto somme_lue = champ_octal(b + 148, 8);
        std::uint64_t somme = 0;
        for (std::size_t i = 0; i < BLOC_TAR; ++i) somme += (i >= 148 && i < 156) ? ' ' : b[i];
        if (!somme_lue || *somme_lue != somme) return ErreurArchive{ARCHIVE_ILLISIBLE};
        auto taille = champ_octal(b + 124, 12);
        auto mode = champ_octal(b + 100, 8);
        if (!taille || !mode) return ErreurArchive{ARCHIVE_ILLISIBLE};
        // Every header counts, folders and long-name records included, so a file with a long name
        // uses two of the allowed entries.
        if (++entrees_ > ENTREES_MAX) return ErreurArchive{ARCHIVE_TROP_GRANDE};

        std::string nom;
        // A name from a preceding 'L' record replaces this header's own name and serves one header
        // only; it is cleared here so that it cannot reach the next.
        if (nom_long_) {
            nom = std::move(*nom_long_);
            nom_long_.reset();
        } else {
            nom = champ_texte(b, 100);
            const bool ustar = std::memcmp(b + 257, "ustar", 5) == 0;
            const std::string prefixe = ustar ? champ_texte(b + 345, 155) : std::string();
            // A prefix "a/b" and a name "c" give "a/b/c". The joined name is what gets checked
            // below, so a ".." in either half is seen.
            if (!prefixe.empty()) nom = prefixe + "/" + nom;
        }

        const char type = static_cast<char>(b[156]);
        // The data of this record is the name of the entry that follows. It returns before any
        // path check; the collected name is checked when the next header takes it.
        if (type == 'L') {
            if (*taille == 0 || *taille > NOM_LONG_MAX) return ErreurArchive{ARCHIVE_ILLISIBLE};
            genre_ = Genre::NomLong;
            nom_en_cours_.clear();
            return debut_entree(*taille);
        }
        auto chemin = nom_dans_dossier(nom);
        if (!chemin) return ErreurArchive{ARCHIVE_HORS_DOSSIER};
        // Links, devices and anything else the program does not ship are refused: a link could
        // point anywhere, and a later entry written through it would land outside the folder.
        if (type == '5') {
            if (*taille != 0) return ErreurArchive{ARCHIVE_ILLISIBLE};
            // The archive's root, written "./", comes out as an empty path: its folder already
            // exists.
            if (!chemin->empty())
                if (auto e = creer_dossiers(*chemin)) return e;
            return std::nullopt;
        }
        if (type == '1' || type == '2') return ErreurArchive{ARCHIVE_HORS_DOSSIER};
        if (type != '0' && type != '\0') return ErreurArchive{ARCHIVE_ILLISIBLE};
        if (chemin->empty()) return ErreurArchive{ARCHIVE_ILLISIBLE};
        // Declared sizes are added up and checked before the file is created, so an entry over the
        // limit writes nothing.
        total_ += *taille;
        if (total_ > TAILLE_DEPLIEE_MAX) return ErreurArchive{ARCHIVE_TROP_GRANDE};
        // Parent folders are made on demand, so the archive need not list a folder before the
        // files in it.
        if (chemin->has_parent_path())
            if (auto e = creer_dossiers(chemin->parent_path())) return e;
        const fs::path complet = cible_ / *chemin;
        // Executable entries stay executable for their owner and readable by all; nothing else
        // from the archive's modes is kept (no set-uid, no world-writable file).
        const mode_t droits = (*mode & 0100) ? 0755 : 0644;
        // O_EXCL makes a second entry of the same name fail with EEXIST, so an archive cannot
        // overwrite a file it has already unpacked.
        fichier_ = std::make_unique<Descripteur>(
            ::open(complet.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, droits));
        if (fichier_->fd < 0) return echec_systeme();
        // The mode given to open is reduced by the process's umask: under 077, 0755 would become
        // 0700. Setting it again on the descriptor gives the intended rights whatever the umask.
        if (::fchmod(fichier_->fd, droits) != 0) return echec_systeme();
        // Only a file at the root matches, not one of the same name in a subfolder. Without the
        // owner's execute bit the flag stays false, and terminer refuses the archive.
        if (*chemin == fs::path(NOM_PROGRAMME)) programme_vu_ = (*mode & 0100) != 0;
        genre_ = Genre::Fichier;
        return debut_entree(*taille);
    }

    std::optional<ErreurArchive> debut_entree(std::uint64_t taille) {
        // The data is padded to whole blocks.
        restant_ = (taille + BLOC_TAR - 1) / BLOC_TAR * BLOC_TAR;
        // A file of 1000 bytes sets restant_ to 1024 and utile_ to 1000: the last 24 bytes are
        // read past but not written.
        utile_ = taille;
        // An empty file has no data block, so ajouter would never see its data end; it is closed
        // here.
        if (restant_ == 0) return fin_entree();
        return std::nullopt;
    }

    std::optional<ErreurArchive> donnees_entree(const std::uint8_t* donnees, std::size_t taille) {
        // Once utile_ reaches zero, what is left of the last block is padding and n is 0.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(utile_, taille));
        utile_ -= n;
        if (n == 0) return std::nullopt;
        if (genre_ == Genre::NomLong) {
            nom_en_cours_.append(reinterpret_cast<const char*>(donnees), n);
        } else if (genre_ == Genre::Fichier) {
            if (!ecrire_tout(fichier_->fd, donnees, n)) return echec_systeme();
        }
        return std::nullopt;
    }

    std::optional<ErreurArchive> fin_entree() {
        if (genre_ == Genre::NomLong) {
            // The stored name usually carries a closing NUL, which must not end up in the path;
            // without one, the whole text is taken.
            const auto fin = nom_en_cours_.find('\0');
            nom_long_ = nom_en_cours_.substr(0, fin);
        } else if (genre_ == Genre::Fichier) {
            // close can report a write error that write itself did not, so its result counts. The
            // descriptor is set to -1 first, so the destructor does not close it a second time
            // even when this close fails.
            if (::close(std::exchange(fichier_->fd, -1)) != 0) return echec_systeme();
            fichier_.reset();
        }
        genre_ = Genre::Sauter;
        return std::nullopt;
    }

    std::optional<ErreurArchive> creer_dossiers(const fs::path& relatif) {
        // "a/b/c" makes a, then a/b, then a/b/c, accepting the levels that are already folders.
        // lstat is used so that a link to a folder would not pass for one.
        fs::path chemin = cible_;
        for (const auto& partie : relatif) {
            chemin /= partie;
            if (::mkdir(chemin.c_str(), 0755) == 0) continue;
            // Only a folder this unpacking made may already be there: nothing else is, in a
            // fresh folder, since no link is ever made.
            struct stat etat {};
            if (errno != EEXIST || ::lstat(chemin.c_str(), &etat) != 0 || !S_ISDIR(etat.st_mode))
                return echec_systeme();
        }
        return std::nullopt;
    }

    std::optional<ErreurArchive> echec_systeme() {
        // errno is saved at once, before closing files or removing the folder can overwrite it.
        // EIO stands in when the failing call set none, as with a write that returned zero.
        errno_ = errno != 0 ? errno : EIO;
        return ErreurArchive{};
    }

    fs::path cible_;
    // The part of the current 512-byte header received so far; empty between headers and during an
    // entry's data.
    std::vector<std::uint8_t> en_tete_;
    std::unique_ptr<Descripteur> fichier_;
    Genre genre_ = Genre::Sauter;
    // The long name being collected, possibly over several calls; fin_entree moves it to nom_long_
    // once complete.
    std::string nom_en_cours_;
    std::optional<std::string> nom_long_;
    // Bytes of the current entry still to consume, padding included; utile_ counts only the real
    // data among them.
    std::uint64_t restant_ = 0;
    std::uint64_t utile_ = 0;
    // Sum of the declared sizes of the files, without headers, padding or long names.
    std::uint64_t total_ = 0;
    std::size_t entrees_ = 0;
    bool fini_ = false;
    bool programme_vu_ = false;
    int errno_ = 0;
};

// Gunzips `archive` into the tar reader; the archive's text or the system's.
Resultat<void> deplier(VueOctets archive, const fs::path& cible) {
    DepliageTar tar(cible);
    // Turns a tar error into the message to show; it refers to `tar` because the system's error
    // number is kept there.
    auto echec = [&tar](const ErreurArchive& e) -> Resultat<void> {
        if (e.texte.empty()) return erreur(texte_systeme(tar.erreur_systeme()));
        return erreur(std::string(e.texte));
    };
    z_stream flux{};
    // 16 + the largest window: a gzip wrapper, not a raw zlib stream.
    if (inflateInit2(&flux, 16 + MAX_WBITS) != Z_OK) return erreur(std::string(ARCHIVE_ILLISIBLE));
    // Frees zlib's state on each of the returns below.
    std::unique_ptr<z_stream, int (*)(z_stream*)> garde(&flux, inflateEnd);
    // The cast only satisfies zlib's non-const field: inflate reads its input and does not write
    // to it.
    flux.next_in = const_cast<Bytef*>(archive.data());
    flux.avail_in = static_cast<uInt>(archive.size());
    std::vector<std::uint8_t> tampon(64 * 1024);
    std::uint64_t sortis = 0;
    for (;;) {
        flux.next_out = tampon.data();
        flux.avail_out = static_cast<uInt>(tampon.size());
        const int code = inflate(&flux, Z_NO_FLUSH);
        // A truncated archive ends here too: with no input left and no progress possible, inflate
        // answers Z_BUF_ERROR, which is neither accepted code.
        if (code != Z_OK && code != Z_STREAM_END) return erreur(std::string(ARCHIVE_ILLISIBLE));
        const std::size_t produit = tampon.size() - flux.avail_out;
        // Zero padding after the tar's end is not bounded by the entries' sizes: the whole
        // output is.
        sortis += produit;
        // The 64 MiB on top of the files' limit leaves room for headers and block padding, which
        // total_ does not count.
        if (sortis > TAILLE_DEPLIEE_MAX + 64 * 1024 * 1024) return erreur(std::string(ARCHIVE_TROP_GRANDE));
        if (auto e = tar.ajouter(tampon.data(), produit)) return echec(*e);
        if (code == Z_STREAM_END) {
            // One gzip member, nothing after it.
            if (flux.avail_in != 0) return erreur(std::string(ARCHIVE_ILLISIBLE));
            break;
        }
        if (produit == 0 && flux.avail_in == 0) return erreur(std::string(ARCHIVE_ILLISIBLE));
    }
    // By now inflate has compared the gzip trailer's checksum and length with the output. Files
    // were written before that was known, so on any failure the caller must discard the whole
    // folder.
    if (auto e = tar.terminer()) return echec(*e);
    return {};
}

std::string nom_aleatoire(std::string_view prefixe) {
    // Eight random bytes give sixteen hexadecimal digits, enough to keep a leftover of an
    // interrupted install from colliding with a new name.
    return std::string(prefixe) + commun::base64::encoder_hex(commun::crypto::octets_aleatoires(8));
}

// The manifest as published, with the client that read it (the archive comes over it too).
struct Publication {
    std::shared_ptr<commun::http::Client> client;
    OffreMaj offre;
    bool plus_recente = false;  // than the running version
};

Resultat<Publication> lire_publication(const ReglagesMaj& reglages, std::string_view version_locale) {
    commun::http::ConfigurationClient configuration;
    // Short limits suited to a small manifest; the archive's request goes through the same client
    // but sets its own time and size limits.
    configuration.delai_total = std::chrono::seconds(8);
    configuration.agent_utilisateur = "Quorlin-Ruziz/" + std::string(version_locale);
    configuration.fichier_ac = reglages.fichier_ac;
    configuration.https_seulement = true;
    configuration.taille_max_reponse = TAILLE_MANIFESTE_MAX;
    auto client = commun::http::Client::creer(std::move(configuration));
    if (!client) return erreur(std::move(client).erreur());
    commun::http::Requete requete;
    requete.url = reglages.manifeste;
    auto reponse = (*client)->executer(std::move(requete));
    if (!reponse) return erreur(reponse.erreur().message);
    if (reponse->statut != 200) return erreur(fmt::format("Le serveur a répondu {}.", reponse->statut));
    auto offre = lire_manifeste(reponse->texte());
    if (!offre) return erreur(std::move(offre).erreur());
    const auto locale = lire_version(version_locale);
    // The offered version can be dereferenced because lire_manifeste has already refused one that
    // does not parse. An unreadable local version makes this false, so nothing is offered.
    const bool plus_recente = locale && *lire_version(offre->version) > *locale;
    return Publication{std::move(client).valeur(), std::move(offre).valeur(), plus_recente};
}

}  // namespace

std::string texte_version_pas_plus_recente(std::string_view proposee, std::string_view installee) {
    return fmt::format("La version proposée ({}) n'est pas plus récente que la version installée ({}) : rien "
                       "n'est changé.",
                       proposee, installee);
}

std::optional<Version> lire_version(std::string_view texte) {
    Version v;
    std::uint32_t* parties[] = {&v.majeure, &v.mineure, &v.correctif};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto fin = i < 2 ? texte.find('.') : texte.size();
        if (fin == std::string_view::npos) return std::nullopt;
        const std::string_view nombre = texte.substr(0, fin);
        // Six digits stop at 999999, well within 32 bits. Refusing leading zeros leaves each
        // version a single spelling, and so a single folder.
        if (nombre.empty() || nombre.size() > 6 || (nombre.size() > 1 && nombre.front() == '0')) return std::nullopt;
        for (char c : nombre) {
            if (c < '0' || c > '9') return std::nullopt;
            *parties[i] = *parties[i] * 10 + static_cast<std::uint32_t>(c - '0');
        }
        texte.remove_prefix(i < 2 ? fin + 1 : fin);
    }
    return v;
}

Resultat<OffreMaj> lire_manifeste(std::string_view texte) {
    auto manifeste = commun::json::lire<ManifesteMaj>(texte);
    if (!manifeste || !lire_version(manifeste->version) || !manifeste->platforms.is_object())
        return erreur(std::string(MANIFESTE_ILLISIBLE));
    auto trouve = manifeste->platforms.find(std::string(PLATEFORME));
    // A manifest without an entry for this system is valid and gets its own message, distinct from
    // an unreadable one.
    if (trouve == manifeste->platforms.end()) return erreur(std::string(RIEN_POUR_CE_SYSTEME));
    auto entree = commun::json::lire_valeur<EntreePlateformeMaj>(*trouve);
    // Any address that is not HTTPS is refused here, before a request is made for it.
    if (!entree || !entree->url.starts_with("https://")) return erreur(std::string(MANIFESTE_ILLISIBLE));
    return OffreMaj{std::move(manifeste->version), manifeste->notes.value_or(""), manifeste->pub_date.value_or(""),
                    std::move(entree->url), std::move(entree->signature)};
}

Resultat<CleMinisign> lire_cle_publique(std::string_view base64_fichier) {
    auto texte = texte_base64(base64_fichier);
    if (!texte) return erreur(std::string(CLE_ILLISIBLE));
    const auto lignes = lignes_minisign(*texte);
    if (lignes.size() != 2 || !lignes[0].starts_with(COMMENTAIRE_LIBRE)) return erreur(std::string(CLE_ILLISIBLE));
    auto cle = commun::base64::decoder_base64(lignes[1]);
    // 42 bytes: a 2-byte algorithm tag, an 8-byte key identifier and the 32-byte Ed25519 key.
    if (!cle || cle->size() != 42 || !std::equal(ALGO_ED, ALGO_ED + 2, cle->begin()))
        return erreur(std::string(CLE_ILLISIBLE));
    CleMinisign lue;
    std::copy_n(cle->begin() + 2, 8, lue.id.begin());
    std::copy_n(cle->begin() + 10, 32, lue.publique.begin());
    return lue;
}

Resultat<std::string> verifier_signature(const CleMinisign& cle, std::string_view base64_signature, VueOctets archive) {
    auto texte = texte_base64(base64_signature);
    if (!texte) return erreur(std::string(SIGNATURE_ILLISIBLE));
    const auto lignes = lignes_minisign(*texte);
    if (lignes.size() != 4 || !lignes[0].starts_with(COMMENTAIRE_LIBRE) || !lignes[2].starts_with(COMMENTAIRE_SIGNE))
        return erreur(std::string(SIGNATURE_ILLISIBLE));
    auto signature = commun::base64::decoder_base64(lignes[1]);
    auto globale = commun::base64::decoder_base64(lignes[3]);
    // The first signature is 74 bytes: tag, key identifier, then 64 bytes of Ed25519. The second,
    // over the comment, is the bare 64 bytes.
    if (!signature || signature->size() != 74 || !globale || globale->size() != 64)
        return erreur(std::string(SIGNATURE_ILLISIBLE));
    const bool prehache = std::equal(ALGO_ED_PREHACHE, ALGO_ED_PREHACHE + 2, signature->begin());
    if (!prehache && !std::equal(ALGO_ED, ALGO_ED + 2, signature->begin()))
        return erreur(std::string(SIGNATURE_ILLISIBLE));
    // Comparing identifiers first lets a signature by another key be reported as such instead of
    // as an altered archive. The identifier proves nothing; the Ed25519 checks below do.
    if (!std::equal(cle.id.begin(), cle.id.end(), signature->begin() + 2)) return erreur(std::string(AUTRE_CLE));

    const VueOctets sig(signature->data() + 10, 64);
    if (prehache) {
        auto empreinte = blake2b_512(archive);
        if (!empreinte || !commun::crypto::verifier_ed25519(cle.publique, *empreinte, sig))
            return erreur(std::string(ARCHIVE_ALTEREE));
    } else if (!commun::crypto::verifier_ed25519(cle.publique, archive, sig)) {
        return erreur(std::string(ARCHIVE_ALTEREE));
    }
    // The trusted comment is bound to the signature: a changed comment is a changed signature.
    commun::crypto::Octets message(sig.begin(), sig.end());
    // The signed text starts after the "trusted comment: " prefix; including the prefix would make
    // every valid signature fail.
    const std::string_view commentaire = lignes[2].substr(COMMENTAIRE_SIGNE.size());
    message.insert(message.end(), commentaire.begin(), commentaire.end());
    if (!commun::crypto::verifier_ed25519(cle.publique, message, *globale)) return erreur(std::string(ARCHIVE_ALTEREE));
    // Returned only after both signatures have passed, so version_signee works on text the key's
    // holder signed.
    return std::string(commentaire);
}

std::optional<std::string> version_signee(std::string_view commentaire) {
    constexpr std::string_view CHAMP_VERSION = "version:";
    std::optional<std::string> version;
    // Fields are separated by tabs: "timestamp:1\tversion:1.4.2\tfile:a" gives "1.4.2". A comment
    // without a version field gives none, as does one whose version does not parse.
    for (;;) {
        const auto fin = commentaire.find('\t');
        const std::string_view champ = commentaire.substr(0, fin);
        if (champ.starts_with(CHAMP_VERSION)) {
            if (version) return std::nullopt;  // two versions: which one was meant is not said
            version = std::string(champ.substr(CHAMP_VERSION.size()));
            if (!lire_version(*version)) return std::nullopt;
        }
        if (fin == std::string_view::npos) break;
        commentaire.remove_prefix(fin + 1);
    }
    return version;
}

std::optional<fs::path> dossier_installation_par_defaut() {
    auto personnel = telechargements::dossier_personnel();
    if (!personnel) return std::nullopt;
    return *personnel / ".local" / "lib" / "quorlin-ruziz";
}

fs::path dossier_version(const fs::path& installation, std::string_view version) {
    // The version must already have passed lire_version: it is joined as a path, and an absolute
    // one would replace the installation folder altogether.
    return installation / "versions" / std::string(version);
}

fs::path lien_courant(const fs::path& installation) { return installation / "courante"; }

fs::path programme_courant_installe(const fs::path& installation) {
    // The path goes through the link, so it names the new program as soon as the link has moved.
    return lien_courant(installation) / std::string(NOM_PROGRAMME);
}

Resultat<void> installer_archive(const fs::path& installation, std::string_view version, VueOctets archive) {
    // Checked before the text becomes part of a path and of the link's target.
    if (!lire_version(version)) return erreur(std::string(MANIFESTE_ILLISIBLE));
    const fs::path versions = installation / "versions";
    std::error_code ec;
    fs::create_directories(versions, ec);
    if (ec) return erreur(texte_systeme(ec.value()));

    // Unpacked beside its final place, under a name no start runs.
    const fs::path arrivee = versions / nom_aleatoire(".arrivee-");
    // mkdir fails if the name exists, which guarantees the fresh folder that DepliageTar relies
    // on.
    if (::mkdir(arrivee.c_str(), 0755) != 0) return erreur(texte_systeme(errno));
    auto defaire = [&arrivee] {
        // A failed removal is ignored so that the error that led here is the one reported.
        std::error_code ignore;
        fs::remove_all(arrivee, ignore);
    };
    if (auto depliee = deplier(archive, arrivee); !depliee) {
        defaire();
        return depliee;
    }

    // The version's folder, swapped in whole: one left by an earlier install that never started
    // is replaced, never merged into.
    const fs::path cible = dossier_version(installation, version);
    // A plain rename is enough when the version's folder is absent or empty. If it holds files,
    // the two folders are exchanged in one step, so the name always points to a complete folder,
    // and `arrivee` then holds the old one.
    if (::rename(arrivee.c_str(), cible.c_str()) != 0) {
        const int code = errno;
        if ((code != EEXIST && code != ENOTEMPTY) ||
            ::renameat2(AT_FDCWD, arrivee.c_str(), AT_FDCWD, cible.c_str(), RENAME_EXCHANGE) != 0) {
            defaire();
            return erreur(texte_systeme(code));
        }
        defaire();  // now the former folder
    }
    // The new folder's name must be on disk before the link moves, or a power cut could leave the
    // link pointing to a folder that was never recorded.
    if (!synchroniser_dossier(versions)) return erreur(texte_systeme(errno));

    // The current link changes in one rename: a start sees the old version or the new one.
    const fs::path provisoire = installation / nom_aleatoire(".courante-");
    // The target is relative to the installation folder, so the link still holds if that folder is
    // moved as a whole.
    const std::string vers = "versions/" + std::string(version);
    if (::symlink(vers.c_str(), provisoire.c_str()) != 0) return erreur(texte_systeme(errno));
    if (::rename(provisoire.c_str(), lien_courant(installation).c_str()) != 0) {
        const int code = errno;
        ::unlink(provisoire.c_str());
        return erreur(texte_systeme(code));
    }
    if (!synchroniser_dossier(installation)) return erreur(texte_systeme(errno));
    return {};
}

bool lance_depuis_la_courante(const fs::path& installation, const fs::path& programme) {
    std::error_code ec;
    // Links are resolved on both sides before comparing: with the link on versions/1.4.2, a
    // program directly in that folder matches. A missing or dangling link answers false, as does a
    // path into an older version's folder once the link has moved.
    const fs::path courante = fs::canonical(lien_courant(installation), ec);
    if (ec) return false;
    const fs::path lance = fs::canonical(programme, ec);
    return !ec && lance.parent_path() == courante;
}

void retirer_anciennes_versions(const fs::path& installation, const fs::path& programme) {
    // Nothing is removed unless the given program belongs to the current version: a copy run from
    // elsewhere, or from a version already replaced, must not delete folders that may be in use.
    if (!lance_depuis_la_courante(installation, programme)) return;
    std::error_code ec;
    const fs::path courante = fs::canonical(lien_courant(installation), ec);
    if (ec) return;
    const fs::path versions = installation / "versions";
    for (auto it = fs::directory_iterator(versions, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code autre;
        // Compares the folders themselves, not their spelling. Everything else under versions
        // goes, including temporary folders left by an interrupted unpacking.
        if (fs::equivalent(it->path(), courante, autre)) continue;
        // An entry that cannot be removed is left for a later call and does not stop the loop.
        fs::remove_all(it->path(), autre);
    }
}

std::string relancer(const fs::path& programme) {
    const std::string chemin = programme.string();
    // The program restarts with its path as its only argument; those of the current process are
    // not passed on.
    char* const arguments[] = {const_cast<char*>(chemin.c_str()), nullptr};
    ::execv(chemin.c_str(), arguments);
    // Reached only when execv failed: on success the process has been replaced and nothing
    // returns. The answer is therefore always an error message.
    return std::generic_category().message(errno);
}

Resultat<std::optional<OffreMaj>> chercher(const ReglagesMaj& reglages, std::string_view version_locale) {
    auto publication = lire_publication(reglages, version_locale);
    if (!publication) return erreur(std::move(publication).erreur());
    // No newer version is a success holding an empty optional; an error means the manifest could
    // not be obtained or read.
    if (!publication->plus_recente) return std::optional<OffreMaj>();
    return std::optional<OffreMaj>(std::move(publication->offre));
}

Resultat<std::string> telecharger_et_installer(const ReglagesMaj& reglages, std::string_view version_locale) {
    // The key, the folder and the running program are checked before any request, so a setup that
    // cannot be updated downloads nothing.
    auto cle = lire_cle_publique(reglages.cle_publique);
    if (!cle) return erreur(std::move(cle).erreur());
    if (!reglages.dossier_installation) return erreur(std::string(SANS_DOSSIER_PERSONNEL));
    if (!reglages.programme || !lance_depuis_la_courante(*reglages.dossier_installation, *reglages.programme))
        return erreur(std::string(HORS_INSTALLATION));
    auto publication = lire_publication(reglages, version_locale);
    if (!publication) return erreur(std::move(publication).erreur());
    auto& offre = publication->offre;
    if (!publication->plus_recente) return erreur(texte_version_pas_plus_recente(offre.version, version_locale));

    commun::http::Requete requete;
    requete.url = offre.url;
    // Replaces the client's limit, which was set for the manifest and would be too small for an
    // archive.
    requete.taille_max_reponse = TAILLE_ARCHIVE_MAX;
    requete.delai_total = std::chrono::minutes(15);
    auto reponse = publication->client->executer(std::move(requete));
    if (!reponse) {
        if (reponse.erreur().genre == commun::http::ErreurHttp::Genre::TropVolumineuse)
            return erreur(std::string(ARCHIVE_TROP_GRANDE));
        return erreur(std::string(TELECHARGEMENT_INTERROMPU));
    }
    if (reponse->statut != 200) return erreur(fmt::format("Le serveur a répondu {}.", reponse->statut));

    // Covers the exact bytes received, and comes before installer_archive so that zlib and the tar
    // reader see only an archive whose signature holds.
    auto commentaire = verifier_signature(*cle, offre.signature, reponse->corps);
    if (!commentaire) return erreur(std::move(commentaire).erreur());
    // The manifest's number only chose to download: an older release, validly signed, may be
    // served under any number, so the signed one decides what is installed and whether it is newer.
    auto version = version_signee(*commentaire);
    if (!version) return erreur(std::string(VERSION_NON_SIGNEE));
    // With 1.4.0 installed, a manifest announcing 2.0.0 but serving an archive signed
    // "version:1.3.0" gets this far and is refused here. Equal versions are refused too.
    if (const auto locale = lire_version(version_locale); !locale || !(*lire_version(*version) > *locale))
        return erreur(texte_version_pas_plus_recente(*version, version_locale));
    if (auto installee = installer_archive(*reglages.dossier_installation, *version, reponse->corps); !installee)
        return erreur(std::move(installee).erreur());
    // The version answered is the signed one, which may differ from the manifest's. The running
    // process is still the old program until it is relaunched.
    return std::move(*version);
}

}  // namespace quorlin::plateforme::mise_a_jour
