/*
 * Keeps an ordered in-memory map of byte keys to secret values behind a reader-writer lock, and
 * stamps each change with a fresh revision. While a Suivi is alive, every modifying call first
 * notes the earlier state of the keys it touches, so that annuler can put them back. Values are
 * wiped before they are replaced or removed.
 */
#include "mls/stockage.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace quorlin::mls::stockage {

namespace {

// Values hold private keys and epoch secrets: an entry that goes is wiped first.
void effacer_valeur(Octets& valeur) { octets::effacer(valeur.data(), valeur.size()); }

// Revisions are drawn from one counter for every storage, so that a storage made where another
// stood never repeats its revision.
std::atomic<std::uint64_t> revisions{0};

}  // namespace

Stockage::Stockage() { changer(); }

Stockage::Stockage(std::vector<Entree> entrees) { reconstruire(std::move(entrees)); }

// Relaxed order is enough, since only the uniqueness of the number matters.
void Stockage::changer() { revision_ = revisions.fetch_add(1, std::memory_order_relaxed) + 1; }

// Keeps only the first state seen per key: a value going 1, 2, 3 under tracking is noted as 1. An
// empty optional means the key was absent. The caller must hold the exclusive lock.
void Stockage::noter_avant(const Octets& cle) {
    if (!avant_ || avant_->contains(cle)) return;
    auto trouve = entrees_.find(cle);
    avant_->emplace(cle, trouve == entrees_.end() ? std::nullopt : std::optional<Secret>(Secret(trouve->second)));
}

std::uint64_t Stockage::revision() const {
    std::shared_lock verrou(verrou_);
    return revision_;
}

// Starts an empty record, replacing one already there, so trackers must not overlap. The storage
// must outlive its tracker.
Stockage::Suivi::Suivi(Stockage& stockage) : stockage_(stockage) {
    std::unique_lock verrou(stockage_.verrou_);
    stockage_.avant_.emplace();
}

// Drops the record and keeps the changes; going back takes an explicit annuler.
Stockage::Suivi::~Suivi() {
    std::unique_lock verrou(stockage_.verrou_);
    stockage_.avant_.reset();
}

void Stockage::Suivi::annuler() {
    std::unique_lock verrou(stockage_.verrou_);
    if (!stockage_.avant_ || stockage_.avant_->empty()) return;
    for (auto& [cle, valeur] : *stockage_.avant_) {
        auto trouve = stockage_.entrees_.find(cle);
        if (trouve != stockage_.entrees_.end()) effacer_valeur(trouve->second);
        // The key was absent when tracking began, so it is removed again.
        if (!valeur) {
            if (trouve != stockage_.entrees_.end()) stockage_.entrees_.erase(trouve);
        } else {
            Octets& place = trouve != stockage_.entrees_.end() ? trouve->second : stockage_.entrees_[cle];
            place.assign(valeur->data(), valeur->data() + valeur->size());
        }
    }
    // Tracking goes on from the restored state, under a new revision rather than the old one.
    stockage_.avant_->clear();
    stockage_.changer();
}

Stockage::~Stockage() {
    for (auto& [cle, valeur] : entrees_) effacer_valeur(valeur);
}

std::optional<Octets> Stockage::lire(Vue cle) const {
    std::shared_lock verrou(verrou_);
    auto trouve = entrees_.find(Octets(cle.begin(), cle.end()));
    if (trouve == entrees_.end()) return std::nullopt;
    return trouve->second;
}

void Stockage::ecrire(Vue cle, Vue valeur) {
    std::unique_lock verrou(verrou_);
    Octets cle_octets(cle.begin(), cle.end());
    // Must come before operator[], which would insert an empty value and make a new key look as if
    // it had existed.
    noter_avant(cle_octets);
    Octets& place = entrees_[std::move(cle_octets)];
    effacer_valeur(place);
    place.assign(valeur.begin(), valeur.end());
    changer();
}

void Stockage::effacer(Vue cle) {
    std::unique_lock verrou(verrou_);
    auto trouve = entrees_.find(Octets(cle.begin(), cle.end()));
    if (trouve == entrees_.end()) return;
    noter_avant(trouve->first);
    effacer_valeur(trouve->second);
    entrees_.erase(trouve);
    changer();
}

std::vector<Octets> Stockage::cles(Vue prefixe) const {
    std::shared_lock verrou(verrou_);
    std::vector<Octets> cles;
    // Relies on the map's order keeping keys with a common prefix together. The size test guards
    // std::equal against reading past a shorter key.
    for (auto it = entrees_.lower_bound(Octets(prefixe.begin(), prefixe.end()));
         it != entrees_.end() && it->first.size() >= prefixe.size() &&
         std::equal(prefixe.begin(), prefixe.end(), it->first.begin());
         ++it)
        cles.push_back(it->first);
    return cles;
}

std::vector<Entree> Stockage::capturer() const {
    std::shared_lock verrou(verrou_);
    std::vector<Entree> entrees;
    entrees.reserve(entrees_.size());
    for (const auto& [cle, valeur] : entrees_) entrees.emplace_back(cle, Secret(valeur));
    return entrees;
}

// The new map is built before locking. If a key is repeated, the last value wins.
void Stockage::reconstruire(std::vector<Entree> entrees) {
    std::map<Octets, Octets, octets::Ordre> nouvelles;
    for (auto& [cle, valeur] : entrees) {
        Octets& place = nouvelles[cle];
        effacer_valeur(place);
        place.assign(valeur.data(), valeur.data() + valeur.size());
    }
    std::unique_lock verrou(verrou_);
    // Old and new keys are both noted while the old map is still in place, so undoing restores the
    // former and removes the added ones.
    if (avant_) {
        for (const auto& [cle, valeur] : entrees_) noter_avant(cle);
        for (const auto& [cle, valeur] : nouvelles) noter_avant(cle);
    }
    for (auto& [cle, valeur] : entrees_) effacer_valeur(valeur);
    entrees_ = std::move(nouvelles);
    changer();
}

}  // namespace quorlin::mls::stockage
