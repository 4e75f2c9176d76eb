/*
 * Turns the call history into JSON text and back, and keeps that text on disk in encrypted form,
 * cutting the list to its limit when it is loaded.
 */
#include "coeur/historique.hpp"

#include "coeur/coeur.hpp"
#include "coeur/construction.hpp"
#include "coffre/fichier_local.hpp"

namespace quorlin::coeur::historique {

namespace json = commun::json;

std::string serialiser_historique(const std::vector<LigneHistorique>& lignes) { return json::ecrire(lignes); }

commun::Resultat<std::vector<LigneHistorique>, json::ErreurJson> lire_historique(std::string_view texte) {
    return json::lire<std::vector<LigneHistorique>>(texte);
}

std::optional<std::string> sauver_historique(const coeur::FichierChiffre& fichier,
                                             const std::vector<LigneHistorique>& lignes) {
    const auto texte = serialiser_historique(lignes);
    const auto blob = coffre::fichier_local::chiffrer_local(fichier.cle.vue(), commun::crypto::octets_de(texte));
    auto ecrit = coffre::fichier_local::ecrire_fichier_atomique(fichier.chemin, blob);
    if (!ecrit) return std::move(ecrit).erreur();
    return std::nullopt;
}

std::vector<LigneHistorique> charger_historique(const coeur::FichierChiffre& fichier) {
    auto texte = coeur::ouvrir_fichier_chiffre(fichier, construction::OCTETS_MAX_HISTORIQUE);
    if (!texte) return {};
    auto lignes = lire_historique(*texte);
    // The clear text is wiped before the result is looked at, so this buffer is cleared whether or
    // not the parsing worked.
    commun::crypto::effacer(*texte);
    if (!lignes) {
        // Moving the file aside keeps its content from being overwritten by the next save, which
        // writes to the same path.
        coeur::mettre_de_cote(fichier);
        return {};
    }
    auto lues = std::move(lignes).valeur();
    borner_historique(lues);
    return lues;
}

void borner_historique(std::vector<LigneHistorique>& lignes) {
    // The list runs newest first, so cutting its tail drops the oldest lines: 2003 lines lose the
    // last three.
    if (lignes.size() > LIGNES_MAX) lignes.resize(LIGNES_MAX);
}

std::optional<SensAppel> lire_sens(std::string_view texte) { return json::identifier_variante<SensAppel>(texte); }

std::optional<IssueAppel> lire_issue(std::string_view texte) { return json::identifier_variante<IssueAppel>(texte); }

std::optional<StatutEnregistrement> lire_statut_enregistrement(std::string_view texte) {
    return json::identifier_variante<StatutEnregistrement>(texte);
}

}  // namespace quorlin::coeur::historique
