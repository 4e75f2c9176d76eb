/*
 * Puts the engine program on disk and answers with its path. installer_avec_reprises loops over
 * installer_moteur, which settles for the expected file or an intact installed copy when there is
 * one; otherwise it downloads into memory, compares the SHA-256, writes a temporary file, renames
 * it and hashes the result again. The installed name carries the version and the start of the
 * digest, so a new descriptor gets a new file, and older ones are deleted last. Each failure
 * carries a flag beside its text, and the flag decides whether the loop tries again. A
 * process-wide mutex is held through the whole download.
 */
#include "moteur/installation.hpp"

#include "commun/base64.hpp"
#include "commun/crypto.hpp"
#include "commun/fichier.hpp"
#include "commun/http.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

namespace quorlin::moteur::installation {

namespace {

using namespace std::chrono_literals;
using Erreur = ErreurInstallation;

// One installation at a time: a second supervisor waits, then finds the installed file.
std::mutex verrou_installation;

// Failures are retryable unless the caller passes true, which only the address check and the two
// digest checks do.
commun::Erreur<Erreur> echec(std::string texte, bool definitive = false) {
    return commun::erreur(Erreur{std::move(texte), definitive});
}

std::string texte_systeme(int code) { return std::strerror(code); }

bool adresse_acceptee(std::string_view adresse) {
    // Plain HTTP only to this machine, and only with a port (a local test server).
    return adresse.starts_with("https://") || adresse.starts_with("http://127.0.0.1:") ||
           adresse.starts_with("http://localhost:");
}

// 404 gives "404 Not Found"; a status outside the table, such as 418, gives the bare number.
std::string statut_lisible(std::uint16_t statut) {
    struct Raison {
        std::uint16_t code;
        const char* texte;
    };
    static constexpr Raison RAISONS[] = {
        {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
        {408, "Request Timeout"}, {410, "Gone"}, {429, "Too Many Requests"},
        {500, "Internal Server Error"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
        {504, "Gateway Timeout"}};
    for (const auto& r : RAISONS)
        if (r.code == statut) return std::to_string(statut) + " " + r.texte;
    return std::to_string(statut);
}

// A regular file (not a folder, not a link) of non-zero size.
bool fichier_present(const std::filesystem::path& chemin) {
    struct stat etat {};
    // lstat does not follow links, so a symbolic link fails S_ISREG even when its target is a good
    // program.
    return ::lstat(chemin.c_str(), &etat) == 0 && S_ISREG(etat.st_mode) && etat.st_size > 0;
}

// Writes the program, private to the user and executable, flushed before it is renamed into place.
commun::Resultat<void> ecrire_programme(const std::filesystem::path& chemin, std::span<const std::uint8_t> octets) {
    ::unlink(chemin.c_str());
    // With the old entry unlinked above, O_EXCL makes the open fail if anything has taken the name
    // since, instead of writing into it.
    const int fd = ::open(chemin.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) return commun::erreur(texte_systeme(errno));
    std::size_t ecrit = 0;
    int code = 0;
    // write may take only part of the buffer, so each turn resumes at `ecrit`.
    while (ecrit < octets.size()) {
        const ssize_t n = ::write(fd, octets.data() + ecrit, octets.size() - ecrit);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 sets no errno; EIO stands in for it, since retrying could loop for
            // ever.
            code = n < 0 ? errno : EIO;
            break;
        }
        ecrit += static_cast<std::size_t>(n);
    }
    // The mode given to open is cut down by the umask; fchmod sets exactly 0700.
    if (code == 0 && ::fchmod(fd, 0700) != 0) code = errno;
    // The data must reach the disk before the caller renames the file, or a power cut could leave
    // the final name on incomplete contents.
    if (code == 0 && ::fsync(fd) != 0) code = errno;
    // close can report a late write error; it counts only when no earlier error is held, so the
    // first cause is the one shown.
    if (::close(fd) != 0 && code == 0) code = errno;
    if (code != 0) {
        ::unlink(chemin.c_str());
        return commun::erreur(texte_systeme(code));
    }
    return {};
}

// Flushing the folder makes the rename itself durable. This is best effort: a failure here does
// not fail the installation.
void synchroniser_dossier(const std::filesystem::path& dossier) {
    const int fd = ::open(dossier.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

commun::http::ConfigurationClient configuration_telechargement(std::optional<std::string> fichier_ac) {
    commun::http::ConfigurationClient configuration;
    configuration.fichier_ac = std::move(fichier_ac);
    configuration.delai_connexion = 10s;
    configuration.delai_total = 120s;
    // The body is held in memory until its digest is checked, so this cap also bounds that memory,
    // at 64 MiB.
    configuration.taille_max_reponse = TAILLE_MAX_MOTEUR;
    configuration.garder_connexions = false;
    return configuration;
}

commun::Resultat<commun::http::Octets, Erreur> telecharger(const std::string& adresse,
                                                          std::optional<std::string> fichier_ac) {
    auto client = commun::http::Client::creer(configuration_telechargement(std::move(fichier_ac)));
    if (!client) return echec("téléchargement du moteur impossible (connexion internet ?) : " + client.erreur());
    commun::http::Requete requete;
    requete.url = adresse;
    auto reponse = (*client)->executer(std::move(requete));
    if (!reponse) {
        // Size gets its own message because the hint about the internet connection would mislead
        // here.
        if (reponse.erreur().genre == commun::http::ErreurHttp::Genre::TropVolumineuse)
            return echec("moteur téléchargé trop volumineux : refusé");
        return echec("téléchargement du moteur impossible (connexion internet ?) : " + reponse.erreur().message);
    }
    // Any 2xx passes; a redirect status that reaches this point counts as a failure.
    if (reponse->statut < 200 || reponse->statut > 299)
        return echec("téléchargement du moteur : le serveur répond " + statut_lisible(reponse->statut));
    return std::move(reponse->corps);
}

}  // namespace

std::filesystem::path dossier_installation(const std::filesystem::path& dossier_donnees) {
    return dossier_donnees / "moteur-sip";
}

std::optional<std::string> calculer_empreinte_fichier(const std::filesystem::path& chemin) {
    // Read in pieces (an engine is large), and only when a regular file stands there: a pipe in
    // its place would hold the reader for ever.
    const auto ouvert = commun::fichier::ouvrir_fichier_regulier(chemin);
    // From here on this function owns the descriptor and closes it on both ways out.
    if (ouvert.etat != commun::fichier::EtatLecture::Lu) return std::nullopt;
    const int fd = ouvert.fd;
    commun::crypto::Hachage hachage(commun::crypto::AlgorithmeHachage::Sha256);
    std::vector<std::uint8_t> morceau(1 << 16);
    std::size_t total = 0;
    for (;;) {
        const ssize_t lu = ::read(fd, morceau.data(), morceau.size());
        if (lu < 0 && errno == EINTR) continue;
        if (lu < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (lu == 0) break;
        hachage.ajouter({morceau.data(), static_cast<std::size_t>(lu)});
        total += static_cast<std::size_t>(lu);
    }
    ::close(fd);
    // An empty file does have a SHA-256, but it is reported as none, in line with fichier_present,
    // which wants a non-zero size.
    if (total == 0) return std::nullopt;
    return commun::base64::encoder_hex(hachage.finir());
}

void supprimer_anciens_moteurs(const std::filesystem::path& dossier, const std::filesystem::path& garder) {
    std::error_code erreur;
    std::filesystem::directory_iterator entrees(dossier, erreur);
    if (erreur) return;
    for (const auto& entree : entrees) {
        // The temporary file of installer_moteur begins with a dot (".baresip-"), so it does not
        // match.
        if (!entree.path().filename().string().starts_with("baresip-")) continue;
        if (entree.path().filename() == garder.filename()) continue;
        std::error_code ignore;
        std::filesystem::remove_all(entree.path(), ignore);
    }
}

commun::Resultat<std::filesystem::path, ErreurInstallation> installer_moteur(
    const std::filesystem::path& attendu, const std::filesystem::path& dossier,
    const TelechargementMoteur& telechargement, const std::optional<std::string>& fichier_ac) {
    // The expected file is judged on type and size alone, before the lock, so a start that has it
    // never waits for another's download.
    if (fichier_present(attendu)) return attendu;
    std::lock_guard verrou(verrou_installation);

    // Version "1.2" with a digest starting "ab12cd34ef56" gives "baresip-1.2-ab12cd34ef56".
    const auto installe =
        dossier / ("baresip-" + telechargement.version + "-" + telechargement.empreinte.substr(0, 12));
    // The full digest is compared, not just the 12 characters in the name. A missing, empty or
    // unreadable file yields no digest, which equals nothing, so it falls through to a fresh
    // installation.
    if (calculer_empreinte_fichier(installe) == telechargement.empreinte) {
        ::chmod(installe.c_str(), 0700);
        return installe;
    }
    std::error_code ignore;
    std::filesystem::remove(installe, ignore);
    std::error_code code;
    std::filesystem::create_directories(dossier, code);
    if (code) return echec("dossier du moteur : " + code.message());
    ::chmod(dossier.c_str(), 0700);

    // Checked only once a download is needed: an intact installed copy is used whatever the
    // address says.
    if (!adresse_acceptee(telechargement.adresse))
        return echec("adresse du moteur refusée (https exigé) : " + telechargement.adresse, true);
    auto corps = telecharger(telechargement.adresse, fichier_ac);
    if (!corps) return commun::erreur(std::move(corps).erreur());

    // The digest is checked before any byte is written to disk.
    const std::string recue = commun::base64::encoder_hex(commun::crypto::sha256(*corps));
    if (recue != telechargement.empreinte)
        return echec("empreinte du moteur téléchargé incorrecte (reçu " + recue.substr(0, 12) + "…, attendu " +
                         telechargement.empreinte.substr(0, 12) + "…) : fichier refusé",
                     true);

    // The temporary file sits in the destination folder because rename is atomic only within one
    // file system. The process id keeps two processes apart; the mutex does so for threads.
    const auto partiel = dossier / (".baresip-" + std::to_string(::getpid()) + ".partiel");
    if (auto ecrit = ecrire_programme(partiel, *corps); !ecrit) return echec("écriture du moteur : " + ecrit.erreur());
    if (::rename(partiel.c_str(), installe.c_str()) != 0) {
        // errno is saved first, as the removal may overwrite it.
        const int erreur_rename = errno;
        std::filesystem::remove(partiel, ignore);
        return echec("mise en place du moteur : " + texte_systeme(erreur_rename));
    }
    synchroniser_dossier(dossier);
    // Reads the file back under its final name; a bad copy is removed so that it does not stay
    // installed.
    if (calculer_empreinte_fichier(installe) != telechargement.empreinte) {
        std::filesystem::remove(installe, ignore);
        return echec("le moteur écrit sur le disque ne correspond pas à l'empreinte attendue", true);
    }
    // Older engines go only now that the new one is verified, so a failed update leaves them in
    // place.
    supprimer_anciens_moteurs(dossier, installe);
    return installe;
}

commun::Resultat<std::filesystem::path> installer_avec_reprises(
    const std::filesystem::path& attendu, const std::filesystem::path& dossier,
    const TelechargementMoteur& telechargement, SuiviInstallation& suivi,
    const std::optional<std::string>& fichier_ac) {
    constexpr auto DELAI_MAX = 60s;
    std::chrono::seconds delai = 5s;
    for (;;) {
        // Runs before each attempt: it replaces the last failure's text and stops a superseded
        // supervisor before it downloads anything.
        if (!suivi.noter_si_courant(std::string(TEXTE_INSTALLATION)))
            return commun::erreur(std::string(DEMARRAGE_REMPLACE));
        auto installe = installer_moteur(attendu, dossier, telechargement, fichier_ac);
        if (installe) {
            suivi.effacer_detail();
            return std::move(installe).valeur();
        }
        // The kind of failure decides, never its wording: an error text may quote the address.
        ErreurInstallation erreur = std::move(installe).erreur();
        if (erreur.definitive) return commun::erreur(std::move(erreur.texte));
        if (!suivi.noter_si_courant(erreur.texte + " — nouvel essai dans " + std::to_string(delai.count()) + " s"))
            return commun::erreur(std::move(erreur.texte));
        suivi.attendre(delai);
        // The waits run 5, 10, 20, 40, then 60 s (80 capped) from there on. Doubling comes after
        // the wait, so the message above quotes the delay really applied.
        delai = std::min(delai * 2, std::chrono::seconds(DELAI_MAX));
    }
}

}  // namespace quorlin::moteur::installation
