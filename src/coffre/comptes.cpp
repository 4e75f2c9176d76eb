/*
 * Turns vault entries into typed accounts and back. Both account readers go through one template
 * that fetches the entry, checks its shape and then parses it, and a failure at each of these
 * steps ends in an empty optional. The writers serialize the record and return the vault's own
 * result, so callers do see a failed write.
 */
#include "coffre/comptes.hpp"

namespace quorlin::coffre::comptes {

namespace json = commun::json;

namespace {

// A stored account is one object: the array form the page may send is no stored form.
bool compte_en_objet(std::string_view texte) {
    const auto debut = texte.find_first_not_of(" \t\r\n");
    return debut != std::string_view::npos && texte[debut] == '{';
}

template <class Compte>
std::optional<Compte> lire_compte(coffre::Coffre& coffre, std::string_view entree) {
    auto texte = coffre.lire(entree);
    // The order matters: texte holds a result around an optional, so each test makes the next
    // dereference valid.
    if (!texte || !*texte || !compte_en_objet(**texte)) return std::nullopt;
    auto compte = json::lire<Compte>(**texte);
    if (!compte) return std::nullopt;
    return std::move(compte).valeur();
}

}  // namespace

std::optional<ChampCompteStandard> champ_compte_standard(std::string_view cle) {
    // The cast is right only while the enumerators keep the order of champs: motDePasse is third
    // in both, value 2 in the enum.
    auto rang = json::identifier_champ<CompteStandard>(cle);
    if (!rang) return std::nullopt;
    return static_cast<ChampCompteStandard>(*rang);
}

std::optional<ChampCompteSip> champ_compte_sip(std::string_view cle) {
    auto rang = json::identifier_champ<CompteSip>(cle);
    if (!rang) return std::nullopt;
    return static_cast<ChampCompteSip>(*rang);
}

std::optional<CompteStandard> lire_compte_standard(coffre::Coffre& coffre) {
    return lire_compte<CompteStandard>(coffre, coffre::entrees::COMPTE_STANDARD);
}

std::optional<CompteSip> lire_compte_sip(coffre::Coffre& coffre) {
    return lire_compte<CompteSip>(coffre, coffre::entrees::COMPTE_SIP);
}

std::optional<std::string> lire_mot_de_passe_turn(coffre::Coffre& coffre) {
    auto texte = coffre.lire(coffre::entrees::TURN_MOT_DE_PASSE);
    if (!texte || !*texte || (*texte)->empty()) return std::nullopt;
    return std::move(**texte);
}

commun::Resultat<void> ecrire_compte_standard(coffre::Coffre& coffre, const CompteStandard& compte) {
    return coffre.ecrire(coffre::entrees::COMPTE_STANDARD, json::ecrire(compte));
}

commun::Resultat<void> ecrire_compte_sip(coffre::Coffre& coffre, const CompteSip& compte) {
    return coffre.ecrire(coffre::entrees::COMPTE_SIP, json::ecrire(compte));
}

}  // namespace quorlin::coffre::comptes
