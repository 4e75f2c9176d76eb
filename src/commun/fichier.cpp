#include "commun/fichier.hpp"

#include "commun/crypto.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quorlin::commun::fichier {

namespace fs = std::filesystem;

FichierLu lire_fichier_stocke(const fs::path& chemin, std::size_t taille_max) {
    const int fd = ::open(chemin.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return {errno == ENOENT ? EtatLecture::Absent : EtatLecture::NonLisible, {}};
    FichierLu lu{EtatLecture::NonLisible, {}};
    struct stat etat {};
    if (::fstat(fd, &etat) != 0 || !S_ISREG(etat.st_mode)) {
        ::close(fd);
        return lu;
    }
    if (static_cast<std::uint64_t>(etat.st_size) > taille_max) {
        ::close(fd);
        return {EtatLecture::TropGrand, {}};
    }
    // One byte more than allowed tells a file that grew since it was measured.
    lu.octets.resize(static_cast<std::size_t>(etat.st_size) + 1);
    std::size_t fait = 0;
    for (;;) {
        if (fait == lu.octets.size()) {
            if (fait > taille_max) {
                ::close(fd);
                return {EtatLecture::TropGrand, {}};
            }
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
