#pragma once
// The ratchet tree of a group: its leaves (members) and parent nodes (shared keys), the hashes
// that bind it to the group context (tree hash) and each parent node to the member who set it
// (parent hash), resolutions and filtered direct paths, the changes proposals make to it, and
// the checks a tree received from outside must pass before a member relies on it.
//
// The tree always holds a power of two of leaves (node array of 2^(d+1) - 1 entries); the wire
// form leaves out the blank nodes after the last non-blank one.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mls/octets.hpp"
#include "mls/primitives.hpp"
#include "mls/structures.hpp"

namespace quorlin::mls::arbre_ratchet {

// The most leaves a tree may have, far beyond any group the application makes: a received tree
// is refused beyond it before it is built.
inline constexpr std::uint32_t FEUILLES_MAX = std::uint32_t{1} << 15;

// True when node `x` lies in the subtree of node `ancetre` (itself included).
bool couvre(std::uint32_t ancetre, std::uint32_t x);

// One step of a filtered direct path: a parent node above the leaf and its child on the copath
// (the one whose subtree does not hold the leaf).
struct Etape {
    std::uint32_t noeud = 0;
    std::uint32_t copath = 0;
    bool operator==(const Etape&) const = default;
};

class ArbreRatchet {
public:
    ArbreRatchet() = default;
    // A group's first tree: its creator alone.
    explicit ArbreRatchet(structures::LeafNode createur);

    // The wire form (the ratchet_tree extension): its last node must be non-blank and each node
    // must be of the kind its position calls for. The content is not checked here (`verifier`).
    static Resultat<ArbreRatchet> depuis_fil(structures::RatchetTree noeuds);
    static Resultat<ArbreRatchet> decoder(Vue octets);
    structures::RatchetTree vers_fil() const;
    // The wire form of `vers_fil`, kept until the tree changes, and its SHA-256.
    const Octets& encoder() const;
    const Octets& empreinte() const;
    // The node hashes worked out so far, to be stored with the tree (with its `empreinte`, so
    // that they are read back over that tree only), and read back.
    Octets sauver_hachages() const;
    Resultat<void> reprendre_hachages(Vue octets);

    std::uint32_t feuilles() const { return static_cast<std::uint32_t>((noeuds_.size() + 1) / 2); }
    std::uint32_t largeur() const { return static_cast<std::uint32_t>(noeuds_.size()); }
    // Node x; a blank for an index beyond the tree.
    const std::optional<structures::Node>& noeud(std::uint32_t x) const;
    bool vide(std::uint32_t x) const { return !noeud(x).has_value(); }
    // The leaf of a member; null for a blank leaf or an index beyond the tree.
    const structures::LeafNode* feuille(std::uint32_t indice) const;
    // A parent node; null when blank.
    const structures::ParentNode* parent(std::uint32_t x) const;
    // The public encryption key of a non-blank node; null when blank.
    const Octets* cle_chiffrement(std::uint32_t x) const;
    // The leaf indices of the members, in order.
    std::vector<std::uint32_t> membres() const;

    // ---- Changes made by proposals and commits ----

    // An added member takes the leftmost blank leaf, or a new leaf when there is none (the tree
    // doubles); every non-blank parent above it records it as unmerged. Returns its leaf index.
    std::uint32_t ajouter(structures::LeafNode feuille);
    // An updating member: its new leaf, and its direct path blanked.
    void remplacer(std::uint32_t indice, structures::LeafNode feuille);
    // A removed member: its leaf and direct path blanked, then the tree truncated.
    void retirer(std::uint32_t indice);
    // Drops the right half of the tree while it holds no member.
    void tronquer();
    void vider_chemin(std::uint32_t indice);
    void poser_feuille(std::uint32_t indice, structures::LeafNode feuille);
    void poser_parent(std::uint32_t x, structures::ParentNode parent);

    // ---- Reading ----

    // The non-blank nodes that together cover node x's subtree, with the unmerged leaves of a
    // parent node after it; the leaves listed in `exclues` (members a commit adds) are left out.
    std::vector<std::uint32_t> resolution(std::uint32_t x,
                                          std::span<const std::uint32_t> exclues = {}) const;
    // The direct path of a leaf without the nodes whose copath child has an empty resolution.
    std::vector<Etape> chemin_filtre(std::uint32_t indice) const;

    // The root's tree hash.
    Octets hachage() const;
    // Node x's tree hash. Each node's is kept until a change below it, so that a commit
    // computes anew only the hashes of the paths it changed.
    Octets hachage_noeud(std::uint32_t x) const;
    // Every node's tree hash, by node index.
    std::vector<Octets> hachages() const;
    // The parent_hash that a child of parent node `p` holds when `copath` is p's other child.
    Octets parent_hash(std::uint32_t p, std::uint32_t copath) const;

    // Every non-blank parent node traces back to a leaf through parent hashes.
    Resultat<void> verifier_parent_hashes() const;
    // What every tree of a group must satisfy, received or left by a commit: parent hashes,
    // unmerged leaves, encryption keys of the right size and none used twice, no signature key
    // used twice.
    Resultat<void> verifier_coherence() const;
    // The checks of a tree received from outside for the group `contexte`: its coherence, and
    // every leaf as `valider_feuille` checks a leaf of a received tree.
    Resultat<void> verifier(const structures::GroupContext& contexte) const;

    bool operator==(const ArbreRatchet& autre) const { return noeuds_ == autre.noeuds_; }

private:
    void agrandir();
    // Node x changed: its hash and its ancestors', and the wire form, are computed anew.
    void modifie(std::uint32_t x);
    Octets hachage_sans(std::uint32_t x, std::span<const std::uint32_t> exclues) const;

    std::vector<std::optional<structures::Node>> noeuds_;
    using Condensat = std::array<std::uint8_t, primitives::NH>;
    const Condensat& condensat(std::uint32_t x) const;
    static const Condensat& condensat_vide(std::uint32_t x);

    // Tree hashes by node index, none where not known yet; as long as `noeuds_` once asked for.
    mutable std::vector<std::optional<Condensat>> hachages_;
    mutable std::optional<Octets> fil_;
    mutable std::optional<Octets> empreinte_;
};

// The signature of a leaf node for its place in the group (the group and leaf index are signed
// only for leaves made by an update or a commit).
Resultat<void> signer_feuille(structures::LeafNode& feuille, Vue graine_signature, Vue group_id,
                              std::uint32_t indice);
Resultat<void> verifier_signature_feuille(const structures::LeafNode& feuille, Vue group_id,
                                          std::uint32_t indice);

// Where a leaf node comes from: a key package (a new member), an Update proposal, the path of a
// commit, or a tree received whole (a Welcome).
enum class OrigineFeuille { key_package, mise_a_jour, chemin, arbre_recu };

// The group a leaf is checked in. Without a context (a key package checked on its own) the leaf
// is only checked in itself; without a tree it is compared with no member.
struct CadreFeuille {
    const structures::GroupContext* contexte = nullptr;
    // The tree the leaf goes into, as it is before the leaf does.
    const ArbreRatchet* arbre = nullptr;
    // The leaf's place: an update's, a path's or a received tree's leaf replaces the leaf there.
    std::uint32_t indice = 0;
    // Unix seconds: a key package's lifetime must cover it, when given.
    std::optional<std::uint64_t> maintenant;
};

// The one check of a leaf node, whatever its source: a source that fits its origin, an
// encryption key of the right size, its signature for its place, capabilities that cover MLS 1.0,
// suite 0x0001, its own credential type, its own extensions and the group's extensions with the
// capabilities they require, a key package's lifetime; against the tree, a signature key no
// other member holds, credential types that it and every member can read both ways, and (but in
// a received tree, checked whole) an encryption key that no node holds, the replaced leaf
// included. Types of the protocol's first version need not be listed among capabilities.
Resultat<void> valider_feuille(const structures::LeafNode& feuille, OrigineFeuille origine,
                               const CadreFeuille& cadre);
// Capabilities that cover the group's extensions (each type once) and the capabilities those
// require.
Resultat<void> verifier_capacites_groupe(const structures::Capabilities& capacites,
                                         std::span<const structures::Extension> extensions);

}  // namespace quorlin::mls::arbre_ratchet
