#pragma once
// The public records the client keeps and exchanges: a device's attested record, the key book of
// contacts, the local flags of a conversation, and the link request of a device being added.

#include <map>
#include <string>
#include <vector>

namespace quorlin::perso::enregistrements {

// Every text is base64url where it holds bytes.
struct AppareilPublic {
    std::string compteId;
    std::string appareilId;
    std::string cleSignature;  // the device's Ed25519 public key (its MLS credential key)
    std::string cleMaitre;     // the account's master public key
    std::string attestation;   // the master key's signature over the attestation text
    bool operator==(const AppareilPublic&) const = default;
};

struct InfoGroupe {
    bool bloque = false;  // an unverified member was added
    bool retire = false;  // this device was removed
    bool operator==(const InfoGroupe&) const = default;
};

struct EntreeCle {
    std::string cleMaitre;
    bool verifie = false;
    bool alerteChangement = false;
    std::vector<std::string> anciennes;
    bool operator==(const EntreeCle&) const = default;
};

struct CarnetCles {
    std::map<std::string, EntreeCle> contacts;  // by account id
    bool operator==(const CarnetCles&) const = default;
};

// What a device waiting to be linked hands to the device that links it.
struct DemandeAppareil {
    std::string compteId;
    std::string appareilId;
    std::string cleSignature;
    std::string secret;  // the 15-byte linking secret, base64url
    bool operator==(const DemandeAppareil&) const = default;
};

}  // namespace quorlin::perso::enregistrements
