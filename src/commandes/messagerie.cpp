#include "commandes/messagerie.hpp"

#include "coeur/etat_interface.hpp"
#include "commandes/outils.hpp"

#include <utility>

namespace quorlin::commandes::messagerie {

using commun::json::Valeur;
using outils::le_coeur;

void messagerie_premier_plan(coeur::coeur::Coeur& coeur, bool visible) {
    {
        std::lock_guard verrou(coeur.verrou);
        if (std::exchange(coeur.etat.lien.messagerie_poste_visible, visible) == visible) return;
    }
    // The directory re-read planned on coming back to the foreground joins with the presence
    // refresh that plans it.
    coeur.signal_lien_standard.reveiller();
    coeur.signal_messages.reveiller_tous();
}

void fenetre_active(coeur::coeur::Coeur& coeur, bool active) {
    std::lock_guard verrou(coeur.verrou);
    coeur.etat.lien.fenetre_active = active ? 1 : 0;
}

void fil_affiche(coeur::coeur::Coeur& coeur, std::optional<std::string> fil) {
    std::lock_guard verrou(coeur.verrou);
    coeur.etat.lien.fil_affiche = std::move(fil);
}

void oublier_fil_notifie(coeur::coeur::Coeur& coeur) {
    {
        std::lock_guard verrou(coeur.verrou);
        coeur.etat.lien.fil_notifie.reset();
        coeur.etat.lien.fil_a_ouvrir.reset();
    }
    coeur::etat_interface::publier_etat(coeur);
}

ResultatCommande messagerie_premier_plan(ContexteCommande& contexte, const Arguments& arguments) {
    const auto visible = arguments.lire<bool>("visible");
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    messagerie_premier_plan(**coeur, visible);
    return Valeur(nullptr);
}

ResultatCommande fenetre_active(ContexteCommande& contexte, const Arguments& arguments) {
    const auto active = arguments.lire<bool>("active");
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    fenetre_active(**coeur, active);
    return Valeur(nullptr);
}

ResultatCommande fil_affiche(ContexteCommande& contexte, const Arguments& arguments) {
    auto fil = arguments.lire<std::optional<std::string>>("fil");
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    fil_affiche(**coeur, std::move(fil));
    return Valeur(nullptr);
}

ResultatCommande oublier_fil_notifie(ContexteCommande& contexte, const Arguments&) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    oublier_fil_notifie(**coeur);
    return Valeur(nullptr);
}

ResultatCommande relire_messages(ContexteCommande& contexte, const Arguments&) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    (*coeur)->signal_lien_standard.reveiller();
    (*coeur)->signal_messages.reveiller_tous();
    return Valeur(nullptr);
}

ResultatCommande relire_visio(ContexteCommande& contexte, const Arguments&) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    (*coeur)->signal_visio.reveiller();
    return Valeur(nullptr);
}

}  // namespace quorlin::commandes::messagerie
