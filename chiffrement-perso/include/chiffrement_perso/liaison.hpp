#pragma once
// Linking a new device to its account, and the key of the encrypted backup. Linking rests on a
// 15-byte secret the new device shows only in its QR code or its 24-symbol linking code: the
// proofs below are HMAC-SHA-256 keyed with it, so the relay, which never sees the secret, can
// neither forge a link request nor its confirmation.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chiffrement_perso/enregistrements.hpp"
#include "chiffrement_perso/erreurs.hpp"
#include "mls/octets.hpp"

namespace quorlin::perso::liaison {

using enregistrements::AppareilPublic;
using enregistrements::DemandeAppareil;
using erreurs::ResultatPerso;
using mls::Octets;
using mls::Secret;
using mls::Vue;

inline constexpr std::size_t TAILLE_SECRET_LIAISON = 15;
inline constexpr std::string_view ALPHABET_CODE = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t TAILLE_CODE = 24;

// base64url of HMAC-SHA-256 over the parts one after the other, keyed with the decoded secret.
// A secret that is not base64url: FormatInvalide "base64"; not 15 bytes: PreuveAjoutInvalide.
ResultatPerso<std::string> calculer_hmac_liaison(std::string_view secret,
                                                 const std::vector<Vue>& parties);

// The proof sent with a link request, keyed with the request's own secret.
ResultatPerso<std::string> calculer_preuve_liaison_cle(const DemandeAppareil& demande);
// The proof of the confirmation, over the new device's attested record.
ResultatPerso<std::string> calculer_preuve_liaison(std::string_view secret,
                                                   const AppareilPublic& appareil);
// The key that wraps the master seed sent to the device being linked.
ResultatPerso<Secret> deriver_cle_transport(std::string_view secret, std::string_view appareil_id);

// A typed code as its 24 symbols: white space and "-" dropped, a-z upper-cased, I and L read
// as 1, O as 0, U as V. None when anything else remains or the count is not 24.
std::optional<std::string> normaliser_code_crockford(std::string_view texte);

// The backup key: Argon2id (version 0x13) over the normalised code, no secret value, no
// associated data, 32 bytes. A code that does not normalise or refused parameters:
// CodeRecuperationIncorrect.
ResultatPerso<Secret> deriver_cle_code(std::string_view code, Vue sel, std::uint32_t memoire_kio,
                                       std::uint32_t passes, std::uint32_t parallelisme);

}  // namespace quorlin::perso::liaison
