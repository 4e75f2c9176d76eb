#pragma once
// The whole end-to-end state of one device: its ids and signature key, the account master key
// when this device holds it, its attestation, the directory of checked devices, the contacts' key
// book, the flags of its conversations and the MLS storage. Written as one JSON record that the
// messaging client keeps encrypted and reads back at start.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "chiffrement_perso/attestation.hpp"
#include "chiffrement_perso/enregistrements.hpp"
#include "chiffrement_perso/erreurs.hpp"
#include "mls/groupe.hpp"
#include "mls/paquet_cles.hpp"
#include "mls/stockage.hpp"

namespace quorlin::perso::client {

using attestation::CleMaitresse;
using enregistrements::AppareilPublic;
using enregistrements::CarnetCles;
using enregistrements::DemandeAppareil;
using enregistrements::EntreeCle;
using enregistrements::InfoGroupe;
using erreurs::ResultatPerso;
using mls::Octets;
using mls::Secret;
using mls::stockage::Entree;

// The group of the conversation that took the last application message, kept loaded for the
// next one: decoding a large group again for each message would cost more than the message. It is
// taken up again only while the storage holds exactly the journal that message left there
// (conversations::recevoir_message).
struct GroupeGarde {
    std::string conversation;
    const mls::stockage::Stockage* stockage = nullptr;
    std::optional<mls::groupe::Groupe> groupe;
    std::uint64_t revision = 0;  // the storage's once the group's last message was written
};

struct ClientPerso {
    std::string compteId;
    std::string appareilId;
    Secret graine_signature;  // clePrivee
    Octets cle_signature;     // its public key, the key of the device's MLS credential
    std::unique_ptr<mls::stockage::Stockage> stockage;
    std::optional<CleMaitresse> cleMaitre;
    std::optional<std::string> cleMaitrePublique;
    std::optional<std::string> attestation;
    std::map<std::string, AppareilPublic> annuaire;
    CarnetCles carnet;
    std::map<std::string, InfoGroupe> groupes;
    std::optional<std::string> secretLiaison;
    std::set<std::string> revoques;
    std::optional<GroupeGarde> groupe_garde;  // never saved
};

// A fresh signature key, written to a new MLS storage; nothing else. Ids that could make a
// credential identity or a signed text ambiguous: FormatInvalide "identifiant".
ResultatPerso<ClientPerso> creer_client(std::string_view compte_id, std::string_view appareil_id);
// The same and a 15-byte linking secret, kept in the client and returned in the request.
ResultatPerso<std::pair<ClientPerso, DemandeAppareil>> creer_client_a_relier(
    std::string_view compte_id, std::string_view appareil_id);
// The same and a fresh master key that attests the device.
ResultatPerso<ClientPerso> creer_client_premier_appareil(std::string_view compte_id,
                                                         std::string_view appareil_id);

// Compact JSON with its 13 keys in their fixed order; the storage as [key, value] pairs,
// ascending by key bytes.
std::string serialiser_client(const ClientPerso& client);
// Refusals: FormatInvalide "état" (syntax, missing key, wrong type, a record key twice, v
// outside 0–255), "base64", "clé", "clé maîtresse", "identifiant".
ResultatPerso<ClientPerso> restaurer_client(std::string_view texte);
// The `contacts` object of a key book already parsed, read with the same rules.
ResultatPerso<std::map<std::string, EntreeCle>> lire_cles_contacts_valeur(const nlohmann::json& valeur);

// A copy of every storage entry, ascending by key; and putting such a copy back, so that an MLS
// step that fails leaves the storage as it was.
std::vector<Entree> capturer_stockage_mls(const ClientPerso& client);
void reconstruire_stockage_mls(ClientPerso& client, std::vector<Entree> entrees);

// The MLS storage and the group records together, as a step that may be given up found them.
struct InstantaneClient {
    std::vector<Entree> stockage;
    std::map<std::string, InfoGroupe> groupes;
};
InstantaneClient capturer_client(const ClientPerso& client);
void remettre_client(ClientPerso& client, InstantaneClient instantane);

// Signs this device's attestation with the master key and keeps that key, replacing any other.
void attester_appareil(ClientPerso& client, CleMaitresse cle_maitresse);
// This device's public record, once it holds both an attestation and a master public key.
std::optional<AppareilPublic> appareil_public_local(const ClientPerso& client);
// The device's MLS identity: basic credential "compteId/appareilId" and its signature key.
mls::paquet_cles::Identite construire_identite_credential(const ClientPerso& client);
// The master key's signature over the cancellation text; no master key: AppareilNonAtteste.
ResultatPerso<std::string> signer_annulation_remplacement(const ClientPerso& client,
                                                          std::string_view cle_en_attente);

// The conversation's group, refused when unknown, left or blocked on this device.
ResultatPerso<mls::groupe::Groupe> charger_groupe(ClientPerso& client,
                                                  std::string_view conversation_id);
// 32 bytes every member computes alike from the group's current epoch and the context (the
// call id), with that epoch.
struct CleAppel {
    Secret cle;
    std::uint64_t epoque = 0;
};
ResultatPerso<CleAppel> deriver_cle_appel(ClientPerso& client, std::string_view conversation_id,
                                          mls::Vue contexte);

}  // namespace quorlin::perso::client
