#include "coeur/veille.hpp"

#include "cadre/journaliseur.hpp"
#include "coeur/commandes_appel.hpp"
#include "coeur/etat_interface.hpp"
#include "commun/taches.hpp"

#include <algorithm>

namespace quorlin::coeur::veille {
namespace {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::coeur::veille";

}  // namespace

bool existe_appel_actif(const std::vector<appel::Appel>& appels, commun::temps::Instant maintenant) {
    const auto vues = etat_interface::vues_appels(appels, maintenant);
    return std::any_of(vues.begin(), vues.end(), [](const auto& v) { return v.phase != appel::PhaseAppel::Termine; });
}

bool conditions_veille(const coeur::EtatVeille& veille, bool standard_configure, bool appel_en_cours,
                       coeur::InstantMonotone maintenant) {
    if (appel_en_cours || !veille.veille_permise || !veille.veille_armee || veille.en_veille || !standard_configure)
        return false;
    return !veille.repos_depuis || maintenant < *veille.repos_depuis || maintenant - *veille.repos_depuis >= REPOS_MS;
}

bool marquer_sonde_flux(coeur::EtatCoeur& etat, coeur::InstantMonotone maintenant) {
    if (!etat.standard.configure || etat.veille.en_veille || etat.veille.sonde_flux_depuis) return false;
    etat.veille.sonde_flux_depuis = maintenant;
    return true;
}

void appel_ferme_avant_sonnerie(coeur::Coeur& coeur) {
    const auto maintenant = coeur.horloge ? coeur.horloge->instant_ms().value_or(0) : 0;
    bool marque = false;
    {
        std::lock_guard verrou(coeur.verrou);
        marque = marquer_sonde_flux(coeur.etat, maintenant);
    }
    if (marque) cadre::journaliseur::journal_info(CIBLE, "appel fermé avant d'avoir sonné : le flux SIP du standard est sondé");
}

void inscription_retrouvee(const std::shared_ptr<coeur::Coeur>& coeur) {
    std::vector<std::string> ids;
    {
        std::lock_guard verrou(coeur->verrou);
        ids = std::exchange(coeur->etat.veille.raccrochages_differes, {});
    }
    if (ids.empty()) return;
    cadre::journaliseur::journal_info(CIBLE, "raccrochage différé envoyé ({})", "inscription retrouvée");
    commun::taches::lancer_tache(
        [coeur, ids = std::move(ids)] { commandes_appel::raccrocher_differes(coeur, ids); });
}

}  // namespace quorlin::coeur::veille
