#include "moteur/depots.hpp"

#include <algorithm>
#include <cstddef>
#include <filesystem>

namespace quorlin::moteur::depots {
namespace {

constexpr std::size_t ID_MAX = 32;
constexpr std::string_view PREFIXE = "dump-";

bool chiffre(char c) { return c >= '0' && c <= '9'; }
bool lettre_ou_chiffre(char c) { return chiffre(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
int valeur_hexa(char c) {
    if (chiffre(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char minuscule(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool finit_par(std::string_view nom, std::string_view fin) {
    return nom.size() >= fin.size() &&
           std::equal(fin.begin(), fin.end(), nom.end() - static_cast<std::ptrdiff_t>(fin.size()),
                      [](char a, char b) { return a == minuscule(b); });
}

// "dump-<call>.<n>" followed by "=>" or "-": the call part, else none. The id is read before any
// decoding: the module writes it as plain letters and digits, and a name whose first part is
// anything else is not one it wrote with an id.
std::optional<std::string> appel_du_nom(std::string_view nom) {
    if (!nom.starts_with(PREFIXE)) return std::nullopt;
    nom.remove_prefix(PREFIXE.size());
    const auto fin_id = std::find_if_not(nom.begin(), nom.end(), lettre_ou_chiffre) - nom.begin();
    if (fin_id == 0 || static_cast<std::size_t>(fin_id) > ID_MAX) return std::nullopt;
    const auto id = nom.substr(0, static_cast<std::size_t>(fin_id));
    auto reste = nom.substr(static_cast<std::size_t>(fin_id));
    if (!reste.starts_with('.')) return std::nullopt;
    reste.remove_prefix(1);
    const auto chiffres = std::find_if_not(reste.begin(), reste.end(), chiffre) - reste.begin();
    if (chiffres == 0) return std::nullopt;
    reste.remove_prefix(static_cast<std::size_t>(chiffres));
    if (!reste.starts_with("=>") && !reste.starts_with('-')) return std::nullopt;
    return std::string(id);
}

// What follows the first "=>" of the decoded name, less its seven "-"-separated tail pieces (the
// six of the date, all digits, and the side with its extension).
std::optional<std::string> adresse_du_nom(const std::string& nom) {
    const auto fleche = nom.find("=>");
    if (fleche == std::string::npos) return std::nullopt;
    std::string_view reste = std::string_view(nom).substr(fleche + 2);
    for (int morceau = 0; morceau < 7; ++morceau) {
        const auto tiret = reste.rfind('-');
        if (tiret == std::string_view::npos) return std::nullopt;
        const auto piece = reste.substr(tiret + 1);
        if (morceau > 0 && !std::all_of(piece.begin(), piece.end(), chiffre)) return std::nullopt;
        reste = reste.substr(0, tiret);
    }
    return std::string(reste);
}

}  // namespace

std::string decoder_octets(std::string_view texte) {
    std::string r;
    r.reserve(texte.size());
    for (std::size_t i = 0; i < texte.size(); ++i) {
        if (texte[i] == '%' && i + 2 < texte.size() && valeur_hexa(texte[i + 1]) >= 0 && valeur_hexa(texte[i + 2]) >= 0) {
            r.push_back(static_cast<char>(valeur_hexa(texte[i + 1]) * 16 + valeur_hexa(texte[i + 2])));
            i += 2;
        } else {
            r.push_back(texte[i]);
        }
    }
    return r;
}

std::optional<NomDepot> lire_nom_depot(std::string_view chemin) {
    const auto nom = std::filesystem::path(chemin).filename().string();
    NomDepot lu;
    if (finit_par(nom, "-enc.wav")) lu.voie = Voie::Enc;
    else if (finit_par(nom, "-dec.wav")) lu.voie = Voie::Dec;
    else return std::nullopt;
    lu.appel = appel_du_nom(nom);
    lu.adresse = adresse_du_nom(decoder_octets(nom));
    return lu;
}

std::string id_dans_nom(std::string_view id_moteur) {
    std::string r;
    for (const char c : id_moteur) {
        if (r.size() == ID_MAX) break;
        if (lettre_ou_chiffre(c)) r.push_back(c);
    }
    return r;
}

}  // namespace quorlin::moteur::depots
