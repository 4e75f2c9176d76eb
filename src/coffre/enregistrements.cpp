/*
 * Decodes stored JSON texts into records and puts the absent form of each record in place of a
 * parse error, so the readers return no error of their own. The one writer serializes the
 * directory and leaves the replacement of its file to the atomic writer, whose failure it returns.
 */
#include "coffre/enregistrements.hpp"

#include "coffre/fichier_local.hpp"

namespace quorlin::coffre::enregistrements {

namespace json = commun::json;

namespace {
template <class T>
std::optional<T> ou_rien(commun::Resultat<T, json::ErreurJson> lu) {
    if (!lu) return std::nullopt;
    return std::move(lu).valeur();
}
}  // namespace

std::vector<standard::modeles::chiffre::BlocChiffrement> lire_blocs_chiffrement(std::string_view texte) {
    return json::lire<std::vector<standard::modeles::chiffre::BlocChiffrement>>(texte).valeur_ou({});
}

std::optional<Appairage> lire_appairage(std::string_view texte) {
    return ou_rien(json::lire<Appairage>(texte));
}

std::optional<FichePoste> lire_fiche_poste(std::string_view texte) {
    // Parsing an optional lets the text null succeed as none, the value a refused text falls back
    // to.
    return json::lire<std::optional<FichePoste>>(texte).valeur_ou(std::nullopt);
}

standard::modeles::annuaire::AnnuaireGarde lire_annuaire_garde(std::string_view texte) {
    return json::lire<standard::modeles::annuaire::AnnuaireGarde>(texte).valeur_ou({});
}

commun::Resultat<void> ecrire_annuaire_garde(const std::filesystem::path& chemin,
                                             const standard::modeles::annuaire::AnnuaireGarde& garde) {
    return fichier_local::ecrire_fichier_atomique(chemin, json::ecrire_joli(garde));
}

}  // namespace quorlin::coffre::enregistrements
