#pragma once
// A group as one member sees it: created alone or joined from a Welcome, then moved from epoch to
// epoch by commits (its own once the delivery service accepts them, or the others'), protecting
// and opening application messages, and exporting secrets for other uses. The whole state lives
// in a storage of byte strings, written back after every step that succeeds (an application
// message writes only the parts of the epoch's secret tree it moved); a step that fails writes
// nothing and leaves the state in memory as it was.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mls/arbre_secrets.hpp"
#include "mls/octets.hpp"
#include "mls/paquet_cles.hpp"
#include "mls/stockage.hpp"
#include "mls/structures.hpp"

namespace quorlin::mls::groupe {

// How the conversations of the application use their groups.
struct Reglages {
    // Handshake messages leave and arrive encrypted (PrivateMessage) like application messages
    // do; the other choice sends proposals and commits as signed PublicMessages and accepts them.
    bool handshake_chiffre = true;
    // Message keys of this many past epochs are kept for messages that arrive late.
    std::uint32_t epoques_passees = 3;
    // Maximum forward distance and out-of-order tolerance of each sender's ratchet.
    arbre_secrets::Parametres ratchet{.avance_max = 1000, .cles_gardees_max = 5};
    // Padding block of encrypted messages (0: no padding).
    std::size_t bloc_bourrage = 0;
    // Resumption secrets of this many past epochs are kept for commits that use them; the
    // conversations use none.
    std::uint32_t reprises_passees = 0;
};

// A member as its leaf shows it.
struct Membre {
    std::uint32_t feuille = 0;
    Octets identite;  // the identity of its basic credential
    Octets cle_signature;
    bool operator==(const Membre&) const = default;
};

// The messages a commit of this member produces, as MLSMessage encodings. The Welcome is there
// when the commit adds members; it carries the ratchet tree.
struct CommitCree {
    Octets commit;
    std::optional<Octets> welcome;
};

// What a received message was.
struct MessageTraite {
    structures::ContentType genre = structures::ContentType::application;
    std::uint32_t expediteur = 0;  // the sender's leaf
    // The sender as the epoch of its message knew it: a late message's author may have left or
    // been replaced at its leaf since. Its identity is empty for epochs kept by older versions.
    Membre auteur;
    std::uint64_t epoque = 0;      // the epoch it was sent in
    Octets authenticated_data;
    Octets application;  // the text of an application message
    // For a commit, applied on return: who it added and removed, and whether it removed us.
    std::vector<Membre> ajoutes;
    std::vector<Membre> retires;
    bool moi_retire = false;
};

class Groupe {
public:
    // A group of one member, with the given id, stored at once.
    static Resultat<Groupe> creer(stockage::Stockage& stockage, Vue group_id,
                                  const paquet_cles::Identite& moi, Reglages reglages = {});
    // The group stored under this id.
    static Resultat<Groupe> charger(stockage::Stockage& stockage, Vue group_id);
    // Joins from a Welcome (an MLSMessage) sealed to one of the key packages kept in the
    // storage. The tree comes from the Welcome's ratchet_tree extension unless given here. The
    // key package is forgotten once used, unless it is a last-resort one.
    static Resultat<Groupe> rejoindre(stockage::Stockage& stockage, Vue welcome,
                                      const std::optional<structures::RatchetTree>& arbre = {},
                                      Reglages reglages = {});
    // The ids of the stored groups, and forgetting one.
    static std::vector<Octets> groupes(const stockage::Stockage& stockage);
    static void supprimer(stockage::Stockage& stockage, Vue group_id);

    Groupe(Groupe&&) noexcept;
    Groupe& operator=(Groupe&&) noexcept;
    ~Groupe();

    const Octets& group_id() const;
    std::uint64_t epoque() const;
    std::uint32_t ma_feuille() const;
    // False once a commit has removed this member.
    bool actif() const;
    const structures::GroupContext& contexte() const;
    std::vector<Membre> membres() const;
    const Secret& epoch_authenticator() const;
    // MLS-Exporter(label, context, length) of the current epoch; refused beyond 255 hashes'
    // length and for a member removed from the group.
    Resultat<Secret> exporter(std::string_view etiquette, Vue contexte, std::size_t longueur) const;

    // An application message (MLSMessage). Refused while proposals wait for a commit.
    Resultat<Octets> proteger(Vue texte, Vue authenticated_data = {});
    // A received MLSMessage: an application message of this epoch or of a kept past one, a
    // proposal (kept until a commit uses it) or a commit, applied at once; a pending commit of
    // this member is then dropped. Key packages that a proposal or commit adds must be within
    // their lifetime at `maintenant` (Unix seconds), when given. A commit that removes this
    // member is checked as far as it can be without the new epoch's secrets, then the group
    // turns inactive and forgets its secrets.
    Resultat<MessageTraite> traiter(Vue message,
                                    std::optional<std::uint64_t> maintenant = std::nullopt);

    // A proposal sent by this member (MLSMessage), kept for its own next commit as well.
    Resultat<Octets> proposer(structures::Proposal proposition);
    // An update of this member's leaf with a new encryption key, for another member to commit.
    Resultat<Octets> proposer_mise_a_jour();
    // A commit of every proposal waiting (by reference) and of those given (by value), with a
    // path when the proposals call for one or when asked. The new epoch waits, pending, until
    // `fusionner_commit_en_attente` (the delivery service took the commit) or
    // `effacer_commit_en_attente` (it refused it).
    Resultat<CommitCree> engager(std::vector<structures::Proposal> par_valeur = {},
                                 bool avec_chemin = false);
    // Adds members from their key packages, checked with the group they join (lifetime against
    // `maintenant`, Unix seconds, when given).
    Resultat<CommitCree> ajouter(std::span<const structures::KeyPackage> paquets,
                                 std::optional<std::uint64_t> maintenant = std::nullopt);
    Resultat<CommitCree> retirer(std::span<const std::uint32_t> feuilles);

    // Drops the proposals kept for a commit, for a member that leaves proposals to no commit.
    void oublier_propositions();

    bool commit_en_attente() const;
    Resultat<void> fusionner_commit_en_attente();
    void effacer_commit_en_attente();

    // The state in memory, defined with the operations.
    struct Etat;

private:
    Groupe(stockage::Stockage& stockage, std::unique_ptr<Etat> etat);
    Resultat<Octets> envoyer_proposition(structures::Proposal proposition);
    Resultat<CommitCree> engager(std::vector<structures::Proposal> par_valeur, bool avec_chemin,
                                 std::optional<std::uint64_t> maintenant);
    void sauver();
    void sauver_parties(const arbre_secrets::ArbreSecrets::Parties& parties);

    stockage::Stockage* stockage_;
    std::unique_ptr<Etat> etat_;
};

// Where the storage keeps a group's journal: what the messages of its current epoch changed in
// its secret tree since its state was last stored whole. Every entry of the journal starts with it.
Octets prefixe_journal(Vue group_id);

// A pre-shared key agreed outside the group, found by its id when a commit or a Welcome uses it.
void enregistrer_psk_externe(stockage::Stockage& stockage, Vue psk_id, Vue valeur);

// The MLSMessage forms that travel between members.
Octets message_key_package(const structures::KeyPackage& key_package);
Resultat<structures::KeyPackage> lire_key_package(Vue message);

}  // namespace quorlin::mls::groupe
