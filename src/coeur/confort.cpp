#include "coeur/confort.hpp"

namespace quorlin::coeur::confort {

std::optional<std::string> numero_mobile_valide(std::string_view texte) {
    if (texte.size() > MOBILE_LONGUEUR_MAX) return std::nullopt;
    std::string nettoye;
    for (char c : texte)
        if (c != ' ' && c != '(' && c != ')' && c != '-' && c != '.') nettoye.push_back(c);
    const auto chiffres = nettoye.find_first_not_of('+');
    if (chiffres == std::string::npos) return std::nullopt;
    for (std::size_t i = chiffres; i < nettoye.size(); ++i)
        if (nettoye[i] < '0' || nettoye[i] > '9') return std::nullopt;

    if (nettoye.starts_with('+')) {
        const std::string_view reste = std::string_view(nettoye).substr(1);
        // One "+" only: what follows it must be the digits themselves.
        if (reste.size() < 8 || reste.size() > 15 || reste.starts_with('+') || reste.starts_with('0') ||
            reste.starts_with("338"))
            return std::nullopt;
        return nettoye;
    }
    if (nettoye.starts_with("00")) return numero_mobile_valide("+" + nettoye.substr(2));
    if (nettoye.size() == 10 && (nettoye.starts_with("06") || nettoye.starts_with("07"))) return nettoye;
    return std::nullopt;
}

}  // namespace quorlin::coeur::confort
