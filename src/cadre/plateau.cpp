#include "cadre/plateau.hpp"

#include "cadre/application.hpp"
#include "cadre/pont.hpp"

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
        // Do-not-disturb lives in the core, which switches it here once it is part of the
        // program. Without it there is nothing to switch, and the mark, which the menu toggled
        // by itself, goes back to what is true: off.
        application.bureau().cocher("npd", false);
    }
}

bool sur_evenement_fenetre_principale(application::Application& application,
                                      EvenementFenetre evenement) {
    if (evenement != EvenementFenetre::DemandeFermeture) return false;
    (void)application.bureau().cacher("main");
    return true;
}

}  // namespace quorlin::cadre::plateau
