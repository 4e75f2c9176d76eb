#pragma once
// The desktop session's credential store (the Secret Service), behind a small interface so that
// the vault never sees D-Bus or libsecret.
//
// One item per entry, in one collection (the default one), never prompting: a locked, missing or
// silent store is an error, never a wait for a password dialog.

#include "commun/resultat.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::plateforme::secrets {

// How one entry is named in the store: the item is found by its target alone; the user and
// service names are kept beside it to describe the item.
struct EntreeSecrete {
    std::string cible;        // "<entry name>.<service name>", also the item's label
    std::string utilisateur;  // the entry name
    std::string service;
};

// Errors are the credential layer's descriptions, which the vault prefixes with its own texts.
class MagasinSecrets {
public:
    virtual ~MagasinSecrets() = default;
    // Absent when the store holds no item for the entry.
    virtual commun::Resultat<std::optional<std::string>> lire(const EntreeSecrete& entree) = 0;
    // Creates or replaces the entry's item.
    virtual commun::Resultat<void> ecrire(const EntreeSecrete& entree, std::string_view valeur) = 0;
    // A missing item counts as deleted.
    virtual commun::Resultat<void> effacer(const EntreeSecrete& entree) = 0;
};

// The descriptions the layer gives, filled with what the store reported.
std::string description_acces_impossible(std::string_view detail);  // no store, locked, no answer
std::string description_defaillance(std::string_view detail);       // any other failure
inline constexpr std::string_view DESCRIPTION_NON_UTF8 = "Data is not UTF-8 encoded";

struct OptionsSecretService {
    // The collection: an alias, or a D-Bus object path (starting with "/"); tests use a
    // collection of their own so that they can lock it.
    std::string collection = "default";
    // A store call that has not answered after this long is cancelled and reported as
    // inaccessible (a prompt nobody can answer would otherwise wait for ever).
    std::chrono::milliseconds delai{10000};
};

std::shared_ptr<MagasinSecrets> creer_magasin_secret_service(OptionsSecretService options = {});

}  // namespace quorlin::plateforme::secrets
