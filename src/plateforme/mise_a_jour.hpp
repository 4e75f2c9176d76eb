#pragma once
// Self-update: the published manifest names the newest version, its archive and the archive's
// minisign signature; the page checks it, has the archive downloaded and installed, then restarts
// the program into it.
//
// Nothing downloaded is trusted before its signature verifies with the program's own key: the
// archive is held in memory, checked, and only then unpacked. It is unpacked into a fresh folder
// of the installation, which is then given its version's name and made current by replacing one
// symbolic link, so a failure at any step leaves the running version and the current link as they
// were, and no running file is ever written over.
//
// The installation folder (~/.local/lib/quorlin-ruziz) holds:
//   versions/<version>/quorlin-ruziz …   one folder per installed version
//   courante -> versions/<version>       the version a start runs (~/.local/bin/quorlin-ruziz
//                                        points at courante/quorlin-ruziz)
// The version that was running stays until the new one has started: the new one removes the
// versions it does not run.

#include "commun/resultat.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorlin::plateforme::mise_a_jour {

using VueOctets = std::span<const std::uint8_t>;

// The platform entry the manifest's "platforms" names for this build.
inline constexpr std::string_view PLATEFORME = "linux-x86_64";
// The program's file at the root of every archive.
inline constexpr std::string_view NOM_PROGRAMME = "quorlin-ruziz";
// Bounds on what a manifest may make the program download and write.
inline constexpr std::size_t TAILLE_MANIFESTE_MAX = 64 * 1024;
inline constexpr std::size_t TAILLE_ARCHIVE_MAX = 256 * 1024 * 1024;
inline constexpr std::uint64_t TAILLE_DEPLIEE_MAX = 1024ull * 1024 * 1024;
inline constexpr std::size_t ENTREES_MAX = 10'000;

inline constexpr std::string_view ARCHIVE_ALTEREE =
    "La signature ne correspond pas à l'archive téléchargée : la mise à jour est refusée et rien n'est changé.";
inline constexpr std::string_view AUTRE_CLE =
    "La mise à jour est signée par une autre clé que celle de Quorlin Ruziz : elle est refusée et rien n'est changé.";
inline constexpr std::string_view VERSION_NON_SIGNEE =
    "La signature de la mise à jour ne dit pas quelle version elle installe : la mise à jour est refusée et rien "
    "n'est changé.";
inline constexpr std::string_view SIGNATURE_ILLISIBLE =
    "La signature de la mise à jour est illisible : la mise à jour est refusée et rien n'est changé.";
inline constexpr std::string_view CLE_ILLISIBLE =
    "La clé de vérification des mises à jour est illisible : aucune mise à jour ne peut être installée.";
inline constexpr std::string_view MANIFESTE_ILLISIBLE =
    "Le manifeste des mises à jour est illisible : rien n'est changé.";
inline constexpr std::string_view RIEN_POUR_CE_SYSTEME =
    "Le manifeste des mises à jour ne propose rien pour ce système : rien n'est changé.";
inline constexpr std::string_view TELECHARGEMENT_INTERROMPU =
    "Le téléchargement de la mise à jour s'est interrompu : rien n'est changé. Réessayez plus tard.";
inline constexpr std::string_view ARCHIVE_ILLISIBLE =
    "L'archive de la mise à jour est illisible : rien n'est changé.";
inline constexpr std::string_view ARCHIVE_HORS_DOSSIER =
    "L'archive de la mise à jour veut écrire hors de son dossier ou y poser un lien : elle est refusée et rien n'est changé.";
inline constexpr std::string_view ARCHIVE_TROP_GRANDE =
    "L'archive de la mise à jour est trop volumineuse : rien n'est changé.";
inline constexpr std::string_view ARCHIVE_SANS_PROGRAMME =
    "L'archive de la mise à jour ne contient pas le programme : rien n'est changé.";
inline constexpr std::string_view HORS_INSTALLATION =
    "Cette copie de Quorlin Ruziz ne tourne pas depuis son dossier d'installation (~/.local/lib/quorlin-ruziz) : "
    "elle ne peut pas se mettre à jour elle-même. Mettez-la à jour comme elle a été installée.";
inline constexpr std::string_view SANS_DOSSIER_PERSONNEL =
    "Le dossier personnel est introuvable : la mise à jour ne peut pas être installée.";

// "La version proposée (…) n'est pas plus récente que la version installée (…) : rien n'est changé."
std::string texte_version_pas_plus_recente(std::string_view proposee, std::string_view installee);

// ---- Versions ----

struct Version {
    std::uint32_t majeure = 0, mineure = 0, correctif = 0;
    auto operator<=>(const Version&) const = default;
};
// Exactly three decimal numbers joined by "." ("0.2.13"), each without a leading zero and below
// a million; anything else is none. Such a text is also safe as a folder name.
std::optional<Version> lire_version(std::string_view texte);

// ---- Manifest ----

// What the manifest offers for this platform.
struct OffreMaj {
    std::string version;
    std::string notes;      // empty when none
    std::string date;       // "pub_date", empty when none
    std::string url;        // the archive, https
    std::string signature;  // the archive's minisign signature file, in standard base64
};

// Reads the manifest:
//   {"version": "0.2.13", "notes"?: text, "pub_date"?: text,
//    "platforms": {"linux-x86_64": {"signature": text, "url": "https://…"}, …}}
// MANIFESTE_ILLISIBLE for anything else (the version's text strict, the address https);
// RIEN_POUR_CE_SYSTEME when this platform has no entry.
commun::Resultat<OffreMaj> lire_manifeste(std::string_view texte);

// ---- Signatures ----

// A minisign public key: its 8-byte key id and its Ed25519 key.
struct CleMinisign {
    std::array<std::uint8_t, 8> id{};
    std::array<std::uint8_t, 32> publique{};
};

// The key from the standard base64 of a whole minisign public key file (comment line and key
// line), as the program's settings hold it; CLE_ILLISIBLE otherwise.
commun::Resultat<CleMinisign> lire_cle_publique(std::string_view base64_fichier);

// Checks `archive` against the standard base64 of a whole minisign signature file: the key id
// must be `cle`'s (AUTRE_CLE), the signature must verify over the archive, or over its BLAKE2b-512
// digest for the prehashed form (ARCHIVE_ALTEREE), and the global signature over the signature
// and its trusted comment must verify too (ARCHIVE_ALTEREE). SIGNATURE_ILLISIBLE for a file of
// another shape. The answer is the trusted comment, as signed.
commun::Resultat<std::string> verifier_signature(const CleMinisign& cle, std::string_view base64_signature,
                                                 VueOctets archive);

// The version a release's trusted comment states: minisign's tab-separated "name:value" fields
// ("timestamp:…\tfile:…") hold exactly one "version:" field, a version `lire_version` reads.
// The manifest is not signed; this is what says which version an archive is.
std::optional<std::string> version_signee(std::string_view commentaire);

// ---- Installation ----

// ~/.local/lib/quorlin-ruziz, or none without a home folder.
std::optional<std::filesystem::path> dossier_installation_par_defaut();

// The version's folder and the current link inside the installation folder.
std::filesystem::path dossier_version(const std::filesystem::path& installation, std::string_view version);
std::filesystem::path lien_courant(const std::filesystem::path& installation);
// The program a start of the current version runs.
std::filesystem::path programme_courant_installe(const std::filesystem::path& installation);

// Unpacks the gzip-compressed tar `archive` (already verified) as version `version` of the
// installation, and makes it current. Only folders and regular files are accepted, each under a
// relative name without "..", the whole at most TAILLE_DEPLIEE_MAX bytes and ENTREES_MAX entries,
// with the program at its root; on any failure the installation is left as it was.
commun::Resultat<void> installer_archive(const std::filesystem::path& installation, std::string_view version,
                                         VueOctets archive);

// Whether `programme` is the current version's program of the installation (reached through the
// current link or not).
bool lance_depuis_la_courante(const std::filesystem::path& installation, const std::filesystem::path& programme);

// Removes the versions (and any unfinished unpacking) other than the one `programme` runs from,
// once `programme` is the current version's: the previous version is kept until the new one has
// started. Does nothing when the program runs from anywhere else.
void retirer_anciennes_versions(const std::filesystem::path& installation, const std::filesystem::path& programme);

// Replaces the process with `programme`, started without arguments. Descriptors opened
// close-on-exec (the single-instance lock among them) are released, so the new program starts
// as a first start does. Answers only when that fails: the system's text.
std::string relancer(const std::filesystem::path& programme);

// ---- The whole exchange ----

struct ReglagesMaj {
    std::string manifeste;     // the manifest's https address
    std::string cle_publique;  // the verifying key (a minisign public key file in base64)
    std::optional<std::filesystem::path> dossier_installation;
    // The running program: only a copy started from the installation's current version updates
    // itself; another (a system package, a build tree) would install what it never runs.
    std::optional<std::filesystem::path> programme;
    std::optional<std::string> fichier_ac;  // authorities to trust instead of the system's (tests)
};

// The manifest's offer when it names a version newer than `version_locale`; none otherwise.
// The HTTP client's error texts, or the manifest's.
commun::Resultat<std::optional<OffreMaj>> chercher(const ReglagesMaj& reglages, std::string_view version_locale);

// Refuses (HORS_INSTALLATION) when the running program is not the installation's current one.
// Reads the manifest again, refuses a version that is not newer than `version_locale`, downloads
// the archive, verifies it and installs it as the version its signature states, which must be
// newer than `version_locale` too (VERSION_NON_SIGNEE when it states none): the version
// installed. Nothing is written before the archive has verified.
commun::Resultat<std::string> telecharger_et_installer(const ReglagesMaj& reglages,
                                                       std::string_view version_locale);

}  // namespace quorlin::plateforme::mise_a_jour
