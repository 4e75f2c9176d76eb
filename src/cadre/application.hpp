#pragma once
// The application handle: the desktop, the constant context, and the values the application keeps
// for its whole life and hands to commands and handlers (its managed states). Set-up registers
// each state once, on the main thread, before any page command is handled; afterwards they are
// only read.

#include "cadre/configuration.hpp"
#include "cadre/liens.hpp"
#include "cadre/raccourcis.hpp"
#include "plateforme/bureau.hpp"
#include "plateforme/mise_a_jour.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

namespace quorlin::coffre::coffre {
class Coffre;
}

namespace quorlin::coeur::pont {
class PontInterface;
}

namespace quorlin::coeur::coeur {
struct Coeur;
}

namespace quorlin::natif::services_natifs {
struct EtatNatif;
}

namespace quorlin::e2e::etat {
struct EtatE2e;
}

namespace quorlin::cadre::application {

class Application {
public:
    Application(plateforme::bureau::Bureau& bureau,
                const configuration::ContexteApplication& contexte)
        : reglages_maj(configuration::reglages_maj(contexte)), bureau_(bureau), contexte_(contexte) {}
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    plateforme::bureau::Bureau& bureau() { return bureau_; }
    const configuration::ContexteApplication& contexte() const { return contexte_; }

    // Ends the main loop with this exit code; the exit handling runs after it (demarrage).
    void quitter(int code) { bureau_.quitter(code); }

    // ---- Managed states (set-up) ----
    // The data folder, once resolved.
    std::optional<std::filesystem::path> dossier_donnees;
    // The vault shared by the core and the end-to-end store.
    std::shared_ptr<coffre::coffre::Coffre> coffre;
    // The SIP engine the core starts.
    std::filesystem::path chemin_moteur;
    // The page bridge handed to the core.
    std::shared_ptr<coeur::pont::PontInterface> pont;
    // The tray's do-not-disturb check item exists (the do-not-disturb command sets its mark).
    bool element_npd = false;
    // The core, once built; absent until set-up has built it (the exit handling then has
    // nothing to clean up).
    std::shared_ptr<coeur::coeur::Coeur> coeur;
    // The native-services state: the platform's services shared by the commands.
    std::shared_ptr<natif::services_natifs::EtatNatif> natif;
    // The end-to-end store: the personal space of this installation.
    std::shared_ptr<e2e::etat::EtatE2e> e2e;

    // ---- Managed states that exist before set-up runs ----
    // Self-update: where the manifest is and the key that verifies archives (the context's values
    // unless a test points them elsewhere), and the installation folder. Read by the update
    // tasks, never changed once the page can call them.
    plateforme::mise_a_jour::ReglagesMaj reglages_maj;
    // An update has been installed by this run: a restart goes into it.
    std::atomic<bool> maj_installee{false};
    // The program the page's restart asked for: once the main loop and the exit handling are
    // over, the process becomes that program (demarrage).
    std::optional<std::filesystem::path> relance;
    // The links' repeat guard, and what links leave for the page.
    liens::AntiDoublon anti_doublon;
    liens::LiensEnAttente liens_en_attente;
    // The registered global shortcuts and their actions.
    raccourcis::RaccourcisActifs raccourcis_actifs;

private:
    plateforme::bureau::Bureau& bureau_;
    const configuration::ContexteApplication& contexte_;
};

}  // namespace quorlin::cadre::application
