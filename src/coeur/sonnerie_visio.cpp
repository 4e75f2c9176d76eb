/*
 * Works out from the core's state which ring the offered video calls should have now, compares it
 * with the ring recorded as playing, and acts on the native player when the two differ. A call not
 * yet ended, a current video call or a zero volume all mean no ring. The player is fetched first;
 * without a usable one nothing is computed or recorded.
 */
#include "coeur/sonnerie_visio.hpp"

#include "coeur/etat_interface.hpp"
#include "coeur/inscription.hpp"
#include "commun/journaliseur.hpp"
#include "commun/temps.hpp"
#include "moteur/tonalites.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

namespace quorlin::coeur::sonnerie_visio {
namespace {

// The ring is the video calls' news: their log target carries it.
constexpr std::string_view CIBLE = "quorlin_ruziz_lib::coeur::visio";

using appel::PhaseAppel;

}  // namespace

void mettre_a_jour_sonnerie_visio(coeur::Coeur& coeur) {
    std::shared_ptr<moteur::sonnerie_native::LecteurSonnerie> lecteur;
    {
        std::lock_guard verrou(coeur.sonnerie.verrou);
        lecteur = coeur.sonnerie.valeur;
    }
    if (!lecteur || !lecteur->sonnerie_disponible()) return;

    // Held to the end, so that two callers cannot interleave between comparing, playing and
    // recording. The main lock is taken inside this one, so callers must come without it.
    std::lock_guard verrou_sonnerie(coeur.sonnerie_visio.verrou);
    std::optional<coeur::SonnerieVisio> voulue;
    {
        std::lock_guard verrou(coeur.verrou);
        const auto& etat = coeur.etat;
        const auto appels = etat_interface::vues_appels(etat.appels, commun::temps::maintenant());
        const bool appel_actif =
            std::ranges::any_of(appels, [](const appel::VueAppel& v) { return v.phase != PhaseAppel::Termine; });
        bool fraiche = false;
        if (!appel_actif && !etat.visio_courante) {
            const auto maintenant = coeur.horloge->instant_ms().value_or(0);
            for (const auto& visio : etat.visios_entrantes) {
                auto vue = etat.visios_vues.find(visio.appel);
                // An offer with no first-seen time counts as new. One seen at 10 000 ms rings up
                // to 44 999 ms and is stale at 45 000; the std::min keeps the age at 0 when the
                // clock reads earlier.
                if (etat.visios_vues.empty() || vue == etat.visios_vues.end() ||
                    maintenant - std::min(maintenant, vue->second) < SONNERIE_MAX_MS) {
                    fraiche = true;
                    break;
                }
            }
        }
        if (fraiche) {
            const auto reglage = moteur::tonalites::calculer_reglage_sonnerie(etat.reglages);
            if (reglage.volume > 0) {
                const auto& choix = etat.reglages.peripheriques.sonnerie;
                voulue = coeur::SonnerieVisio{reglage.motif, reglage.volume,
                                              inscription::peripherique_present(choix, etat.peripheriques.hautParleurs)};
            }
        }
    }
    auto& gardee = coeur.sonnerie_visio.valeur;
    if (gardee == voulue) return;
    if (!voulue) {
        lecteur->arreter_sonnerie();
        gardee.reset();
        return;
    }
    const auto wav = moteur::tonalites::synthetiser_sonnerie(voulue->motif, voulue->volume, false);
    if (auto joue = lecteur->jouer_sonnerie(wav, voulue->sortie); !joue)
        commun::journaliseur::journal_avert(CIBLE, "sonnerie vidéo impossible : {}", joue.erreur());
    gardee = std::move(voulue);
}

}  // namespace quorlin::coeur::sonnerie_visio
