#pragma once
// The encrypted backup of the personal space on the relay, locked by a recovery code only the
// user holds: the account master key, the contacts' key book and the local history, sealed
// under a key Argon2id draws from the code ("RUDADAV1" blob). A restore makes a new device of the
// same account from it.
//
// A restore never replaces a space already open here, takes only a backup of the account this
// device signed in with, and installs the restored space before it publishes anything of it, so
// the relay never learns of a device that no installation holds.

#include "chiffrement_perso/erreurs.hpp"
#include "commun/crypto.hpp"
#include "commun/json.hpp"
#include "commun/resultat.hpp"
#include "e2e/etat.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace quorlin::e2e::sauvegarde {

inline constexpr std::string_view MAGIE = "RUDADAV1";
// Associated data of the blob's AES-256-GCM.
inline constexpr std::string_view DONNEES_ASSOCIEES = "h6o-imavw-znybdhmwxm-x8";
inline constexpr std::uint32_t MEMOIRE_KIO = 65536;
inline constexpr std::uint32_t PASSES = 3;
inline constexpr std::size_t TAILLE_MIN = 60;

inline constexpr std::string_view RAISON_NOUVEAU_CODE = "Créer un nouveau code de secours";
inline constexpr std::string_view RAISON_SAUVEGARDER = "Sauvegarder vos messages avec le code de secours";
inline constexpr std::string_view AUTRE_COMPTE = "Cette sauvegarde appartient à un autre compte.";
inline constexpr std::string_view DEJA_OUVERT =
    "L'espace Personnel est déjà ouvert sur cet appareil : effacez-le d'abord pour restaurer une sauvegarde.";

// 24 symbols drawn uniformly, in six groups of four joined by "-".
std::string generer_code_secours();

// The blob of a plaintext: magic, costs, fresh salt and nonce, ciphertext and tag.
perso::erreurs::ResultatPerso<commun::crypto::Octets> sceller_sauvegarde(std::string_view clair, std::string_view code,
                                                                        std::uint32_t memoire_kio = MEMOIRE_KIO,
                                                                        std::uint32_t passes = PASSES);
// The plaintext of a blob, with the costs it names (within the reader's bounds).
perso::erreurs::ResultatPerso<commun::crypto::OctetsSecrets> ouvrir_sauvegarde(commun::crypto::VueOctets blob,
                                                                              std::string_view code);

// Writes the backup of the opened space under the code. The caller has confirmed the user's
// identity first.
commun::Resultat<void> e2e_sauvegarder(etat::EtatE2e& etat, std::string_view code);
// {"etat": "pret", "appareilId"}: the account restored here as a new device.
commun::Resultat<commun::json::Valeur> e2e_restaurer(etat::EtatE2e& etat, std::string_view code);

}  // namespace quorlin::e2e::sauvegarde
