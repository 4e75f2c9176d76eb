#pragma once
// Tree arithmetic on the array form of a ratchet tree: leaves at even indices, each parent in
// the middle of the nodes it covers. Trees always hold a power of two of leaves.

#include <cstdint>
#include <optional>
#include <vector>

namespace quorlin::mls::arbre {

// The height of node x above the leaves (0 for a leaf).
std::uint32_t niveau(std::uint32_t x);
// How many nodes a tree of n leaves has.
std::uint32_t largeur(std::uint32_t feuilles);
std::uint32_t racine(std::uint32_t feuilles);
inline std::uint32_t noeud_de_feuille(std::uint32_t feuille) { return 2 * feuille; }

// Children of a parent node; none for a leaf.
std::optional<std::uint32_t> gauche(std::uint32_t x);
std::optional<std::uint32_t> droite(std::uint32_t x);
// Parent and sibling in a tree of n leaves; none for the root or a node outside the tree.
std::optional<std::uint32_t> parent(std::uint32_t x, std::uint32_t feuilles);
std::optional<std::uint32_t> frere(std::uint32_t x, std::uint32_t feuilles);

// The nodes from x's parent up to the root, and their siblings on the way.
std::vector<std::uint32_t> chemin_direct(std::uint32_t x, std::uint32_t feuilles);
std::vector<std::uint32_t> copath(std::uint32_t x, std::uint32_t feuilles);

}  // namespace quorlin::mls::arbre
