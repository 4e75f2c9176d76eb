#pragma once
// Building the one core of the process from what is on disk and in the vault: the data folder,
// the local file key, the settings, the encrypted local files, the stored accounts and records,
// and the HTTP clients. It starts no task, sends nothing over the network and does not touch the
// engine.

#include "coeur/coeur.hpp"
#include "commun/resultat.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::coeur::construction {

inline constexpr std::string_view FICHIER_REGLAGES = "reglages.json";
inline constexpr std::string_view FICHIER_HISTORIQUE = "historique.qrp";
inline constexpr std::string_view FICHIER_FILE = "file.qrp";
inline constexpr std::string_view FICHIER_TELEVERSEMENTS = "televersements.qrp";
inline constexpr std::string_view FICHIER_NOTES = "notes.qrp";
inline constexpr std::string_view FICHIER_NOMS = "noms.qrp";
inline constexpr std::string_view FICHIER_POSTE = "poste-standard.json";
inline constexpr std::string_view FICHIER_ANNUAIRE = "annuaire-standard.json";

// The most bytes each file read at start may hold, well above what its writers ever store; a
// longer one is set aside like a damaged one, unread.
inline constexpr std::size_t OCTETS_MAX_HISTORIQUE = 16u << 20;     // 2000 lines
inline constexpr std::size_t OCTETS_MAX_NOMS = 32u << 20;           // 5000 names with their links
inline constexpr std::size_t OCTETS_MAX_FILE = 64u << 20;           // 5000 events with their bodies
inline constexpr std::size_t OCTETS_MAX_TELEVERSEMENTS = 16u << 20;
inline constexpr std::size_t OCTETS_MAX_FICHE = 1u << 20;           // encryption blocks, station record
inline constexpr std::size_t OCTETS_MAX_ANNUAIRE = 16u << 20;       // 500 members, 200 contacts each

// Fails when the data folder cannot be created or the local key cannot be had from the vault
// ("clé locale corrompue", "clé locale de mauvaise taille", or the vault's text); also with
// "client HTTP" when an HTTP client cannot be built. Every other problem gives defaults. The
// office service in `demarrage` builds its HTTP clients; without one the stored pairing is not
// loaded and no general client is built.
commun::Resultat<std::shared_ptr<coeur::Coeur>> creer_coeur(coeur::Demarrage demarrage,
                                                           std::shared_ptr<coffre::coffre::Coffre> coffre,
                                                           std::shared_ptr<pont::PontInterface> pont);

// The start-up device list: the audio devices listed on a thread of their own, put in the core's
// three lists (empty when the listing fails), then published. A blocking body, started once by
// set-up after the core is built.
void lister_peripheriques_demarrage(std::shared_ptr<coeur::Coeur> coeur);

// The caller-names cache: an object with "entrees" (a map of number to entry), or the same as a
// one-element array.
std::optional<coeur::CacheNoms> lire_cache_noms(std::string_view texte);
// The office-service queue: an object with "elements" (other members ignored), or a one-element
// array.
std::optional<std::vector<coeur::ElementFile>> lire_file(std::string_view texte);

// The office-service identification key trimmed, when it is not empty, at most 512 bytes and
// printable ASCII without spaces.
std::optional<std::string> cle_api_valide(std::string_view texte);

}  // namespace quorlin::coeur::construction
