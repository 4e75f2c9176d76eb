// The two pieces of "config" the engine stand-in writes too: kept apart from the rest of the
// engine's configuration so that the stand-in links them without the vault and the settings.

#include "commun/texte.hpp"
#include "moteur/configuration.hpp"

namespace quorlin::moteur::configuration {

namespace {

constexpr std::size_t LARGEUR_CLE = 24;

}  // namespace

void ecrire_ligne_config(std::string& texte, std::string_view cle, std::string_view valeur) {
    texte += cle;
    texte += ' ';
    if (cle.size() + 1 < LARGEUR_CLE) texte.append(LARGEUR_CLE - cle.size() - 1, ' ');
    texte += valeur;
    texte += '\n';
}

std::string ecrire_chemin_moteur(const std::filesystem::path& chemin) {
    const std::string& brut = chemin.native();
    std::string sortie;
    sortie.reserve(brut.size());
    for (std::size_t position = 0; position < brut.size();) {
        const std::size_t debut = position;
        if (commun::texte::lire_caractere(brut, position) == U'\uFFFD')
            sortie += "\xEF\xBF\xBD";
        else
            sortie.append(brut, debut, position - debut);
    }
    return sortie;
}

}  // namespace quorlin::moteur::configuration
