#pragma once
// A stateful fake of the end-to-end relay: accounts with their master key and attested devices,
// key-package stocks with one-time claims (the last-resort package is handed out again),
// conversations whose commits are taken one epoch at a time (409 "epoque" for a commit or a
// message not built on the current epoch), messages with increasing ranks read in pages,
// welcomes per device and the marks of those handled, link requests with their confirmation or
// refusal by a device of the account, one backup per account, the long poll of
// synchronisation ("/sync"), held until something arrives for the device or its wait ends,
// encrypted attachments stored for the readers of their conversation, the reputation list of
// links looked up by hash prefix, and a pending replacement of an account's master key that the
// account's current key may cancel.
//
// It checks what it receives with its own code (OpenSSL called directly, its own reading of the
// MLS framing), never with the project's: device attestations, key packages (signature,
// credential, signature key), the group, epoch and kind of every commit and message, and the
// authenticated data of every message against its idClient and engagement.
//
// Used in-process by the library tests (`traiter`, with the account the bearer token names) and
// served over TLS by the program relais-e2e-faux. A test can make it hostile: change any reply
// before it goes (`filtrer`: reorder, duplicate, drop or hold messages, leave a device out of a
// directory, hand a welcome to another device), refuse requests before it takes them, and put
// forged messages into a conversation.
//
// Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorlin::faux {

class RelaisE2e {
public:
    using Json = nlohmann::json;
    struct Requete {
        std::string compte;   // the account of the bearer token
        std::string methode;
        std::string chemin;   // relative to the end-to-end base, query included, as sent
        Json corps;           // null without a body
    };
    struct Reponse {
        int statut = 200;
        Json corps;
    };
    using Filtre = std::function<void(const Requete&, Reponse&)>;

    RelaisE2e();
    ~RelaisE2e();
    RelaisE2e(const RelaisE2e&) = delete;
    RelaisE2e& operator=(const RelaisE2e&) = delete;

    Reponse traiter(const Requete& requete);

    // The bearer token that names an account (over HTTPS).
    void accepter_jeton(const std::string& jeton, const std::string& compte);
    std::optional<std::string> compte_du_jeton(const std::string& jeton) const;

    // Sees every reply before it goes, and may change it; none by default.
    void filtrer(Filtre filtre);
    // Answers in the relay's place before it processes anything (a refusal that leaves its state
    // untouched) when it gives a reply; none by default.
    using Interception = std::function<std::optional<Reponse>(const Requete&)>;
    void intercepter(Interception interception);
    // Over HTTPS, the connection of a request may be cut: before the relay takes the request, or
    // after it took it (its answer is lost on the way). None by default.
    enum class Coupure { Aucune, Avant, Apres };
    using Couper = std::function<Coupure(const Requete&)>;
    void couper(Couper couper);
    Coupure coupure(const Requete& requete) const;
    // Over HTTPS, a gateway in front of the relay may answer in its place once the relay took the
    // request (a front proxy timing out on the relay's answer: 504; losing it on the way back:
    // 502, 503), with a page of its own. The status it answers; none by default.
    using Passerelle = std::function<std::optional<int>(const Requete&)>;
    void passerelle(Passerelle passerelle);
    std::optional<int> reponse_passerelle(const Requete& requete) const;
    // A message stored as if a device had sent it, without any check; its rank.
    std::string injecter(const std::string& conversation, const std::string& expediteur,
                         const std::string& genre, const std::string& contenu);
    // The account's owner removes one of its devices: the directory no longer lists it, the
    // relay refuses it, and the conversations that hold it list it to be removed.
    void revoquer(const std::string& compte, const std::string& appareil);

    // The account service reset the account: its master key and devices are forgotten, and the
    // next device it publishes brings a new master key.
    void reinitialiser_compte(const std::string& compte);
    // A replacement of the account's master key by `cle`, pending until cancelled.
    void proposer_remplacement(const std::string& compte, const std::string& cle);
    // The reputation list knows this link form (its full SHA-256, lower-case hex) with `nature`.
    void noter_lien(const std::string& forme, const std::string& nature);
    // One byte of the stored attachment flipped; false when there is none under the id.
    bool alterer_piece(const std::string& id);

    // What the tests read.
    std::uint64_t epoque(const std::string& conversation) const;
    std::vector<Json> messages(const std::string& conversation) const;
    std::set<std::string> membres(const std::string& conversation) const;
    std::size_t en_stock(const std::string& appareil) const;
    // Every key package handed out by a claim, in order.
    std::vector<std::string> paquets_remis() const;
    std::vector<Requete> requetes() const;
    // The link requests received, in order.
    std::vector<Json> demandes() const;
    // The relay forgets a link request: it is no longer listed, read or confirmed.
    void expirer_demande(const std::string& id);
    // The account's stored backup (the blob's text), and one put in its place without checks.
    std::optional<std::string> sauvegarde(const std::string& compte) const;
    void poser_sauvegarde(const std::string& compte, const std::string& contenu);
    // Why each refused request was refused, in order.
    std::vector<std::string> refus() const;

    struct Etat;

private:
    std::unique_ptr<Etat> etat_;
    mutable std::mutex verrou_;
    std::condition_variable arrivee_;
};

class ServeurHttps;
// Serves the relay on `serveur`: every path under "/comptes/v2/e2e", the account named by the
// request's bearer token (401 without a known one), bodies and replies in JSON.
void servir_relais_e2e(ServeurHttps& serveur, RelaisE2e& relais);

}  // namespace quorlin::faux
