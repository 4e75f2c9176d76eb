#pragma once
// A hook on the lowest write of stored files, installed for one test's scope: it can fail a write
// as a full disk would, pause it, or watch it.

#include "coffre/fichier_local.hpp"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quorlin::faux {

class PanneEcriture {
public:
    explicit PanneEcriture(coffre::fichier_local::PanneEcriture panne) {
        coffre::fichier_local::simuler_panne_ecriture(std::move(panne));
    }
    ~PanneEcriture() { coffre::fichier_local::simuler_panne_ecriture(nullptr); }
    PanneEcriture(const PanneEcriture&) = delete;
    PanneEcriture& operator=(const PanneEcriture&) = delete;

    // Every write of the file named `nom` fails as on a full disk.
    static PanneEcriture disque_plein(std::string_view nom) {
        return PanneEcriture([nom = std::string(nom)](const std::filesystem::path& cible) {
            return cible.filename() == nom ? std::optional<int>(ENOSPC) : std::nullopt;
        });
    }
};

}  // namespace quorlin::faux
