/*
 * Gives the station one identifier to use throughout a run. The value is looked up in the core's
 * state first, then in the file in the start-up folder, and is generated only when neither has
 * one. Text read back from disk has to pass the same format check before it is adopted.
 */
#include "coeur/appareil.hpp"

#include "coffre/fichier_local.hpp"
#include "commun/base64.hpp"
#include "commun/crypto.hpp"
#include "commun/json.hpp"

#include <cstdint>
#include <mutex>
#include <optional>

namespace quorlin::coeur::appareil {

namespace json = commun::json;

bool est_identifiant_valide(std::string_view texte) {
    if (texte.size() < 8 || texte.size() > 64) return false;
    for (char c : texte)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

std::string generer_identifiant_hex() {
    auto octets = commun::crypto::octets_aleatoires(16);
    octets[6] = static_cast<std::uint8_t>((octets[6] & 0x0F) | 0x40);
    octets[8] = static_cast<std::uint8_t>((octets[8] & 0x3F) | 0x80);
    return commun::base64::encoder_hex(octets);
}

// The function takes coeur.verrou itself, in two short sections, so the disk read and write happen
// with the lock released. An unreadable file, bad JSON or a malformed value all leave identifiant
// empty and lead to a new one.
std::string obtenir_identifiant_appareil(coeur::Coeur& coeur) {
    {
        std::lock_guard verrou(coeur.verrou);
        if (coeur.etat.lien.identifiant_appareil) return *coeur.etat.lien.identifiant_appareil;
    }
    const auto chemin = coeur.demarrage.dossier / std::string(FICHIER_APPAREIL);
    std::optional<std::string> identifiant;
    const auto lu = coffre::fichier_local::lire_fichier_stocke(chemin, 4096);
    if (lu.etat == coffre::fichier_local::EtatLecture::Lu)
        if (auto texte = json::lire<std::string>(lu.octets); texte && est_identifiant_valide(*texte))
            identifiant = std::move(texte).valeur();
    if (!identifiant) {
        identifiant = generer_identifiant_hex();
        (void)coffre::fichier_local::ecrire_fichier_atomique(chemin, json::ecrire(json::Valeur(*identifiant)));
    }
    // Caching happens even if the write failed, so later calls in this run get the same value.
    std::lock_guard verrou(coeur.verrou);
    coeur.etat.lien.identifiant_appareil = *identifiant;
    return *identifiant;
}

}  // namespace quorlin::coeur::appareil
