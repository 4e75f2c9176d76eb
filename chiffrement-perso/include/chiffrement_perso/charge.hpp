#pragma once
// The payload of an end-to-end message and what binds it to its content and its sender in a form
// that can be shown later outside the group: a salted SHA-256 commitment to the content (the
// engagement), carried in the MLS authenticated data, and the sending device's signature over a
// "franking" text naming the conversation, the message, the device, the time and the engagement.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chiffrement_perso/erreurs.hpp"
#include "mls/octets.hpp"

namespace quorlin::perso::charge {

using erreurs::ResultatPerso;
using mls::Octets;
using mls::Vue;

struct Charge {
    std::int64_t v = 1;
    std::string conversationId;
    std::string idClient;  // "e2e_" and 32 lower-case hexadecimal digits
    std::string compteId;
    std::string appareilId;
    std::int64_t horodatage = 0;  // milliseconds since 1970, UTC
    std::string genre;            // "texte", "piece", or any text from a peer
    std::string contenu;
    std::string nonce;      // base64url of the 32-byte salt of the engagement
    std::string signature;  // base64url of the Ed25519 signature of the franking text
    bool operator==(const Charge&) const = default;
};

// The checked payload as a receiver keeps it: everything verifier_preuve needs except the
// sender's key and the engagement.
struct Preuve {
    std::int64_t v = 1;
    std::string conversationId;
    std::string idClient;
    std::string appareilId;
    std::int64_t horodatage = 0;
    std::string genre;
    std::string contenu;
    std::string nonce;
    std::string signature;
    bool operator==(const Preuve&) const = default;
};

// Compact JSON, keys in the fixed order.
std::string ecrire_charge(const Charge& charge);
// The object form (keys in any order, unknown keys ignored, none twice) or the array of the ten
// values; any refusal: FormatInvalide "charge".
ResultatPerso<Charge> lire_charge(std::string_view texte);
Preuve preuve_de(const Charge& charge);

// SHA-256 of the parts one after the other.
Octets hacher_parties(const std::vector<Vue>& parties);
// base64url of SHA-256(label, 0x00, nonce bytes, genre, 0x00, contenu): 43 characters.
std::string calculer_engagement(Vue nonce, std::string_view genre, std::string_view contenu);
// Label, 0x00, idClient, 0x00, engagement.
Octets construire_aad_message(std::string_view id_client, std::string_view engagement);
// Label, then conversation id, idClient, device id, time in decimal and engagement, each after
// one 0x00. The account id is not in it: the MLS credential already names the account.
Octets construire_texte_franking(std::string_view conversation_id, std::string_view id_client,
                                 std::string_view appareil_id, std::int64_t horodatage,
                                 std::string_view engagement);

// Checks a kept proof against the engagement sent beside it and the sender's public key
// (base64url). Refusals: PreuveRefusee "version", "nonce", "contenu différent de celui envoyé",
// "signature"; the key's own decoding errors unchanged.
ResultatPerso<void> verifier_preuve(const Preuve& preuve, std::string_view engagement,
                                    std::string_view cle_publique);

// The sending side of one message, up to the MLS encryption: fresh idClient and nonce, the
// engagement, the franking signature with the device's seed, and the authenticated data the
// MLS message must carry. A text holding a 0x00 byte is a caller's fault (std::invalid_argument):
// no receiver would take it.
struct ChargePreparee {
    Charge charge;
    std::string engagement;
    Octets aad;
};
ChargePreparee preparer_charge(Vue graine_signature, std::string_view conversation_id,
                               std::string_view compte_id, std::string_view appareil_id,
                               std::int64_t horodatage, std::string_view genre,
                               std::string_view contenu);

}  // namespace quorlin::perso::charge
