#pragma once
// The storage that holds a member's MLS state: key packages waiting for their Welcome, groups,
// pre-shared keys. A map of byte strings to byte strings that the application keeps as opaque
// pairs; a copy of every entry taken before a step and put back after a failure leaves the
// storage exactly as it was.

#include <cstdint>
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
    Stockage();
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

    // Changes with every write, erasure and rebuilding, and is never the same for two storages:
    // two equal readings say that nothing changed in between.
    std::uint64_t revision() const;

    // While it lives, what each entry held before its first change (or its absence) is kept, so
    // that `annuler` can put every entry changed since back as it was: the undoing of a step that
    // changes a few entries of a large storage, without a copy of the whole. One at a time per
    // storage.
    class Suivi {
    public:
        explicit Suivi(Stockage& stockage);
        ~Suivi();
        Suivi(const Suivi&) = delete;
        Suivi& operator=(const Suivi&) = delete;
        void annuler();

    private:
        Stockage& stockage_;
    };

private:
    void changer();
    void noter_avant(const Octets& cle);

    mutable std::shared_mutex verrou_;
    std::map<Octets, Octets, octets::Ordre> entrees_;
    std::uint64_t revision_ = 0;
    // The entries' values before the current following's first change of each; none: absent.
    std::optional<std::map<Octets, std::optional<Secret>, octets::Ordre>> avant_;
};

}  // namespace quorlin::mls::stockage
