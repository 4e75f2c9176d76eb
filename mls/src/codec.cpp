#include "mls/codec.hpp"

#include <algorithm>

namespace quorlin::mls::codec {

namespace {

std::size_t taille_pour(std::uint64_t n) {
    if (n < 0x40) return 1;
    if (n < 0x4000) return 2;
    if (n <= LONGUEUR_MAX) return 4;
    throw std::length_error("longueur au-delà de 30 bits");
}

void ecrire_longueur(std::uint8_t* sortie, std::size_t taille, std::uint64_t n) {
    static constexpr std::uint8_t PREFIXES[] = {0, 0x00, 0x40, 0, 0x80};
    for (std::size_t i = 0; i < taille; ++i)
        sortie[i] = static_cast<std::uint8_t>(n >> (8 * (taille - 1 - i)));
    sortie[0] |= PREFIXES[taille];
}

}  // namespace

void Ecrivain::agrandir(std::size_t n) {
    Octets plus;
    plus.reserve(capacite_pour(n));
    plus.assign(sortie_.begin(), sortie_.end());
    mls::octets::effacer(sortie_.data(), sortie_.size());
    sortie_.swap(plus);
}

void Ecrivain::longueur(std::uint64_t n) {
    std::uint8_t tampon[4];
    std::size_t taille = taille_pour(n);
    ecrire_longueur(tampon, taille, n);
    octets(Vue(tampon, taille));
}

std::size_t Ecrivain::ouvrir_bloc() {
    std::size_t debut = sortie_.size();
    zeros(4);
    return debut;
}

void Ecrivain::fermer_bloc(std::size_t debut) {
    std::uint64_t n = sortie_.size() - debut - 4;
    std::size_t taille = taille_pour(n);
    auto position = sortie_.begin() + static_cast<std::ptrdiff_t>(debut);
    if (taille < 4) sortie_.erase(position, position + static_cast<std::ptrdiff_t>(4 - taille));
    ecrire_longueur(sortie_.data() + debut, taille, n);
}

void Lecteur::echouer(std::string_view raison) {
    if (raison_->empty()) raison_->assign(raison);
}

Vue Lecteur::prendre(std::size_t n) {
    if (echec()) return {};
    if (n > reste()) {
        echouer("données tronquées");
        return {};
    }
    Vue v = donnees_.subspan(pos_, n);
    pos_ += n;
    return v;
}

std::size_t taille_longueur(std::uint8_t premier) noexcept {
    static constexpr std::size_t TAILLES[] = {1, 2, 4, 0};
    return TAILLES[premier >> 6];
}

std::uint64_t Lecteur::longueur() {
    if (echec()) return 0;
    if (fin()) {
        echouer("données tronquées");
        return 0;
    }
    std::size_t taille = taille_longueur(donnees_[pos_]);
    if (taille == 0) {
        echouer("longueur invalide");
        return 0;
    }
    Vue v = prendre(taille);
    if (v.empty()) return 0;
    std::uint64_t n = v[0] & 0x3f;
    for (std::size_t i = 1; i < v.size(); ++i) n = n << 8 | v[i];
    // One value, one encoding: a length written longer than needed is refused.
    static constexpr std::uint64_t MINIMUMS[] = {0, 0, 0x40, 0, 0x4000};
    if (n < MINIMUMS[taille]) {
        echouer("longueur non minimale");
        return 0;
    }
    return n;
}

Lecteur Lecteur::sous_lecteur(std::size_t n) { return Lecteur(prendre(n), raison_); }

namespace detail {

void champ_incoherent() {
    throw std::logic_error("champ conditionnel incohérent avec les champs qui le gouvernent");
}

}  // namespace detail

}  // namespace quorlin::mls::codec
