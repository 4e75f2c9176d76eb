#include "cadre/sortie.hpp"

#include "cadre/application.hpp"
#include "cadre/pont.hpp"
#include "coeur/coeur.hpp"
#include "coeur/finalisations.hpp"
#include "coeur/superviseur.hpp"
#include "commun/http_arret.hpp"
#include "commun/journaliseur.hpp"
#include "moteur/orphelins.hpp"
#include "standard/visio.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

namespace quorlin::cadre::sortie {
namespace {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::cadre::sortie";

void fermer_pont(application::Application& application) {
    if (auto pont = std::dynamic_pointer_cast<pont::PontApplication>(application.pont)) pont->fermer();
}

}  // namespace

bool sur_sortie_application(application::Application& application) {
    // Without a core nothing was started, and there is nothing to clean up.
    const auto noyau = application.coeur;
    if (!noyau) {
        fermer_pont(application);
        return true;
    }

    const auto echeance = std::chrono::steady_clock::now() + BORNE_SORTIE;
    // The open video room's call is hung up first, within its bound, while the relay client and
    // the bridge still serve.
    standard::visio::raccrocher_visio_bloquant(noyau);

    // Every network wait (the page's long polls, an update check on a server that never answers)
    // ends at once with an error, and so do those of clients made until the core's tasks have
    // ended; then the core's loops end and no engine starts any more. A task that sees the stop
    // finds the network already cut. Local work already under way goes on.
    auto coupure = commun::http::arreter_tous_les_clients();
    coeur::coeur::arreter_taches(*noyau);

    // In one hold of the lock: the running supervisor then ends instead of restarting the engine
    // it sees stopping, and the calls it carried end with their history lines. Once the engine
    // has exited, their recordings are complete and handed over.
    coeur::superviseur::MoteurRetire retire;
    {
        std::lock_guard verrou(noyau->verrou);
        retire = coeur::superviseur::retirer_moteur(noyau->etat);
    }
    coeur::superviseur::arreter_moteur_retire(noyau, std::move(retire), ATTENTE_MOTEUR);

    moteur::orphelins::arreter_moteurs_orphelins(noyau->demarrage.dossier / "moteur", 0);

    const auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(echeance - std::chrono::steady_clock::now());
    bool finies = noyau->taches.attendre_fin(std::max(reste, std::chrono::milliseconds(0)));
    // Past the bound only a recording being finalised holds the exit; the task that ran it ends
    // right after it.
    if (!finies && coeur::finalisations::attendre_finalisations(ATTENTE_ENREGISTREMENT))
        finies = noyau->taches.attendre_fin(std::chrono::milliseconds(200));
    if (!finies) {
        commun::journaliseur::journal_avert(CIBLE, "des tâches tournent encore à la sortie");
        // They may still make clients: those refuse their requests for good.
        coupure.garder_jusqua_la_fin();
    }
    fermer_pont(application);
    return finies;
}

}  // namespace quorlin::cadre::sortie
