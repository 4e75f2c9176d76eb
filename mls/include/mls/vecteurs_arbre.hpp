#pragma once
// The ratchet tree's share of the interoperability vectors: one case of the tree operations,
// tree validation and TreeKEM files, recomputed; the first difference comes back as the error.

#include <nlohmann/json.hpp>

#include "mls/octets.hpp"

namespace quorlin::mls::vecteurs_arbre {

// A proposal applied to a tree: the tree and its hash before and after.
Resultat<void> operations(const nlohmann::json& cas);
// Every node's tree hash and resolution, and the whole tree accepted as a group's.
Resultat<void> validation(const nlohmann::json& cas);
// The given paths opened by every member with the expected secrets and tree, and a new path
// from each sender that every other member opens to the same commit secret.
Resultat<void> treekem(const nlohmann::json& cas);

}  // namespace quorlin::mls::vecteurs_arbre
