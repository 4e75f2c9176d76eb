#pragma once
// Personal files on disk: the encrypted format QRPv1 and the atomic replacement of a stored file.
//
// QRPv1 blob: "QRPv1", a zero byte, a 12-byte random nonce, then the AES-256-GCM ciphertext
// (no additional data) followed by its 16-byte tag; 34 bytes more than the plaintext.

#include "coffre/coffre.hpp"
#include "commun/crypto.hpp"
#include "commun/fichier.hpp"
#include "commun/resultat.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::coffre::fichier_local {

using Octets = commun::crypto::Octets;

inline constexpr std::size_t TAILLE_CLE = 32;
inline constexpr std::size_t TAILLE_ENTETE = 6;  // "QRPv1" and a zero byte
inline constexpr std::size_t TAILLE_NONCE = 12;
inline constexpr std::size_t TAILLE_ETIQUETTE = 16;
inline constexpr std::size_t SURCOUT_QRP = TAILLE_ENTETE + TAILLE_NONCE + TAILLE_ETIQUETTE;

inline constexpr std::string_view TEXTE_ILLISIBLE = "fichier chiffré illisible";
inline constexpr std::string_view TEXTE_ALTERE = "fichier chiffré altéré ou clé différente";

// Seals `clair` under the 32-byte key with a fresh nonce. Does not fail; a key of another size
// is a programming fault (std::invalid_argument).
Octets chiffrer_local(commun::crypto::VueOctets cle, commun::crypto::VueOctets clair);

// Opens a QRPv1 blob: TEXTE_ILLISIBLE when it is shorter than 34 bytes or its header is not
// exactly "QRPv1\0", TEXTE_ALTERE when the tag does not verify (altered or truncated data, or
// another key).
commun::Resultat<Octets> dechiffrer_local(commun::crypto::VueOctets cle, commun::crypto::VueOctets blob);

// The local file key, read once per start from the vault entry cle-chiffrement-locale (32 bytes
// in standard base64, canonically padded), or drawn from the secure random source and written
// there when the entry is absent. Errors: "clé locale corrompue" (not base64), "clé locale de
// mauvaise taille" (not 32 bytes), or the vault's own text.
commun::Resultat<commun::crypto::OctetsSecrets> obtenir_cle_locale(coffre::Coffre& coffre);

// The temporary file a target is written through: the extension of its file name replaced by
// "tmp" (reglages.json gives reglages.tmp, a.b.c gives a.b.tmp), or ".tmp" appended when the
// name has none (baresip, .cache).
std::filesystem::path chemin_temporaire(const std::filesystem::path& cible);

// The platform's description of a failed file operation: the system's message, then its error
// number ("Permission denied (os error 13)").
std::string texte_systeme(int code);

// Creates `dossier` and its missing ancestors (0700); an existing folder is no error.
commun::Resultat<void> creer_dossiers(const std::filesystem::path& dossier);

// Replaces `cible` with `octets` so that a reader sees either the whole old content or the whole
// new one: missing folders are created (0700), the temporary file is created afresh (0600, never
// through whatever already has its name), written, flushed and renamed over the target, then the
// folder is flushed. Writers of one temporary file are serialised within the process. On failure
// the target keeps its previous content and the temporary file is removed; the error is the
// system's message and its error number.
commun::Resultat<void> ecrire_fichier_atomique(const std::filesystem::path& cible,
                                               std::span<const std::uint8_t> octets);
commun::Resultat<void> ecrire_fichier_atomique(const std::filesystem::path& cible, std::string_view octets);

// Stored files are read with the program's one bounded, non-blocking reader.
using commun::fichier::EtatLecture;
using commun::fichier::FichierLu;
using commun::fichier::lire_fichier_stocke;

// Moves a stored file whose content cannot be used out of the way, so that the next save starts
// afresh while the user's data can still be recovered: to the same name with the extension
// "illisible" (historique.qrp gives historique.illisible), or, when copies are already there, the
// first free one of historique-2.illisible, historique-3.illisible... An earlier copy is never
// replaced. False when nothing was moved.
bool mettre_de_cote(const std::filesystem::path& chemin);
// The same copy, with the file left in place (a second name for it), before a write replaces a
// document the program could not read; what cannot take a second name (a folder) is moved.
// False when no copy was made.
bool copier_de_cote(const std::filesystem::path& chemin);

// Removes every copy mettre_de_cote made of `chemin`: data the user asked to erase must not stay
// behind under another name. An error when one could not be removed.
inline constexpr std::string_view COPIE_NON_SUPPRIMEE = "Une copie mise de côté n'a pas pu être supprimée.";
commun::Resultat<void> effacer_copies_de_cote(const std::filesystem::path& chemin);

// For tests: when set, every write of a temporary file first asks it, with the target; an error
// number it answers fails that write as the disk would (after the temporary file was created).
using PanneEcriture = std::function<std::optional<int>(const std::filesystem::path& cible)>;
void simuler_panne_ecriture(PanneEcriture panne);

}  // namespace quorlin::coffre::fichier_local
