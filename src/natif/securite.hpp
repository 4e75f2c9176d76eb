#pragma once
// The device key and identity confirmation as the page and the other features see them, over the
// native services: the key's identifier and public key, the signed challenge in both encodings,
// the reason shown by a prompt, the user's text for a failure code, and the confirmation the
// sensitive actions await.

#include "commun/crypto.hpp"
#include "commun/json.hpp"
#include "commun/resultat.hpp"
#include "natif/services_natifs.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace quorlin::natif::securite {

using commun::json::champ;
using services_natifs::Octets;
using services_natifs::VueOctets;

inline constexpr std::string_view DEFI_ILLISIBLE = "Défi illisible : demandez-en un nouveau au service.";
inline constexpr std::string_view SIGNATURE_DER_ILLISIBLE = "signature DER illisible";
inline constexpr std::string_view PAS_P256 = "clé publique qui n'est pas une P-256 SPKI";
inline constexpr std::string_view RAISON_CONNEXION = "Se connecter avec cet appareil";
inline constexpr std::string_view PREFIXE_SIGNE = "repondeur-appareil.v1.";
// The notice shown when the machine has no lock at all: nobody can be asked, and the sensitive
// action goes on after it (a cancelled or failed confirmation still refuses it).
inline constexpr std::string_view AVIS_SANS_VERROUILLAGE =
    "Cet appareil n'a pas de verrouillage (ni biométrie ni code) : la confirmation biométrique est impossible.";

struct EtatCleAppareil {
    std::optional<std::string> cleId;
    std::optional<std::string> clePublique;
    std::optional<std::string> protection;  // only from the creation
    bool operator==(const EtatCleAppareil&) const = default;
};
inline constexpr auto champs(const EtatCleAppareil*) {
    using R = EtatCleAppareil;
    return std::tuple{champ("cleId", &R::cleId), champ("clePublique", &R::clePublique),
                      champ("protection", &R::protection).omis_si_vide()};
}
inline constexpr commun::json::OptionsRecord options_record(const EtatCleAppareil*) {
    return {.nom = "EtatCleAppareil"};
}

struct SignatureAppareil {
    std::string signature;       // DER, standard base64
    std::string signatureP1363;  // r‖s, standard base64
    std::string cleId;
    bool operator==(const SignatureAppareil&) const = default;
};
inline constexpr auto champs(const SignatureAppareil*) {
    using R = SignatureAppareil;
    return std::tuple{champ("signature", &R::signature), champ("signatureP1363", &R::signatureP1363),
                      champ("cleId", &R::cleId)};
}
inline constexpr commun::json::OptionsRecord options_record(const SignatureAppareil*) {
    return {.nom = "SignatureAppareil"};
}

// Trimmed, at most 120 characters, "Confirmer votre identité" when nothing is left.
std::string preparer_raison_confirmation(std::string_view raison);
std::string traduire_erreur_biometrie(std::optional<std::string_view> code);

// The first 32 hexadecimal digits of SHA-256 of the public key.
std::string identifiant_cle(VueOctets cle_publique);
// 91 bytes with the P-256 prefix and 04.
bool est_spki_p256(VueOctets cle_publique);
// r‖s (64 bytes) of a DER ECDSA-Sig-Value; SIGNATURE_DER_ILLISIBLE for anything malformed.
commun::Resultat<Octets> der_vers_p1363(VueOctets der);
// The trimmed challenge: 16 to 512 bytes of A-Z a-z 0-9 - _ =.
commun::Resultat<std::string> lire_defi(std::string_view defi);

// The bodies of the device-key commands, on the caller's thread (never the main one).
commun::Resultat<EtatCleAppareil> creer_cle(services_natifs::ServicesNatifs& services);
commun::Resultat<EtatCleAppareil> etat_cle(services_natifs::ServicesNatifs& services);
commun::Resultat<SignatureAppareil> signer_defi(services_natifs::ServicesNatifs& services, std::string_view defi,
                                                std::optional<std::string_view> raison);

// Awaited by the sensitive actions before they start: true once the user is confirmed, false on
// a machine without any lock (the caller shows AVIS_SANS_VERROUILLAGE and goes on). A refusal, a
// lockout or a failure is the error text.
commun::Resultat<bool> confirmer_par_biometrie(const std::shared_ptr<services_natifs::EtatNatif>& etat,
                                               std::string_view raison);
commun::Resultat<bool> confirmer_par_biometrie(services_natifs::ServicesNatifs& services, std::string_view raison);

}  // namespace quorlin::natif::securite
