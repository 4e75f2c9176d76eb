#pragma once
// Standard error, read back: an in-memory file stands in for it while the guard lives, so a test
// sees exactly the log lines written meanwhile.

#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace quorlin::faux {

class ErreurStandardCapturee {
public:
    ErreurStandardCapturee() : fichier_(memfd_create("stderr", 0)), ancienne_(dup(2)) { dup2(fichier_, 2); }
    ~ErreurStandardCapturee() {
        dup2(ancienne_, 2);
        close(ancienne_);
        close(fichier_);
    }
    ErreurStandardCapturee(const ErreurStandardCapturee&) = delete;
    ErreurStandardCapturee& operator=(const ErreurStandardCapturee&) = delete;

    std::string contenu() const {
        std::string texte(static_cast<size_t>(lseek(fichier_, 0, SEEK_END)), '\0');
        (void)!pread(fichier_, texte.data(), texte.size(), 0);
        return texte;
    }

private:
    int fichier_, ancienne_;
};

}  // namespace quorlin::faux
