#include "mls/stockage.hpp"

#include <algorithm>
#include <mutex>

namespace quorlin::mls::stockage {

namespace {

// Values hold private keys and epoch secrets: an entry that goes is wiped first.
void effacer_valeur(Octets& valeur) { octets::effacer(valeur.data(), valeur.size()); }

}  // namespace

Stockage::Stockage(std::vector<Entree> entrees) { reconstruire(std::move(entrees)); }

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
    Octets& place = entrees_[Octets(cle.begin(), cle.end())];
    effacer_valeur(place);
    place.assign(valeur.begin(), valeur.end());
}

void Stockage::effacer(Vue cle) {
    std::unique_lock verrou(verrou_);
    auto trouve = entrees_.find(Octets(cle.begin(), cle.end()));
    if (trouve == entrees_.end()) return;
    effacer_valeur(trouve->second);
    entrees_.erase(trouve);
}

std::vector<Octets> Stockage::cles(Vue prefixe) const {
    std::shared_lock verrou(verrou_);
    std::vector<Octets> cles;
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

void Stockage::reconstruire(std::vector<Entree> entrees) {
    std::map<Octets, Octets, octets::Ordre> nouvelles;
    for (auto& [cle, valeur] : entrees) {
        Octets& place = nouvelles[cle];
        effacer_valeur(place);
        place.assign(valeur.data(), valeur.data() + valeur.size());
    }
    std::unique_lock verrou(verrou_);
    for (auto& [cle, valeur] : entrees_) effacer_valeur(valeur);
    entrees_ = std::move(nouvelles);
}

}  // namespace quorlin::mls::stockage
