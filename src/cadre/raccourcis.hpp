#pragma once
// The system side of the settings: the five global shortcuts (answer, hang up, mute, dial pad,
// transfer panel) that work while the window is hidden, launch at log-on, whether the mini
// window stays above the others, and the light or dark theme of what GTK draws for the page.
// Registered at set-up and again when the settings change; a pressed shortcut acts on the call
// the current state points to, through the same core operations as the page's commands.
//
// An accelerator that is empty, unreadable or already held by another program leaves only its
// own action without a shortcut; nothing is reported. On a Wayland session the desktop offers no
// global shortcuts to a program: none is registered there.

#include "commun/resultat.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::cadre::application {
class Application;
}
namespace quorlin::coffre::reglages {
struct Reglages;
}
namespace quorlin::coeur::coeur {
struct Coeur;
}

namespace quorlin::cadre::raccourcis {

// The registered shortcuts: identifier → action ("decrocher", "raccrocher", "muet", "composer",
// "transferer"), replaced whole at each registration.
struct RaccourcisActifs {
    std::mutex verrou;
    std::map<std::uint32_t, std::string> actions;
};

// The hang-up and mute of a call as the page's commands carry them out (the state changed, the
// actions carried out, the state published): the commands above the frame hand them over once at
// start. Until then those two shortcuts do nothing.
struct ActionsAppel {
    commun::Resultat<void> (*raccrocher)(const std::shared_ptr<coeur::coeur::Coeur>& coeur, std::string_view id) =
        nullptr;
    commun::Resultat<void> (*muet)(const std::shared_ptr<coeur::coeur::Coeur>& coeur, std::string_view id,
                                   bool muet) = nullptr;
};
void definir_actions_appel(ActionsAppel actions);

// Launch at log-on, the shortcuts (only when `avant` is none or one of the five accelerators
// changed), the mini window's always-on-top state and (when `avant` is none or the theme changed)
// GTK's dark preference, from `apres`. Never fails. On the main thread.
void enregistrer_raccourcis(application::Application& application, const coffre::reglages::Reglages* avant,
                            const coffre::reglages::Reglages& apres);

// A press (or release, which does nothing) of a registered shortcut. On the main thread.
void sur_raccourci(application::Application& application, std::uint32_t identifiant, bool presse);

}  // namespace quorlin::cadre::raccourcis
