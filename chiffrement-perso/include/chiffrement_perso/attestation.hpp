#pragma once
// The account master key and what it signs: the attestation that binds a device's ids to its
// signature key, and the cancellation of a pending replacement of the master key. Also the
// decoders of keys and signatures that arrive from outside, and the key book's verified mark.

#include <string>
#include <string_view>

#include "chiffrement_perso/enregistrements.hpp"
#include "chiffrement_perso/erreurs.hpp"
#include "mls/octets.hpp"

namespace quorlin::perso::attestation {

using enregistrements::AppareilPublic;
using enregistrements::CarnetCles;
using erreurs::ResultatPerso;
using mls::Octets;
using mls::Secret;
using mls::Vue;

// An Ed25519 key pair kept as its 32-byte seed.
struct CleMaitresse {
    Secret graine;
    Octets publique;
};

CleMaitresse generer_cle_maitresse();
// Any other length than 32 bytes: FormatInvalide "clé maîtresse".
ResultatPerso<CleMaitresse> charger_cle_maitresse(Vue graine);

// An account id holds no "/" and neither id holds a control character (NUL included) or
// ill-formed UTF-8: the credential identity "compteId/appareilId" and the NUL-joined signed
// texts must never read two ways. Refusal: FormatInvalide "identifiant".
ResultatPerso<void> valider_identifiants(std::string_view compte_id, std::string_view appareil_id);

// Well-formed UTF-8 without control characters (NUL included).
bool identifiant_valide(std::string_view id);

// Label, 0x00, account id, 0x00, device id, 0x00, the device key in base64url.
Octets texte_attestation(std::string_view compte_id, std::string_view appareil_id, Vue cle);
// base64url of the master key's signature over the attestation text; refuses invalid ids.
ResultatPerso<std::string> signer_attestation(const CleMaitresse& cle_maitresse,
                                              std::string_view compte_id,
                                              std::string_view appareil_id, Vue cle);
// Checks that the record's attestation was made by the master key it names (not that this key
// is the account's: the callers compare it with what they expect). Both keys must be usable
// points (FormatInvalide "clé publique").
ResultatPerso<void> verifier_attestation(const AppareilPublic& appareil);

// A public key from outside: base64url, 32 bytes, a canonical point of the curve that is not of
// small order; otherwise FormatInvalide "clé publique" (or "base64").
ResultatPerso<Octets> decoder_cle_verification(std::string_view texte);
// base64url of exactly 64 bytes; another length: SignatureInvalide.
ResultatPerso<Octets> decoder_signature(std::string_view texte);

// Label, 0x00, account id, 0x00, the pending key text as received.
Octets texte_annulation(std::string_view compte_id, std::string_view cle_en_attente);
std::string signer_annulation(const CleMaitresse& cle_maitresse, std::string_view compte_id,
                              std::string_view cle_en_attente);

// Marks the contact's key verified when the book holds exactly this key for the account.
bool marquer_cle_verifiee(CarnetCles& carnet, std::string_view compte_id, std::string_view cle);

}  // namespace quorlin::perso::attestation
