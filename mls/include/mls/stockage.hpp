#pragma once
// The storage that holds a member's MLS state: key packages waiting for their Welcome, groups,
// pre-shared keys. A map of byte strings to byte strings that the application keeps as opaque
// pairs; a copy of every entry taken before a step and put back after a failure leaves the
// storage exactly as it was.

#include <map>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "mls/octets.hpp"

namespace quorlin::mls::stockage {

// A key and its value; values hold private keys and epoch secrets, so a snapshot's copies are
// wiped when it goes.
using Entree = std::pair<Octets, Secret>;

class Stockage {
public:
    Stockage() = default;
    explicit Stockage(std::vector<Entree> entrees);
    Stockage(const Stockage&) = delete;
    Stockage& operator=(const Stockage&) = delete;
    ~Stockage();

    std::optional<Octets> lire(Vue cle) const;
    void ecrire(Vue cle, Vue valeur);
    void effacer(Vue cle);
    // The keys that start with a prefix, ascending.
    std::vector<Octets> cles(Vue prefixe) const;

    // Every entry, ascending by key bytes.
    std::vector<Entree> capturer() const;
    // Replaces every entry by the given ones (a snapshot from `capturer`).
    void reconstruire(std::vector<Entree> entrees);

private:
    mutable std::shared_mutex verrou_;
    std::map<Octets, Octets, octets::Ordre> entrees_;
};

}  // namespace quorlin::mls::stockage
