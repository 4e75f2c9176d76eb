#pragma once
// One run of the program per user. The first start holds a lock in the user's private runtime
// folder for as long as it runs; a later start finds it held, says so in one line and ends
// before it touches the data folder or the engine. Handing the second start's arguments over to
// the first (its deep links, showing the window) is to go through a Unix socket beside the lock.

#include "commun/resultat.hpp"

#include <filesystem>
#include <string_view>

namespace quorlin::cadre::instance_unique {

inline constexpr std::string_view FICHIER_VERROU = "re.quorlin.ruziz.verrou";
inline constexpr std::string_view DEJA_LANCE = "Quorlin Ruziz est déjà lancé pour cet utilisateur.";

// The lock of one run: held from `prendre` until the object (or the process) goes.
class VerrouInstance {
public:
    VerrouInstance() = default;
    VerrouInstance(VerrouInstance&& autre) noexcept;
    VerrouInstance& operator=(VerrouInstance&& autre) noexcept;
    VerrouInstance(const VerrouInstance&) = delete;
    VerrouInstance& operator=(const VerrouInstance&) = delete;
    ~VerrouInstance();

    // Opens FICHIER_VERROU in `dossier` (created 0600, never through a link, not inherited by
    // children) and locks it without waiting. The error is the system's text.
    static commun::Resultat<VerrouInstance> prendre(const std::filesystem::path& dossier);

    // This run holds the lock: no other run of the program is there.
    bool premiere() const { return descripteur_ >= 0; }

private:
    int descripteur_ = -1;
};

// At start-up: the lock in the user's private runtime folder. When another run holds it, the
// line DEJA_LANCE goes to standard error and the process ends (status 0). When the lock cannot
// be used at all, a warning is logged and the program runs unguarded.
VerrouInstance garder_instance_unique();

}  // namespace quorlin::cadre::instance_unique
