#include "coeur/cabinet.hpp"

#include "commun/texte.hpp"
#include "commun/url.hpp"

namespace quorlin::coeur::cabinet {
namespace {

constexpr std::string_view ADRESSE_ILLISIBLE = "Adresse du cabinet illisible.";
constexpr std::string_view ADRESSE_SANS_DOMAINE = "Adresse du cabinet sans domaine.";
constexpr std::string_view ADRESSE_PAS_HTTPS = "L'adresse du cabinet doit être en HTTPS.";

// The scheme before "://", lower-cased; none when the text does not start with one.
std::optional<std::string> schema_adresse(std::string_view texte) {
    const auto fin = texte.find("://");
    if (fin == std::string_view::npos || fin == 0) return std::nullopt;
    std::string nom;
    for (std::size_t i = 0; i < fin; ++i) {
        const char c = texte[i];
        const bool lettre = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!lettre && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return std::nullopt;
        nom.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
    return nom;
}

}  // namespace

commun::Resultat<std::string> valider_adresse_cabinet(std::string_view brut) {
    const std::string_view texte = commun::texte::rogner(brut);
    if (texte.empty()) return commun::erreur(std::string(ADRESSE_ILLISIBLE));
    const auto nom = schema_adresse(texte);
    if (nom && *nom != "http" && *nom != "https") return commun::erreur(std::string(ADRESSE_PAS_HTTPS));
    const std::string complet = nom ? std::string(texte) : "https://" + std::string(texte);
    if (complet.find("://") + 3 == complet.size()) return commun::erreur(std::string(ADRESSE_SANS_DOMAINE));
    auto url = commun::url::analyser_url(complet);
    if (!url) return commun::erreur(std::string(ADRESSE_ILLISIBLE));
    if (url->hote.empty()) return commun::erreur(std::string(ADRESSE_SANS_DOMAINE));
    if (url->schema == "http" && url->hote != "localhost" && url->hote != "127.0.0.1")
        return commun::erreur(std::string(ADRESSE_PAS_HTTPS));
    return commun::url::origine(*url);
}

}  // namespace quorlin::coeur::cabinet
