#pragma once
// The device layer: this device against the relay. It publishes the device and its key packages,
// keeps the directory and the contacts' key book, publishes commits, fetches and applies the
// conversations' messages, sends messages, joins conversations from welcomes and adds devices.
// It opens no connection and no file: every request goes through the transport of the device
// context, and the state reaches the disk only through its save hook. One operation runs on a
// context at a time (the messaging client holds its state lock around each).
//
// What the relay says is never taken on trust where it could change the group: ids it hands back
// are checked before they enter a path, a commit is this device's own only when it is the very
// commit it sent, and this account's own devices are removed only when this device holds them
// revoked.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "chiffrement_perso/charge.hpp"
#include "chiffrement_perso/client.hpp"
#include "chiffrement_perso/erreurs.hpp"
#include "chiffrement_perso/moderation.hpp"

namespace quorlin::perso::appareil {

using client::ClientPerso;
using erreurs::ErreurService;
using Json = nlohmann::json;

template <class T>
using ResultatService = commun::Resultat<T, ErreurService>;

// One request to the relay: a path relative to its end-to-end base (ids already encoded), and a
// JSON object body for PUT and POST.
struct RequeteRelais {
    std::string methode;
    std::string chemin;
    std::optional<Json> corps;
};
// What the relay answered (status and body parsed as JSON, null when empty or not JSON), or the
// text of why no answer came.
using TransportE2e = std::function<commun::Resultat<erreurs::ReponseRelais>(const RequeteRelais&)>;

// One message of the local history; `preuve` is none for a message this device sent.
struct MessageLocal {
    std::string conversationId;
    std::string idClient;
    std::string compteId;
    std::string appareilId;
    std::string genre;
    std::string contenu;
    std::int64_t horodatage = 0;
    std::optional<charge::Preuve> preuve;
    bool operator==(const MessageLocal&) const = default;
};

// What the page is told.
namespace evenement {
struct Message {
    MessageLocal message;
    bool operator==(const Message&) const = default;
};
struct Membres {
    std::string conversation_id;
    std::vector<std::string> ajoutes;  // "compteId/appareilId"
    std::vector<std::string> retires;
    bool moi_retire = false;
    bool operator==(const Membres&) const = default;
};
struct Rejoint {
    std::string conversation_id;
    bool operator==(const Rejoint&) const = default;
};
struct Bloquee {
    std::string conversation_id;
    std::string raison;  // why the group cannot go on, as the user is told
    bool operator==(const Bloquee&) const = default;
};
struct CleChangee {
    std::string compte_id;
    bool etait_verifie = false;
    bool operator==(const CleChangee&) const = default;
};
struct CleAConfirmer {
    std::string compte_id;
    bool operator==(const CleAConfirmer&) const = default;
};
struct RemplacementEnAttente {
    std::string compte_id;
    bool operator==(const RemplacementEnAttente&) const = default;
};
struct WelcomeEcarte {
    std::string raison;
    bool operator==(const WelcomeEcarte&) const = default;
};
}  // namespace evenement
using EvenementE2e =
    std::variant<evenement::Message, evenement::Membres, evenement::Rejoint, evenement::Bloquee,
                 evenement::CleChangee, evenement::CleAConfirmer,
                 evenement::RemplacementEnAttente, evenement::WelcomeEcarte>;
using Evenements = std::vector<EvenementE2e>;

struct ContexteAppareil;
// When a save must be on disk. `Immediate`: before the hook returns. `Differee`: it may still be
// under way when the hook returns; the next save, of either kind, waits for it first, and the
// next deferred save answers its failure. Only a catch-up's page is saved so: its messages stay
// on the relay, fetched again from the saved cursor after a stop.
enum class Ecriture { Immediate, Differee };
// Writes the saved state (the client, `curseurs` and `historique`) where it is kept; a failure
// is the text of why.
using RappelSauvegarde = std::function<commun::Resultat<void>(const ContexteAppareil&, Ecriture)>;

struct ContexteAppareil {
    ClientPerso client;
    TransportE2e transport;
    // Conversation id → the rank of the last relay message applied or skipped there.
    std::map<std::string, std::string> curseurs;
    std::vector<MessageLocal> historique;
    RappelSauvegarde sauvegarde;  // none: nothing is written
    // One line per message given up for good (never a secret in it); none: not kept.
    std::function<void(const std::string&)> journal;
    // Milliseconds since 1970 (UTC); none: the system clock.
    std::function<std::int64_t()> horloge;
    // Conversation id → the member ("compteId/appareilId") that a received commit adds although no
    // directory attests it: the cursor waits before that commit until the relay also holds the
    // one taking the member out. Not saved: the next fetch finds it again.
    std::map<std::string, std::string> ajouts_en_attente;
    // Conversations blocked by a step whose events reach nobody (the catch-up within a send, an
    // add or a removal): told by the next operation whose events go to the page. Not saved: the
    // send that met the block answered why, and every later one does.
    std::vector<evenement::Bloquee> blocages_a_signaler;
};

// ---- Requests, saving, ids ----

// A state saved before each commit applied noted the epoch it closed: every past epoch whose keys
// its groups still keep is noted closed now (but the one closed by a commit of this device the
// relay has not handed back yet), once. A message of a closed epoch is not read any more.
void tenir_fermetures(ContexteAppareil& contexte);

// The relay's answer through `verifier_reponse_service`; changes nothing in the context.
ResultatService<Json> envoyer_requete_e2e(ContexteAppareil& contexte, std::string_view methode,
                                          std::string_view chemin,
                                          std::optional<Json> corps = std::nullopt);
// Hands the state to the save hook; its failure is returned (Sauvegarde) and the caller stops.
ResultatService<void> sauvegarder_etat(ContexteAppareil& contexte, Ecriture ecriture = Ecriture::Immediate);
// The text under "appareilId" when the value is an object holding a text there.
std::optional<std::string> lire_appareil_id_json(const Json& valeur);
// An id (conversation, device, account, welcome) as it may enter a path: not empty, at most 256
// bytes of UTF-8 without control characters, then percent-encoded but for A-Z a-z 0-9 - . _ ~.
// Refusal: FormatInvalide "identifiant".
erreurs::ResultatPerso<std::string> composant_chemin(std::string_view id);

// ---- Publication and directory ----

// Registers the device (and the account's master key when this device holds it) and tops its
// key packages up to 30 ordinary ones and a last-resort one when fewer than 10 are in stock.
// The state is saved before the packages are posted (a failed save posts none).
ResultatService<void> publier_appareil(ContexteAppareil& contexte);
// Reads the directory entries of these accounts and merges the attested devices into the
// directory, the key book and the revoked set: a known device of an account that its entry no
// longer announces is revoked for good, even if it comes back later (this device excepted).
ResultatService<Evenements> actualiser_annuaire(ContexteAppareil& contexte,
                                                const std::vector<std::string>& comptes);

// ---- Commits and reception ----

// Publishes a commit this device made (pending in the group), with the Welcome of the devices it
// adds. The state, pending commit included, is saved before the request; on success the commit
// is merged and the state saved again. A failure leaves the commit pending.
ResultatService<void> publier_commit(ContexteAppareil& contexte, std::string_view conversation_id,
                                     std::string_view commit, const std::optional<std::string>& welcome,
                                     std::uint64_t epoque, const std::vector<std::string>& ajoutes,
                                     const std::vector<std::string>& retires);
// After a failed publication: a transport failure, a gateway's 502, 503 or 504 in the relay's
// place, or a 409 keeps the commit pending (the relay may hold it: a 409 also answers the same
// publication sent again once the relay took it, its first answer lost), and the next fetch
// settles it; any other refusal clears it.
void abandonner_commit_en_attente(ContexteAppareil& contexte, std::string_view conversation_id,
                                  const ErreurService& echec);
// Sends again the publication of this device's commit still pending in the conversation (its
// answer was lost, or it never reached the relay): merged when the relay takes it, given up when
// the relay refuses it for good. Fails with Transport when no answer comes, with a gateway's
// status when one answered in the relay's place, and with Statut 409 when another commit took
// the epoch meanwhile: the commit then stays pending for the next fetch,
// which hands over whichever commit the relay took. Nothing pending: nothing is sent.
ResultatService<void> reprendre_commit_en_attente(ContexteAppareil& contexte, std::string_view conversation_id);
// Fetches and applies the conversation's messages after its cursor, page after page, the state
// saved once after each page (also when applying it failed or stopped). The events produced are
// appended to `evenements`, also when a later step fails.
ResultatService<void> relever_messages(ContexteAppareil& contexte, std::string_view conversation_id,
                                       Evenements& evenements);
// Applies one page of relay messages in the order of their ranks; true when it stopped early (the
// message after the cursor must wait: removed, blocked, key to confirm, or an epoch the group has
// not reached, whose commit the relay has not handed over yet). A commit that cannot be applied for a
// passing reason (network, saving) stops with that failure and the cursor before it; a message
// that can never be applied is skipped with a journal line and the group unchanged. Nothing is
// saved here: the caller saves once the page is behind it, cursors and group state together.
ResultatService<bool> appliquer_messages(ContexteAppareil& contexte, std::string_view conversation_id,
                                         const Json& messages, Evenements& evenements);
// Removes from the group the members the relay lists: a contact's device, or a device of this
// account that this device holds revoked (never this device). Failures only mean it is tried
// again at the next fetch.
void retirer_appareils(ContexteAppareil& contexte, std::string_view conversation_id,
                       const Json& a_retirer);
// The refusal that blocked the conversation, noted when the block was met (saved with the
// state); none when it is not blocked, or was blocked before reasons were noted.
std::optional<erreurs::ErreurPerso> raison_blocage(const ContexteAppareil& contexte,
                                                   std::string_view conversation_id);
// The failure, or, for the bare refusal of a blocked group, why the conversation is blocked:
// every step that meets the block later answers that.
ErreurService expliquer_blocage(const ContexteAppareil& contexte, std::string_view conversation_id,
                                ErreurService echec);
// The `bloquee` events of `evenements`, whose events reach nobody (a catch-up within a send, an
// add or a removal, a synchronisation that failed later), kept for `signaler_blocages`.
void garder_blocages(ContexteAppareil& contexte, const Evenements& evenements);
// Appends the `bloquee` events kept by `garder_blocages`, each once: called where events go to
// the page.
void signaler_blocages(ContexteAppareil& contexte, Evenements& evenements);
// The text after the first "/" of a member identity.
std::optional<std::string> extraire_appareil_id(std::string_view identite);

// ---- Sending and joining ----

// Encrypts and sends one message; the state is saved before the request (a failed save stops
// the send). A commit of this device still pending in the conversation is settled first (a
// catch-up, then its publication again), and the devices this device holds revoked are removed:
// the message is never encrypted for a member on its way out. Up to three catch-ups on 409
// "epoque". Answers the message's idClient; the message
// is then the last of `historique` (the caller saves).
ResultatService<std::string> envoyer_charge(ContexteAppareil& contexte, std::string_view conversation_id,
                                            std::string_view genre, std::string_view contenu,
                                            const std::vector<moderation::EmpreinteContenu>& empreintes);
// Joins from one welcome the relay holds for this device, then acknowledges it (also when it is
// discarded). `appareils`: the conversation's devices when the caller already has them.
ResultatService<void> traiter_welcome(ContexteAppareil& contexte, const Json& welcome,
                                      const std::optional<std::vector<std::string>>& appareils,
                                      Evenements& evenements);
// Own directory, welcomes, then the messages of every active conversation. The events of the
// steps done are in `evenements` also when a later one fails.
ResultatService<void> synchroniser_conversations(ContexteAppareil& contexte, Evenements& evenements);

// ---- Adding devices ----

// Adds to the conversation every trusted device of these accounts (and of this one) that is not
// a member yet, from key packages claimed on the relay and checked; up to two catch-ups when the
// relay refuses the commit with 409. Answers the events of the directory refresh.
ResultatService<Evenements> ajouter_appareils(ContexteAppareil& contexte, std::string_view conversation_id,
                                              const std::vector<std::string>& comptes);

}  // namespace quorlin::perso::appareil
