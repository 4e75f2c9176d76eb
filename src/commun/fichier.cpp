/*
 * Reads a regular file whole into memory under a size cap, reporting each outcome as a state
 * rather than throwing for a failed open or read. The opener checks and measures the file through
 * its descriptor, then the reader takes over that descriptor and closes it on each return path.
 */
#include "commun/fichier.hpp"

#include "commun/crypto.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quorlin::commun::fichier {

namespace fs = std::filesystem;

FichierOuvert ouvrir_fichier_regulier(const fs::path& chemin) {
    // O_NONBLOCK keeps a FIFO with no writer from blocking the open before the S_ISREG test can
    // reject it.
    const int fd = ::open(chemin.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return {errno == ENOENT ? EtatLecture::Absent : EtatLecture::NonLisible};
    struct stat etat {};
    if (::fstat(fd, &etat) != 0 || !S_ISREG(etat.st_mode)) {
        ::close(fd);
        return {EtatLecture::NonLisible};
    }
    // The descriptor stays open here; the caller must close it.
    return {EtatLecture::Lu, fd, static_cast<std::uint64_t>(etat.st_size)};
}

FichierLu lire_fichier_stocke(const fs::path& chemin, std::size_t taille_max) {
    const auto ouvert = ouvrir_fichier_regulier(chemin);
    if (ouvert.etat != EtatLecture::Lu) return {ouvert.etat, {}};
    const int fd = ouvert.fd;
    if (ouvert.taille > taille_max) {
        ::close(fd);
        return {EtatLecture::TropGrand, {}};
    }
    FichierLu lu{EtatLecture::NonLisible, {}};
    // One byte more than allowed tells a file that grew since it was measured.
    lu.octets.resize(static_cast<std::size_t>(ouvert.taille) + 1);
    std::size_t fait = 0;
    for (;;) {
        if (fait == lu.octets.size()) {
            if (fait > taille_max) {
                ::close(fd);
                return {EtatLecture::TropGrand, {}};
            }
            // With a cap of 10000 and 100 bytes measured, a growing file takes the buffer from 101
            // to 4298, then 10001; filling that gives TropGrand.
            lu.octets.resize(std::min(taille_max + 1, fait * 2 + 4096));
        }
        const ssize_t n = ::read(fd, lu.octets.data() + fait, lu.octets.size() - fait);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            crypto::effacer(lu.octets);
            return {EtatLecture::NonLisible, {}};
        }
        if (n == 0) break;
        fait += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (fait > taille_max) return {EtatLecture::TropGrand, {}};
    lu.octets.resize(fait);
    lu.etat = EtatLecture::Lu;
    return lu;
}

}  // namespace quorlin::commun::fichier
