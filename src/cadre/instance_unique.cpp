#include "cadre/instance_unique.hpp"

#include "cadre/journaliseur.hpp"
#include "moteur/configuration.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace quorlin::cadre::instance_unique {
namespace {

constexpr std::string_view CIBLE = "quorlin_ruziz_lib";

}  // namespace

VerrouInstance::VerrouInstance(VerrouInstance&& autre) noexcept
    : descripteur_(std::exchange(autre.descripteur_, -1)) {}

VerrouInstance& VerrouInstance::operator=(VerrouInstance&& autre) noexcept {
    if (this != &autre) {
        if (descripteur_ >= 0) ::close(descripteur_);
        descripteur_ = std::exchange(autre.descripteur_, -1);
    }
    return *this;
}

VerrouInstance::~VerrouInstance() {
    if (descripteur_ >= 0) ::close(descripteur_);
}

commun::Resultat<VerrouInstance> VerrouInstance::prendre(const std::filesystem::path& dossier) {
    const auto chemin = dossier / std::string(FICHIER_VERROU);
    const int descripteur = ::open(chemin.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descripteur < 0) return commun::erreur(std::string(std::strerror(errno)));
    VerrouInstance verrou;
    if (::flock(descripteur, LOCK_EX | LOCK_NB) == 0) {
        verrou.descripteur_ = descripteur;
        return verrou;
    }
    const int code = errno;
    ::close(descripteur);
    if (code == EWOULDBLOCK) return verrou;
    return commun::erreur(std::string(std::strerror(code)));
}

VerrouInstance garder_instance_unique() {
    auto dossier = moteur::configuration::dossier_temporaire_prive();
    if (!dossier) {
        journaliseur::journal_avert(CIBLE, "verrou d'instance unique inutilisable : {}", dossier.erreur());
        return {};
    }
    auto verrou = VerrouInstance::prendre(*dossier);
    if (!verrou) {
        journaliseur::journal_avert(CIBLE, "verrou d'instance unique inutilisable : {}", verrou.erreur());
        return {};
    }
    if (!verrou->premiere()) {
        const std::string ligne = std::string(DEJA_LANCE) + "\n";
        (void)!::write(2, ligne.data(), ligne.size());
        std::_Exit(0);
    }
    return std::move(verrou).valeur();
}

}  // namespace quorlin::cadre::instance_unique
