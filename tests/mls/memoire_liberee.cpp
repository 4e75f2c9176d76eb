// Replaces the program's operator new and delete so that a test can search every block freed
// while a watch is on for a byte string (a secret that must have been wiped first).

#include "memoire_liberee.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> actif{false};
std::atomic<int> trouves{0};
const std::uint8_t* motif = nullptr;
std::size_t taille_motif = 0;

void examiner(void* p) noexcept {
    if (p == nullptr || !actif.load(std::memory_order_relaxed)) return;
    const auto* debut = static_cast<const std::uint8_t*>(p);
    const auto* fin = debut + malloc_usable_size(p);
    if (std::search(debut, fin, motif, motif + taille_motif) != fin) ++trouves;
}

}  // namespace

namespace quorlin::mls::essais {

SurveillanceMemoire::SurveillanceMemoire(Vue cherche) : cherche_(cherche.begin(), cherche.end()) {
    motif = cherche_.data();
    taille_motif = cherche_.size();
    trouves = 0;
    actif = true;
}

SurveillanceMemoire::~SurveillanceMemoire() { actif = false; }

int SurveillanceMemoire::blocs_trouves() const { return trouves.load(); }

}  // namespace quorlin::mls::essais

void* operator new(std::size_t n) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
    examiner(p);
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
