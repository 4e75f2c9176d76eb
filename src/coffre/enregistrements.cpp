#include "coffre/enregistrements.hpp"

namespace quorlin::coffre::enregistrements {

namespace json = commun::json;

namespace {
template <class T>
std::optional<T> ou_rien(commun::Resultat<T, json::ErreurJson> lu) {
    if (!lu) return std::nullopt;
    return std::move(lu).valeur();
}
}  // namespace

std::vector<coeur::chiffre::BlocChiffrement> lire_blocs_chiffrement(std::string_view texte) {
    return json::lire<std::vector<coeur::chiffre::BlocChiffrement>>(texte).valeur_ou({});
}

std::optional<Appairage> lire_appairage(std::string_view texte) {
    return ou_rien(json::lire<Appairage>(texte));
}

std::optional<FichePoste> lire_fiche_poste(std::string_view texte) {
    return json::lire<std::optional<FichePoste>>(texte).valeur_ou(std::nullopt);
}

postes::annuaire::AnnuaireGarde lire_annuaire_garde(std::string_view texte) {
    return json::lire<postes::annuaire::AnnuaireGarde>(texte).valeur_ou({});
}

}  // namespace quorlin::coffre::enregistrements
