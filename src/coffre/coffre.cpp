/*
 * Reads, writes and erases named secrets in the platform's credential store, keeping the last
 * known result for each name in memory. Each public operation takes the lock, builds and checks
 * the store entry for the name, calls the store, then brings the cache into line with the outcome.
 * A success records the value or its absence; a failed write or erase drops the name, so the next
 * read asks the store again.
 */
#include "coffre/coffre.hpp"

#include "commun/crypto.hpp"
#include "plateforme/secrets.hpp"

#include <fmt/format.h>

namespace quorlin::coffre::coffre {

using commun::erreur;
using commun::Resultat;
using plateforme::secrets::EntreeSecrete;

namespace {

// The credential store's limits, checked before every call to it.
constexpr std::size_t LIMITE_UTILISATEUR = 513;   // bytes of the entry name
constexpr std::size_t LIMITE_CIBLE = 32767;       // bytes of the target name
constexpr std::size_t LIMITE_VALEUR_UTF16 = 2560;  // bytes of the value once encoded as UTF-16

std::string description_trop_long(std::string_view attribut, std::size_t limite) {
    return fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribut, limite);
}

// The number of UTF-16 code units of a UTF-8 text: one per character, two for a character
// outside the Basic Multilingual Plane.
std::size_t unites_utf16(std::string_view texte) {
    std::size_t unites = 0;
    for (unsigned char c : texte) {
        // Continuation bytes (10xxxxxx) are skipped, so each character counts once, at its lead
        // byte. A lead byte from 0xF0 up starts a four-byte character and counts again for its
        // surrogate pair: "é" (C3 A9) gives 1, "😀" (F0 9F 98 80) gives 2.
        if ((c & 0xC0) != 0x80) ++unites;
        if (c >= 0xF0) ++unites;
    }
    return unites;
}

Resultat<EntreeSecrete> creer_entree_coffre(std::string_view nom) {
    EntreeSecrete entree{fmt::format("{}.{}", nom, NOM_SERVICE), std::string(nom), std::string(NOM_SERVICE)};
    if (entree.utilisateur.size() > LIMITE_UTILISATEUR)
        return erreur(description_trop_long("user", LIMITE_UTILISATEUR));
    if (entree.cible.empty()) return erreur(fmt::format("Attribute {} is invalid: {}", "target", "cannot be empty"));
    if (entree.cible.size() > LIMITE_CIBLE) return erreur(description_trop_long("target", LIMITE_CIBLE));
    return entree;
}

}  // namespace

CoffreSysteme::CoffreSysteme() : CoffreSysteme(plateforme::secrets::creer_magasin_secret_service()) {}

CoffreSysteme::CoffreSysteme(std::shared_ptr<plateforme::secrets::MagasinSecrets> magasin)
    : magasin_(std::move(magasin)) {}

CoffreSysteme::~CoffreSysteme() {
    for (auto& [nom, valeur] : cache_)
        if (valeur) commun::crypto::effacer(*valeur);
}

// Takes no lock itself: the caller must already hold `verrou_`, which is not recursive. The same
// goes for `retenir`.
void CoffreSysteme::oublier(std::string_view nom) {
    auto trouve = cache_.find(nom);
    if (trouve == cache_.end()) return;
    if (trouve->second) commun::crypto::effacer(*trouve->second);
    cache_.erase(trouve);
}

void CoffreSysteme::retenir(std::string_view nom, std::optional<std::string> valeur) {
    // `emplace` leaves an existing key untouched, so without this removal the old value would stay
    // in the cache.
    oublier(nom);
    cache_.emplace(std::string(nom), std::move(valeur));
}

Resultat<std::optional<std::string>> CoffreSysteme::lire(std::string_view nom) {
    std::lock_guard garde(verrou_);
    // A key present with an empty optional is a hit too: it means known to be absent.
    if (auto trouve = cache_.find(nom); trouve != cache_.end()) return trouve->second;

    auto entree = creer_entree_coffre(nom);
    if (!entree) return erreur(entree.erreur());
    auto lu = magasin_->lire(*entree);
    // A failed read is not cached, so the next call tries the store again.
    if (!lu) return erreur("coffre illisible : " + lu.erreur());
    retenir(nom, *lu);
    return std::move(lu).valeur();
}

Resultat<void> CoffreSysteme::ecrire(std::string_view nom, std::string_view valeur) {
    std::lock_guard garde(verrou_);
    auto entree = creer_entree_coffre(nom);
    if (!entree) {
        oublier(nom);
        return erreur(entree.erreur());
    }
    // Two bytes per unit: 1280 units make 2560 bytes and pass, 1281 make 2562 and are refused
    // before the store is called.
    Resultat<void> ecrit = unites_utf16(valeur) * 2 > LIMITE_VALEUR_UTF16
                               ? erreur(description_trop_long("password encoded as UTF-16", LIMITE_VALEUR_UTF16))
                               : magasin_->ecrire(*entree, valeur);
    if (!ecrit) {
        oublier(nom);
        return erreur("écriture dans le coffre impossible : " + ecrit.erreur());
    }
    retenir(nom, std::string(valeur));
    return {};
}

Resultat<void> CoffreSysteme::effacer(std::string_view nom) {
    std::lock_guard garde(verrou_);
    auto entree = creer_entree_coffre(nom);
    if (!entree) {
        oublier(nom);
        return erreur(entree.erreur());
    }
    auto efface = magasin_->effacer(*entree);
    if (!efface) {
        oublier(nom);
        return erreur(efface.erreur());
    }
    // Caches the absence rather than just forgetting the name, which spares the next read a store
    // call.
    retenir(nom, std::nullopt);
    return {};
}

}  // namespace quorlin::coffre::coffre
