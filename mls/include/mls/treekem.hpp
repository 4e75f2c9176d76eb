#pragma once
// TreeKEM: a committer renews the keys on its path through the ratchet tree and seals each new
// path secret to the members below the other side of that node; a receiver opens the one sealed
// to it, derives the rest of the path and the commit secret, and checks that the keys it derives
// are those the committer published.

#include <cstdint>
#include <map>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "mls/arbre_ratchet.hpp"
#include "mls/octets.hpp"
#include "mls/primitives.hpp"
#include "mls/structures.hpp"

namespace quorlin::mls::treekem {

// One stored private key of a node.
struct CleNoeud {
    std::uint32_t noeud = 0;
    Secret cle;
    bool operator==(const CleNoeud&) const = default;
};
inline constexpr auto champs(const CleNoeud*) {
    return std::tuple{&CleNoeud::noeud, &CleNoeud::cle};
}

// A member's private keys in the tree, as stored with its group state.
struct ClesPriveesFil {
    std::uint32_t feuille = 0;
    std::vector<CleNoeud> cles;
    bool operator==(const ClesPriveesFil&) const = default;
};
inline constexpr auto champs(const ClesPriveesFil*) {
    return std::tuple{&ClesPriveesFil::feuille, &ClesPriveesFil::cles};
}

// The HPKE private keys one member holds: its leaf's and those of the parent nodes above it that
// it learnt from path secrets.
class ClesPrivees {
public:
    ClesPrivees() = default;
    ClesPrivees(std::uint32_t feuille, Secret cle_feuille);

    std::uint32_t feuille() const { return feuille_; }
    // The member's place moves when a tree is read anew (joining): the keys stay.
    void placer(std::uint32_t feuille) { feuille_ = feuille; }
    // The private key of node x; null when unknown.
    const Secret* cle(std::uint32_t x) const;
    void poser(std::uint32_t x, Secret cle);
    // Forgets the keys of nodes that are blank in `arbre`, that are not on this member's path, or
    // whose public key there is no longer the one the private key gives. With `avant`, the tree
    // these keys matched, a node whose public key did not change keeps its key unchecked.
    void elaguer(const arbre_ratchet::ArbreRatchet& arbre,
                 const arbre_ratchet::ArbreRatchet* avant = nullptr);

    Secret encoder() const;
    static Resultat<ClesPrivees> decoder(Vue octets);

    bool operator==(const ClesPrivees&) const = default;

private:
    std::uint32_t feuille_ = 0;
    std::map<std::uint32_t, Secret> cles_;
};

// The key pair of a node, from its path secret.
primitives::Paire paire_de_secret(Vue path_secret);
// The path secret of the next node up the path.
Secret secret_suivant(Vue path_secret);

// What a committer keeps of the path it made.
struct CheminCree {
    structures::UpdatePath chemin;
    Secret commit_secret;
    // The committer's new private keys: its leaf and its filtered direct path.
    ClesPrivees cles;
    // The path secret of each node of the filtered direct path, from the leaf up.
    std::vector<std::pair<std::uint32_t, Secret>> secrets;

    // The path secret that a member at leaf `indice` (one the commit adds) gets in its Welcome:
    // that of the lowest node of the path above it. Null when no node of the path covers it.
    const Secret* secret_pour(std::uint32_t indice) const;
};

// Makes the committer's new path in `arbre`, the tree with the commit's proposals applied: a new
// leaf from `modele` (its credential, capabilities, extensions and signature key kept), new keys
// on the filtered direct path, parent hashes, and each path secret sealed to the copath
// resolution without the leaves in `exclues` (members the commit adds). `contexte` is the
// provisional group context of the new epoch but for its tree hash, which is filled in here from
// the tree with the path merged. `arbre` and `contexte` are only changed on success.
Resultat<CheminCree> creer_chemin(arbre_ratchet::ArbreRatchet& arbre, std::uint32_t feuille,
                                  const structures::LeafNode& modele, Vue graine_signature,
                                  structures::GroupContext& contexte,
                                  std::span<const std::uint32_t> exclues);

// A received path merged into the tree, before anything is decrypted.
struct CheminFusionne {
    arbre_ratchet::ArbreRatchet arbre;
    structures::GroupContext contexte;  // with the merged tree's hash
    std::vector<arbre_ratchet::Etape> etapes;
    // The copath resolution of each step, each as long as the secrets sealed to it.
    std::vector<std::vector<std::uint32_t>> resolutions;
};

// What every member checks of the path of `expediteur` in `arbre` (proposals already applied),
// a member that the commit removes too: its length, its new leaf (`valider_feuille` for a path,
// against `contexte`, the new epoch's provisional context), the parent hash it carries against
// the merged path, a coherent merged tree, and as many sealed secrets per node as the copath
// resolution holds members (without the leaves in `exclues`, members the commit adds).
Resultat<CheminFusionne> fusionner_chemin(const arbre_ratchet::ArbreRatchet& arbre,
                                          std::uint32_t expediteur,
                                          const structures::UpdatePath& chemin,
                                          const structures::GroupContext& contexte,
                                          std::span<const std::uint32_t> exclues);

// What a receiver learns from a path.
struct CheminRecu {
    Secret commit_secret;
    // The node whose path secret was sealed to this member, and that secret.
    std::uint32_t noeud = 0;
    Secret path_secret;
};

// Receives the path of `expediteur` into `arbre`: `fusionner_chemin`, then fills
// `contexte.tree_hash`, opens the path secret sealed to this member, derives the path above it
// and checks each derived public key against the published one, and records the new private
// keys in `cles`. Nothing is changed on failure.
Resultat<CheminRecu> appliquer_chemin(arbre_ratchet::ArbreRatchet& arbre, std::uint32_t expediteur,
                                      const structures::UpdatePath& chemin, ClesPrivees& cles,
                                      structures::GroupContext& contexte,
                                      std::span<const std::uint32_t> exclues);

// A member joining by a Welcome that carries a path secret: the private keys of the committer's
// filtered direct path from the lowest node above this member up to the root, each checked
// against the tree.
Resultat<void> installer_secret_chemin(const arbre_ratchet::ArbreRatchet& arbre,
                                       std::uint32_t expediteur, Vue path_secret,
                                       ClesPrivees& cles);

}  // namespace quorlin::mls::treekem
