#include "cadre/sortie.hpp"

#include "cadre/application.hpp"
#include "coeur/coeur.hpp"
#include "coeur/superviseur.hpp"
#include "moteur/orphelins.hpp"

#include <chrono>

namespace quorlin::cadre::sortie {

void sur_sortie_application(application::Application& application) {
    // Without a core nothing was started, and there is nothing to clean up.
    const auto noyau = application.coeur;
    if (!noyau) return;

    // The open video room's call is hung up here with the video issue.

    // In one hold of the lock: the running supervisor then ends instead of restarting the engine
    // it sees stopping.
    std::shared_ptr<moteur::pilote::PiloteMoteur> pilote;
    {
        std::lock_guard verrou(noyau->verrou);
        pilote = coeur::superviseur::retirer_moteur(noyau->etat);
    }
    if (pilote) pilote->arreter_moteur_et_attendre(std::chrono::milliseconds(1500));
    pilote.reset();

    moteur::orphelins::arreter_moteurs_orphelins(noyau->demarrage.dossier / "moteur", 0);
}

}  // namespace quorlin::cadre::sortie
