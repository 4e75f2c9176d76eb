#pragma once
// An in-memory vault for tests: entries in a map, and each operation can be told to fail with
// the text it should answer. It has no cache of its own, so what a test puts in is what the next
// read sees.

#include "coffre/coffre.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quorlin::faux {

class CoffreMemoire final : public coffre::coffre::Coffre {
public:
    // The texts a real vault would answer for a store failure.
    static constexpr std::string_view ECHEC_LECTURE = "coffre illisible : Platform secure storage failure: panne simulée";
    static constexpr std::string_view ECHEC_ECRITURE =
        "écriture dans le coffre impossible : Platform secure storage failure: panne simulée";
    static constexpr std::string_view ECHEC_EFFACEMENT = "Platform secure storage failure: panne simulée";

    commun::Resultat<std::optional<std::string>> lire(std::string_view nom) override;
    commun::Resultat<void> ecrire(std::string_view nom, std::string_view valeur) override;
    commun::Resultat<void> effacer(std::string_view nom) override;

    // Until told otherwise, every read, write or erase fails with `texte`; none restores it.
    void echouer_lecture(std::optional<std::string> texte = std::string(ECHEC_LECTURE));
    void echouer_ecriture(std::optional<std::string> texte = std::string(ECHEC_ECRITURE));
    void echouer_effacement(std::optional<std::string> texte = std::string(ECHEC_EFFACEMENT));

    // The stored entries, bypassing the failures; for setting up and checking a test.
    std::map<std::string, std::string, std::less<>> entrees() const;
    void poser(std::string_view nom, std::string_view valeur);

    // Called at the start of every read, write or erase, outside the vault's own lock: lets a
    // test see which locks of the caller are held while the vault is reached.
    void avant_chaque_appel(std::function<void()> sonde);

private:
    mutable std::mutex verrou_;
    std::map<std::string, std::string, std::less<>> entrees_;
    std::optional<std::string> echec_lecture_, echec_ecriture_, echec_effacement_;
    std::function<void()> sonde_;

    void sonder();
};

}  // namespace quorlin::faux
