#include "commandes/poste.hpp"

#include "coeur/appairage.hpp"
#include "coeur/lignes_poste.hpp"
#include "commandes/outils.hpp"

namespace quorlin::commandes::poste {
namespace {

using outils::le_coeur;
using outils::valeur_ou_refus;

}  // namespace

ResultatCommande appairer_poste(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    const auto code = arguments.lire<std::string>("code");
    const auto nom = arguments.lire<std::optional<std::string>>("nom");
    return valeur_ou_refus(coeur::appairage::appairer_poste(
        *coeur, code, nom ? std::optional<std::string_view>(*nom) : std::nullopt));
}

ResultatCommande lignes_poste(ContexteCommande& contexte, const Arguments&) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return valeur_ou_refus(coeur::lignes_poste::lignes_poste(*coeur));
}

ResultatCommande basculer_ligne_poste(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return valeur_ou_refus(coeur::lignes_poste::basculer_ligne_poste(
        *coeur, arguments.lire<std::string>("etablissement"), arguments.lire<bool>("active")));
}

}  // namespace quorlin::commandes::poste
