#pragma once
// The maker's update server, over TLS on 127.0.0.1: the manifest at /maj/latest.json names the
// published version, its notes and date, and for the one platform "linux-x86_64" the archive's
// address and its minisign signature file (in standard base64), as the self-update facility reads
// them. It signs nothing itself: tests publish archives signed by the minisign command.
//
//   faux::ServeurMaj maj;
//   maj.publier("0.2.13", archive, signature_minisig);
//   reglages.manifeste = maj.adresse_manifeste(); reglages.fichier_ac = maj.fichier_ac();

#include "faux/serveur_https.hpp"

#include <cstddef>
#include <mutex>
#include <string>

namespace quorlin::faux {

class ServeurMaj {
public:
    ServeurMaj();

    std::string adresse_manifeste() const { return serveur_.origine() + "/maj/latest.json"; }
    std::string fichier_ac() const { return serveur_.fichier_ac(); }

    // Publishes `version`: its archive (the bytes served) and the text of its .minisig file.
    void publier(std::string version, std::string archive, std::string signature, std::string notes = "");
    // The archive's download is cut off halfway.
    void interrompre_telechargements(bool oui);
    // How many times the archive was asked for.
    std::size_t telechargements() const;

private:
    mutable std::mutex verrou_;
    std::string version_, archive_, signature_, notes_;
    bool interrompre_ = false;
    std::size_t telechargements_ = 0;
    ServeurHttps serveur_;
};

}  // namespace quorlin::faux
