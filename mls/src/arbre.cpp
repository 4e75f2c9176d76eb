/*
 * Does the index arithmetic of a complete binary tree stored in an array, with leaves at even
 * positions and parents at odd ones. A node's level is the number of trailing one bits in its
 * index, so a move takes a few bit operations. Going up also takes the leaf count, which fixes the
 * root and the width where the climb stops.
 */
#include "mls/arbre.hpp"

#include <bit>

namespace quorlin::mls::arbre {

std::uint32_t niveau(std::uint32_t x) { return static_cast<std::uint32_t>(std::countr_one(x)); }

std::uint32_t largeur(std::uint32_t feuilles) { return feuilles == 0 ? 0 : 2 * (feuilles - 1) + 1; }

std::uint32_t racine(std::uint32_t feuilles) {
    std::uint32_t l = largeur(feuilles);
    return l == 0 ? 0 : std::bit_floor(l) - 1;
}

std::optional<std::uint32_t> gauche(std::uint32_t x) {
    std::uint32_t k = niveau(x);
    if (k == 0) return std::nullopt;
    return x ^ (1u << (k - 1));
}

std::optional<std::uint32_t> droite(std::uint32_t x) {
    std::uint32_t k = niveau(x);
    if (k == 0) return std::nullopt;
    return x ^ (3u << (k - 1));
}

std::optional<std::uint32_t> parent(std::uint32_t x, std::uint32_t feuilles) {
    if (x >= largeur(feuilles) || x == racine(feuilles)) return std::nullopt;
    std::uint32_t k = niveau(x);
    // Bit k + 1 tells which side x hangs from. For x = 5 among 4 leaves, k = 1 and b = 1, so (5 |
    // 2) ^ 4 gives 3.
    std::uint32_t b = (x >> (k + 1)) & 1u;
    return (x | (1u << k)) ^ (b << (k + 1));
}

std::optional<std::uint32_t> frere(std::uint32_t x, std::uint32_t feuilles) {
    auto p = parent(x, feuilles);
    if (!p) return std::nullopt;
    return x < *p ? droite(*p) : gauche(*p);
}

std::vector<std::uint32_t> chemin_direct(std::uint32_t x, std::uint32_t feuilles) {
    std::vector<std::uint32_t> chemin;
    for (auto p = parent(x, feuilles); p; p = parent(*p, feuilles)) chemin.push_back(*p);
    return chemin;
}

std::vector<std::uint32_t> copath(std::uint32_t x, std::uint32_t feuilles) {
    std::vector<std::uint32_t> chemin;
    if (x >= largeur(feuilles)) return chemin;
    for (std::uint32_t n = x; n != racine(feuilles); n = *parent(n, feuilles))
        chemin.push_back(*frere(n, feuilles));
    return chemin;
}

}  // namespace quorlin::mls::arbre
