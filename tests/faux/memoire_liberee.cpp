// Replaces the program's operator new and delete so that a test can search every block freed
// while a watch is on for byte strings (secrets that must have been wiped first).

#include "memoire_liberee.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> actif{false};
std::atomic<int> trouves{0};
const std::vector<std::vector<std::uint8_t>>* motifs = nullptr;

void examiner(void* p) noexcept {
    if (p == nullptr || !actif.load(std::memory_order_acquire)) return;
    const auto* debut = static_cast<const std::uint8_t*>(p);
    const auto* fin = debut + malloc_usable_size(p);
    for (const auto& motif : *motifs)
        if (!motif.empty() && std::search(debut, fin, motif.begin(), motif.end()) != fin) {
            ++trouves;
            return;
        }
}

}  // namespace

namespace quorlin::faux {

SurveillanceMemoire::SurveillanceMemoire(const std::vector<std::vector<std::uint8_t>>& cherches) : cherches_(cherches) {
    activer();
}

SurveillanceMemoire::SurveillanceMemoire(std::span<const std::uint8_t> cherche) {
    cherches_.emplace_back(cherche.begin(), cherche.end());
    activer();
}

void SurveillanceMemoire::activer() {
    motifs = &cherches_;
    trouves = 0;
    actif.store(true, std::memory_order_release);
}

SurveillanceMemoire::~SurveillanceMemoire() { actif = false; }

int SurveillanceMemoire::blocs_trouves() const { return trouves.load(); }

}  // namespace quorlin::faux

void* operator new(std::size_t n) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
// The forms that do not throw come from the same place, as the deletes that free them expect.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete(void* p) noexcept {
    examiner(p);
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
