#pragma once
// Installing the engine when it is missing and the core was given a download descriptor: one
// download over HTTPS, its SHA-256 checked, the program written under the data folder with its
// execute bit, and failed attempts retried with a growing delay.

#include "commun/resultat.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace quorlin::moteur::installation {

// Chosen for each build: the name part of the installed file, the download address, and the
// lower-case hexadecimal SHA-256 of the file.
struct TelechargementMoteur {
    std::string version;
    std::string adresse;
    std::string empreinte;
};

inline constexpr std::size_t TAILLE_MAX_MOTEUR = 64 * 1024 * 1024;
inline constexpr std::string_view TEXTE_INSTALLATION = "Installation du moteur téléphonique (premier lancement)…";
inline constexpr std::string_view DEMARRAGE_REMPLACE = "démarrage remplacé";

struct ErreurInstallation {
    std::string texte;
    // A refused address or a digest that does not match: trying again cannot help.
    bool definitive = false;
};

// The installation folder under the data folder.
std::filesystem::path dossier_installation(const std::filesystem::path& dossier_donnees);

// The program to start: `attendu` when it is a non-empty regular file, else the installed
// download (fetched and checked first when it is not there yet). One installation at a time in
// the process. `fichier_ac` replaces the system's certificate authorities (tests).
commun::Resultat<std::filesystem::path, ErreurInstallation> installer_moteur(
    const std::filesystem::path& attendu, const std::filesystem::path& dossier,
    const TelechargementMoteur& telechargement, const std::optional<std::string>& fichier_ac = {});

// What the retry loop needs of the core; each call takes the core's lock for itself.
class SuiviInstallation {
public:
    virtual ~SuiviInstallation() = default;
    // When the start generation is still the supervisor's, shows `detail` as the status detail
    // and publishes the state; false when a newer start has taken over.
    virtual bool noter_si_courant(const std::string& detail) = 0;
    // Clears the status detail.
    virtual void effacer_detail() = 0;
    // Waits before the next attempt.
    virtual void attendre(std::chrono::seconds delai) = 0;
};

// Attempts until one succeeds, the error is definitive, or a newer start has taken over; the
// delay starts at 5 s and doubles up to 60 s. The error is the text the supervisor shows.
commun::Resultat<std::filesystem::path> installer_avec_reprises(
    const std::filesystem::path& attendu, const std::filesystem::path& dossier,
    const TelechargementMoteur& telechargement, SuiviInstallation& suivi,
    const std::optional<std::string>& fichier_ac = {});

// Lower-case hexadecimal SHA-256 of the file; none when it cannot be read or is empty.
std::optional<std::string> calculer_empreinte_fichier(const std::filesystem::path& chemin);

// Deletes every entry of `dossier` whose name begins with "baresip-", except `garder`; errors
// are ignored.
void supprimer_anciens_moteurs(const std::filesystem::path& dossier, const std::filesystem::path& garder);

}  // namespace quorlin::moteur::installation
