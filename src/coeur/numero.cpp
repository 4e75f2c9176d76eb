#include "coeur/numero.hpp"

#include "commun/texte.hpp"

namespace quorlin::coeur::numero {

std::optional<std::string> chiffres_composables(std::string_view texte) {
    std::string garde;
    for (char c : commun::texte::rogner(texte)) {
        if ((c >= '0' && c <= '9') || c == '*' || c == '#' || (c == '+' && garde.empty()))
            garde.push_back(c);
    }
    if (garde.find_first_not_of('+') == std::string::npos) return std::nullopt;
    return garde;
}

}  // namespace quorlin::coeur::numero
