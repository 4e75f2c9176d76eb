/*
 * Reads the encryption block out of a switchboard answer and checks the form of STUN addresses.
 * Both functions report bad input through their return value, without a reason.
 */
#include "coeur/chiffre.hpp"

#include <algorithm>

namespace quorlin::coeur::chiffre {

std::optional<BlocChiffrement> bloc_chiffrement_depuis_json(const commun::json::Valeur& valeur) {
    if (!valeur.is_object()) return std::nullopt;
    auto trouve = valeur.find("chiffrement");
    // Only an object passes, so a block written as an array is turned away here even though its
    // record options accept that form.
    if (trouve == valeur.end() || !trouve->is_object()) return std::nullopt;
    auto bloc = commun::json::lire_valeur<BlocChiffrement>(*trouve);
    if (!bloc) return std::nullopt;
    return std::move(bloc).valeur();
}

bool adresse_stun_valide(std::string_view adresse) {
    constexpr std::size_t LONGUEUR_MAX = 200;
    if (adresse.size() > LONGUEUR_MAX) return false;
    std::string_view hote;
    // The prefixes are case-sensitive and cannot both match, since "stuns:" has an "s" where
    // "stun:" has its colon. A query such as "?transport=udp" fails the character test below.
    if (adresse.starts_with("stun:"))
        hote = adresse.substr(5);
    else if (adresse.starts_with("stuns:"))
        hote = adresse.substr(6);
    else
        return false;
    return !hote.empty() && std::ranges::all_of(hote, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == ':' || c == '[' || c == ']' || c == '_';
    });
}

}  // namespace quorlin::coeur::chiffre
