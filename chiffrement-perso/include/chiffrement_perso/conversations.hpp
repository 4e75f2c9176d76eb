#pragma once
// Who may be in a conversation, and receiving its messages. A member is trusted when its
// credential names a device of the local directory, carries that device's signature key, and
// belongs to this account or to a contact whose master key the key book holds. A received
// message is processed against a copy of what it may change in the MLS storage (its group's
// journal for an application message of the current epoch, the whole storage otherwise), put
// back on any refusal, so the same message can be tried again once the cause is gone.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "chiffrement_perso/charge.hpp"
#include "chiffrement_perso/client.hpp"

namespace quorlin::perso::conversations {

using client::ClientPerso;
using erreurs::ResultatPerso;
using mls::Octets;
using mls::Vue;

struct IdentiteMembre {
    std::string compteId;
    std::string appareilId;
    bool operator==(const IdentiteMembre&) const = default;
};

// The identity of a basic credential "compteId/appareilId", split at the first "/"; none when
// there is no "/", when the bytes are not well-formed UTF-8, or without a basic credential (empty
// bytes).
std::optional<IdentiteMembre> lire_identite_membre(Vue identite);

// The member's ids when this client trusts it. `strict` when this device is about to add the
// member itself; lenient when it accepts group state made by others, which may still hold a
// revoked device, an own device under another master key, or a contact's device attested by one
// of the contact's former keys (they fail in strict mode only).
ResultatPerso<IdentiteMembre> verifier_membre_groupe(const ClientPerso& client, Vue identite,
                                                     Vue cle_signature, bool strict);

// Conversations neither blocked nor left, ascending.
std::vector<std::string> lister_conversations_actives(const ClientPerso& client);
// A commit this device made stays pending until the relay takes it (merge) or refuses it (clear).
ResultatPerso<void> effacer_commit_en_attente(ClientPerso& client, std::string_view conversation_id);
// No pending commit: AucunChangementEnAttente.
ResultatPerso<void> fusionner_commit_en_attente(ClientPerso& client, std::string_view conversation_id);
ResultatPerso<std::uint64_t> lire_epoque_groupe(ClientPerso& client, std::string_view conversation_id);
// The directory's devices of an account, in directory order.
std::vector<std::string> lister_appareils_compte(const ClientPerso& client, std::string_view compte_id);
// The members whose credential reads, in leaf order.
std::vector<IdentiteMembre> identites_membres(const mls::groupe::Groupe& groupe);
// The directory's devices of the requested accounts that are not members yet, not revoked, and
// whose master key is this account's or the contact's current one without a pending alert.
std::vector<std::string> appareils_a_ajouter(const ClientPerso& client,
                                             const std::vector<std::string>& comptes,
                                             const std::set<std::string>& membres);

// Joins the conversation a Welcome (base64url) invites this device into, once every member passes
// the check and every announced device is among them; answers the conversation id. On any
// refusal the client is left exactly as before. `admis` names members ("compteId/appareilId")
// let in although the directory does not hold their device (see `recevoir_message`).
ResultatPerso<std::string> rejoindre_conversation(ClientPerso& client, std::string_view welcome,
                                                  std::string_view conversation_attendue,
                                                  const std::vector<std::string>& annonces,
                                                  const std::set<std::string>& admis = {});

// The first member of the group (leaf order) whose device the local directory does not hold and
// that `retires` (device ids) does not take out, as "compteId/appareilId". Such a member was let
// in unchecked on the way to the commit that removes it: nothing may be sent to it meanwhile.
std::optional<std::string> membre_hors_annuaire(const ClientPerso& client, const mls::groupe::Groupe& groupe,
                                                const std::set<std::string>& retires = {});

struct Application {
    std::string compteId;
    std::string appareilId;
    charge::Preuve preuve;
    bool operator==(const Application&) const = default;
};
struct Commit {
    std::vector<std::string> ajoutes;  // "compteId/appareilId"
    std::vector<std::string> retires;
    std::uint64_t epoque = 0;
    bool moi_retire = false;
    bool operator==(const Commit&) const = default;
};
struct Ignore {
    bool operator==(const Ignore&) const = default;
};
using MessageTraite = std::variant<Application, Commit, Ignore>;

// One MLS message of a conversation (base64url), with every check of its sender, its payload and,
// for a commit, of the members it brings. A commit bringing a member that fails the check for
// another reason than an unknown device or a changed contact key blocks the conversation; one
// removing this device marks it left. A device the directory does not hold and that the caller
// names in `admis` ("compteId/appareilId") may be added all the same: its owner removed it before
// this device read the account's list, and a later commit takes it out again.
ResultatPerso<MessageTraite> recevoir_message(ClientPerso& client, std::string_view conversation_id,
                                              std::string_view message, const std::set<std::string>& admis = {});

}  // namespace quorlin::perso::conversations
