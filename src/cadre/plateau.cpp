#include "cadre/plateau.hpp"

#include "cadre/application.hpp"
#include "cadre/pont.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/ne_pas_deranger.hpp"

namespace quorlin::cadre::plateau {

using plateforme::bureau::DescriptionPlateau;
using plateforme::bureau::EvenementFenetre;
using plateforme::bureau::GenreElement;

DescriptionPlateau description_plateau(bool ne_pas_deranger) {
    return {"quorlin",
            "Quorlin Ruziz",
            {{"afficher", "Afficher Quorlin Ruziz", GenreElement::Simple, true, false},
             {"npd", "Ne pas déranger", GenreElement::Case, true, ne_pas_deranger},
             {"", "", GenreElement::Separateur, true, false},
             {"quitter", "Quitter", GenreElement::Simple, true, false}}};
}

commun::Resultat<void> construire_plateau(application::Application& application,
                                          bool ne_pas_deranger) {
    auto cree = application.bureau().creer_plateau(
        description_plateau(ne_pas_deranger),
        [&application](std::string_view identifiant) { sur_menu_plateau(application, identifiant); });
    if (!cree) return cree;
    application.element_npd = true;
    return {};
}

void sur_menu_plateau(application::Application& application, std::string_view identifiant) {
    if (identifiant == "quitter") {
        application.quitter(0);
    } else if (identifiant == "afficher") {
        pont::afficher_fenetre_principale(application);
    } else if (identifiant == "npd") {
        // The item toggles what the state says, not what the menu's own mark shows; from here a
        // pause lasts the default time. Without a core there is nothing to switch, and the
        // mark, which the menu toggled by itself, goes back to what is true: off.
        bool actif = false;
        if (application.coeur) {
            actif = !coeur::etat_interface::construire_etat_interface(*application.coeur).ne_pas_deranger;
            (void)coeur::ne_pas_deranger::regler_ne_pas_deranger(*application.coeur, actif, std::nullopt);
        }
        application.bureau().cocher("npd", actif);
    }
}

bool sur_evenement_fenetre_principale(application::Application& application,
                                      EvenementFenetre evenement) {
    if (evenement != EvenementFenetre::DemandeFermeture) return false;
    (void)application.bureau().cacher("main");
    return true;
}

}  // namespace quorlin::cadre::plateau
