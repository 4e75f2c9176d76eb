/*
 * Implements a vault over a map guarded by one mutex. Reads, writes and erases first run the
 * test's probe, then take the lock, then answer the simulated failure if one is set, and only then
 * touch the entries. poser and entrees skip the probe and the failures, so a test can prepare or
 * inspect contents while operations are set to fail.
 */
#include "faux/coffre_memoire.hpp"

#include "commun/crypto.hpp"

namespace quorlin::faux {

using commun::erreur;
using commun::Resultat;

namespace {

// As a real vault keeps its secrets out of the program's memory, a value replaced or erased
// here leaves no copy behind.
void ranger(std::map<std::string, std::string, std::less<>>& entrees, std::string_view nom, std::string_view valeur) {
    auto [place, nouvelle] = entrees.try_emplace(std::string(nom));
    // Done before the assignment, which may free or partly overwrite the old buffer and put the
    // old characters out of reach.
    if (!nouvelle) commun::crypto::effacer(place->second);
    place->second = std::string(valeur);
}

}  // namespace

Resultat<std::optional<std::string>> CoffreMemoire::lire(std::string_view nom) {
    sonder();
    std::lock_guard garde(verrou_);
    if (echec_lecture_) return erreur(*echec_lecture_);
    auto trouve = entrees_.find(nom);
    // A missing name is a success holding no value, distinct from a failed read.
    if (trouve == entrees_.end()) return std::optional<std::string>{};
    return std::optional<std::string>(trouve->second);
}

Resultat<void> CoffreMemoire::ecrire(std::string_view nom, std::string_view valeur) {
    sonder();
    std::lock_guard garde(verrou_);
    if (echec_ecriture_) return erreur(*echec_ecriture_);
    ranger(entrees_, nom, valeur);
    return {};
}

Resultat<void> CoffreMemoire::effacer(std::string_view nom) {
    sonder();
    std::lock_guard garde(verrou_);
    if (echec_effacement_) return erreur(*echec_effacement_);
    // Erasing a name that is not there succeeds too.
    if (auto trouve = entrees_.find(nom); trouve != entrees_.end()) {
        commun::crypto::effacer(trouve->second);
        entrees_.erase(trouve);
    }
    return {};
}

void CoffreMemoire::echouer_lecture(std::optional<std::string> texte) {
    std::lock_guard garde(verrou_);
    echec_lecture_ = std::move(texte);
}

void CoffreMemoire::echouer_ecriture(std::optional<std::string> texte) {
    std::lock_guard garde(verrou_);
    echec_ecriture_ = std::move(texte);
}

void CoffreMemoire::echouer_effacement(std::optional<std::string> texte) {
    std::lock_guard garde(verrou_);
    echec_effacement_ = std::move(texte);
}

std::map<std::string, std::string, std::less<>> CoffreMemoire::entrees() const {
    std::lock_guard garde(verrou_);
    return entrees_;
}

void CoffreMemoire::poser(std::string_view nom, std::string_view valeur) {
    std::lock_guard garde(verrou_);
    ranger(entrees_, nom, valeur);
}

void CoffreMemoire::avant_chaque_appel(std::function<void()> sonde) {
    std::lock_guard garde(verrou_);
    sonde_ = std::move(sonde);
}

void CoffreMemoire::sonder() {
    std::function<void()> sonde;
    {
        std::lock_guard garde(verrou_);
        // Copied so that the probe runs unlocked; it can then call entrees() or poser() without
        // deadlock.
        sonde = sonde_;
    }
    if (sonde) sonde();
}

}  // namespace quorlin::faux
