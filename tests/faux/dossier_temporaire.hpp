#pragma once
// A fresh private folder for one test, removed with everything in it when the test ends.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace quorlin::faux {

class DossierTemporaire {
public:
    DossierTemporaire() {
        std::string modele = (std::filesystem::temp_directory_path() / "quorlin-essai-XXXXXX").string();
        if (::mkdtemp(modele.data())) chemin_ = modele;
    }
    ~DossierTemporaire() {
        std::error_code ignore;
        std::filesystem::remove_all(chemin_, ignore);
    }
    DossierTemporaire(const DossierTemporaire&) = delete;
    DossierTemporaire& operator=(const DossierTemporaire&) = delete;

    const std::filesystem::path& chemin() const { return chemin_; }
    std::filesystem::path operator/(const std::filesystem::path& nom) const { return chemin_ / nom; }

private:
    std::filesystem::path chemin_;
};

}  // namespace quorlin::faux
