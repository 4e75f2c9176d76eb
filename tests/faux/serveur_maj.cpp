/*
 * Serves an update manifest and the one archive it points to, from fields that tests replace
 * through publier(). Two handlers on the HTTPS server read those fields on its threads, and the
 * mutex keeps each answer consistent with a single publication. Until a version is published, both
 * answer 404.
 */
#include "faux/serveur_maj.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace quorlin::faux {
namespace {

// EVP_EncodeBlock writes 4 characters for each group of 3 bytes, rounded up, then a NUL: 4 bytes
// need 8 characters and a buffer of 9. The resize drops the NUL.
std::string base64_maj(const std::string& octets) {
    std::string texte(4 * ((octets.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(texte.data()),
                                  reinterpret_cast<const unsigned char*>(octets.data()), static_cast<int>(octets.size()));
    texte.resize(static_cast<std::size_t>(n));
    return texte;
}

// Shared by the manifest and the download check, so the announced address is the one served.
std::string nom_archive_maj(const std::string& version) { return "/maj/quorlin-ruziz_" + version + "_amd64.tar.gz"; }

}  // namespace

ServeurMaj::ServeurMaj() {
    serveur_.traiter("GET", "/maj/latest.json", [this](const RequeteRecue&) {
        std::lock_guard garde(verrou_);
        if (version_.empty()) return ReponseScriptee{.statut = 404};
        nlohmann::ordered_json manifeste = {
            {"version", version_},
            {"notes", notes_},
            {"pub_date", "2026-12-15T09:30:00Z"},
            {"platforms",
             {{"linux-x86_64",
               {{"signature", base64_maj(signature_)}, {"url", serveur_.origine() + nom_archive_maj(version_)}}}}}};
        return ReponseScriptee{.entetes = {{"Content-Type", "application/json"}}, .corps = manifeste.dump()};
    });
    serveur_.traiter("GET", "/maj/*", [this](const RequeteRecue& requete) {
        std::lock_guard garde(verrou_);
        // Only the current version's archive is served; the address of an earlier one gives 404
        // after a new publication.
        if (version_.empty() || requete.chemin != nom_archive_maj(version_)) return ReponseScriptee{.statut = 404};
        // Counted before the body is sent, so downloads cut halfway count too.
        ++telechargements_;
        return ReponseScriptee{.entetes = {{"Content-Type", "application/gzip"}}, .corps = archive_,
                               .interrompre = interrompre_};
    });
}

// All four fields change under one lock, so no manifest pairs a new version with an old signature.
// The download count carries on.
void ServeurMaj::publier(std::string version, std::string archive, std::string signature, std::string notes) {
    std::lock_guard garde(verrou_);
    version_ = std::move(version);
    archive_ = std::move(archive);
    signature_ = std::move(signature);
    notes_ = std::move(notes);
}

void ServeurMaj::interrompre_telechargements(bool oui) {
    std::lock_guard garde(verrou_);
    interrompre_ = oui;
}

std::size_t ServeurMaj::telechargements() const {
    std::lock_guard garde(verrou_);
    return telechargements_;
}

}  // namespace quorlin::faux
