#pragma once
// Byte strings of the library: plain bytes, and secrets that wipe their memory when they go.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commun/resultat.hpp"

namespace quorlin::mls {

using commun::Erreur;
using commun::erreur;
using commun::Resultat;

using Octets = std::vector<std::uint8_t>;
using Vue = std::span<const std::uint8_t>;

namespace octets {

// Hands out memory like std::allocator but overwrites it before giving it back, so a secret that
// grows, is copied or is destroyed leaves no copy behind in freed memory.
template <class T>
struct AllocateurEffacant {
    using value_type = T;
    AllocateurEffacant() = default;
    template <class U>
    AllocateurEffacant(const AllocateurEffacant<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept;
    bool operator==(const AllocateurEffacant&) const noexcept { return true; }
};

void effacer(void* p, std::size_t n) noexcept;

template <class T>
void AllocateurEffacant<T>::deallocate(T* p, std::size_t n) noexcept {
    effacer(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
}

// Secret key material: wiped on destruction and on every reallocation, compared in constant time.
class Secret {
public:
    Secret() = default;
    explicit Secret(Vue octets) : octets_(octets.begin(), octets.end()) {}
    explicit Secret(std::size_t taille) : octets_(taille, 0) {}
    // Zero bytes of a given length: the "no secret" value of the key schedule.
    static Secret zeros(std::size_t taille) { return Secret(taille); }

    std::size_t size() const noexcept { return octets_.size(); }
    bool empty() const noexcept { return octets_.empty(); }
    const std::uint8_t* data() const noexcept { return octets_.data(); }
    std::uint8_t* data() noexcept { return octets_.data(); }
    Vue vue() const noexcept { return {octets_.data(), octets_.size()}; }
    operator Vue() const noexcept { return vue(); }
    void redimensionner(std::size_t taille) { octets_.resize(taille); }
    // A plain copy, for values that stop being secret (a public tag, a vector check).
    Octets exposer() const { return Octets(octets_.begin(), octets_.end()); }

    bool operator==(const Secret& autre) const noexcept;

private:
    std::vector<std::uint8_t, AllocateurEffacant<std::uint8_t>> octets_;
};

// Constant-time equality, for tags and secrets.
bool egaux(Vue a, Vue b) noexcept;

std::string hex(Vue octets);
Resultat<Octets> depuis_hex(std::string_view texte);
// The parts one after the other; as a Secret when one of them is secret.
template <class Tampon = Octets>
Tampon concatener(std::initializer_list<Vue> parties) {
    std::size_t taille = 0;
    for (Vue p : parties) taille += p.size();
    Tampon tout(taille);
    std::size_t position = 0;
    for (Vue p : parties) {
        std::copy(p.begin(), p.end(), tout.data() + position);
        position += p.size();
    }
    return tout;
}

inline Vue vue(std::string_view texte) {
    return {reinterpret_cast<const std::uint8_t*>(texte.data()), texte.size()};
}

// Byte strings in ascending byte order, the order of std::less, for the keys of sets and maps:
// g++ 12 at -O2 warns falsely (stringop-overread) on the three-way comparison std::less goes through.
struct Ordre {
    bool operator()(const Octets& a, const Octets& b) const noexcept {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
};

}  // namespace octets

using octets::Secret;

}  // namespace quorlin::mls
