#include "coeur/coeur.hpp"

#include "coffre/fichier_local.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quorlin::coeur::coeur {

namespace {

// The whole content of a file; none on any failure to open or read it (a folder in its place
// included).
std::optional<std::vector<std::uint8_t>> lire_octets(const std::filesystem::path& chemin) {
    const int fd = ::open(chemin.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::vector<std::uint8_t> octets;
    std::uint8_t tampon[16384];
    for (;;) {
        const auto lus = ::read(fd, tampon, sizeof tampon);
        if (lus < 0 && errno == EINTR) continue;
        if (lus < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (lus == 0) break;
        octets.insert(octets.end(), tampon, tampon + lus);
    }
    ::close(fd);
    return octets;
}

}  // namespace

std::optional<std::string> ouvrir_fichier_chiffre(const FichierChiffre& fichier) {
    const auto blob = lire_octets(fichier.chemin);
    if (!blob) return std::nullopt;
    auto clair = coffre::fichier_local::dechiffrer_local(fichier.cle.vue(), *blob);
    if (!clair) {
        mettre_de_cote(fichier);
        return std::nullopt;
    }
    return std::string(clair->begin(), clair->end());
}

void mettre_de_cote(const FichierChiffre& fichier) {
    auto cible = fichier.chemin;
    cible.replace_extension("illisible");
    std::error_code ignore;
    std::filesystem::rename(fichier.chemin, cible, ignore);
}

void ajouter_effacement(Coeur& coeur, Effacement effacement) {
    auto partage = std::make_shared<const Effacement>(std::move(effacement));
    std::lock_guard verrou(coeur.effacements.verrou);
    coeur.effacements.valeur.push_back(std::move(partage));
}

commun::Resultat<void> executer_effacements(Coeur& coeur) {
    // A copy, so that the hooks run without the lock and one may register another meanwhile.
    std::vector<std::shared_ptr<const Effacement>> copie;
    {
        std::lock_guard verrou(coeur.effacements.verrou);
        copie = coeur.effacements.valeur;
    }
    for (const auto& effacement : copie) {
        auto resultat = (*effacement)();
        if (!resultat) return resultat;
    }
    return {};
}

}  // namespace quorlin::coeur::coeur
