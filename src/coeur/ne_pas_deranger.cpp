#include "coeur/ne_pas_deranger.hpp"

#include "coeur/confort.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/sauvegardes.hpp"
#include "commun/journaliseur.hpp"
#include "moteur/commandes.hpp"

#include <algorithm>
#include <chrono>

namespace quorlin::coeur::ne_pas_deranger {
namespace {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib::coeur";

commun::temps::Instant maintenant(coeur::Coeur& coeur) {
    return commun::temps::Instant(std::chrono::milliseconds(coeur.horloge->horodatage_ms()));
}

}  // namespace

commun::Resultat<void> regler_ne_pas_deranger(coeur::Coeur& coeur, bool actif, std::optional<std::uint32_t> minutes) {
    bool compte_sip = false;
    std::shared_ptr<moteur::pilote::PiloteMoteur> pilote;
    {
        std::lock_guard verrou(coeur.verrou);
        auto& etat = coeur.etat;
        etat.ne_pas_deranger = actif;
        etat.reglages.nePasDeranger = actif;
        const std::uint32_t m = minutes.value_or(MINUTES_PAR_DEFAUT);
        if (!actif || m == 0)
            etat.reglages.nePasDerangerJusqua.reset();
        else
            etat.reglages.nePasDerangerJusqua = maintenant(coeur) + std::chrono::minutes(std::min(m, MINUTES_MAX));
        compte_sip = etat.compte_sip_configure;
        if (etat.moteur) pilote = *etat.moteur;
    }
    // The pause holds in memory even when the file cannot take it: the next save of the settings
    // writes it, and the caller is told it was not kept.
    auto sauve = sauvegardes::sauvegarder_reglages(coeur);
    // The engine's answer is not awaited: a refusal changes nothing the user could act on.
    if (pilote && compte_sip) (void)pilote->envoyer_commande(moteur::commandes::ReglerNePasDeranger{actif});
    etat_interface::publier_etat(coeur);
    confort::synchroniser_confort(coeur, false);
    return sauve;
}

bool terminer_pause_echue(coeur::Coeur& coeur) {
    {
        std::lock_guard verrou(coeur.verrou);
        const auto& reglages = coeur.etat.reglages;
        if (!reglages.nePasDeranger || !reglages.nePasDerangerJusqua) return false;
        if (maintenant(coeur) < *reglages.nePasDerangerJusqua) return false;
    }
    commun::journaliseur::journal_info(CIBLE, "ne pas déranger : fin de la pause");
    (void)regler_ne_pas_deranger(coeur, false, std::nullopt);
    return true;
}

}  // namespace quorlin::coeur::ne_pas_deranger
