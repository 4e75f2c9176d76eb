#pragma once
// The native services on Linux.
//
// - Device key: an ECDSA P-256 key that never leaves a PKCS#11 token (loaded through p11-kit) when
//   the device's TPM token is there and its user PIN is in the vault; else a software key whose
//   PKCS#8 form is kept in the vault entry `cle-appareil-v1`. The protection reported is "tpm" for
//   the first and "logiciel" for the second.
// - Identity confirmation: polkit, with the program's own action, which asks the user's own
//   password (auth_self); available when a polkit authority answers on the system bus. Where
//   none answers, nothing is confirmed.
// - Saving into Downloads: the XDG download folder (else ~/Downloads), each file created
//   exclusively under a free name, never through a link.
// - Position: the desktop's location service, GeoClue 2 (natif/position_geoclue), which asks
//   the user or its policy whether this program may have it.
// - Phone book: this platform has none.

#include "coffre/coffre.hpp"
#include "commun/crypto.hpp"
#include "natif/position_geoclue.hpp"
#include "natif/services_natifs.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::natif::services_linux {

using services_natifs::CleCreee;
using services_natifs::Enregistrement;
using services_natifs::EtatBiometrie;
using services_natifs::ReponseConfirmation;
using services_natifs::ReponseContacts;

// The key's label on the token, and the polkit action of the confirmation.
inline constexpr std::string_view ETIQUETTE_CLE = "Quorlin-Ruziz-Appareil-v1";
inline constexpr std::string_view ACTION_POLKIT = "re.quorlin.ruziz.confirmer-identite";
// The vault entry holding the user PIN of the device's token.
inline constexpr std::string_view ENTREE_PIN_JETON = "pin-jeton-appareil";
inline constexpr std::string_view TYPE_POLKIT = "polkit";

inline constexpr std::string_view AUCUNE_CLE = "Aucune clé d'appareil : créez-la d'abord.";
inline constexpr std::string_view SANS_AUTHENTIFICATION =
    "Aucune authentification du système ne répond : la clé de l'appareil ne peut pas signer.";
inline constexpr std::string_view CREATION_IMPOSSIBLE = "La clé de l'appareil n'a pas pu être créée.";
inline constexpr std::string_view EFFACEMENT_IMPOSSIBLE = "La clé de l'appareil n'a pas pu être effacée.";
inline constexpr std::string_view SIGNATURE_ECHOUEE = "La signature a échoué.";

struct ConfigurationNatif {
    // The token holding the device key: a PKCS#11 module (none: the modules registered with
    // p11-kit) and the token's label. No label: no token is used.
    std::optional<std::string> module_pkcs11;
    std::optional<std::string> etiquette_jeton = std::string("quorlin-ruziz");
    // The bus polkit answers on (none: the system bus).
    std::optional<std::string> adresse_bus_polkit;
    // Where and how long the position is asked of GeoClue.
    position_geoclue::ConfigurationGeoclue geoclue{};
    // The download folder (none: the XDG one).
    std::optional<std::filesystem::path> telechargements;
};

class ServicesNatifsLinux final : public services_natifs::ServicesNatifs {
public:
    ServicesNatifsLinux(std::shared_ptr<coffre::coffre::Coffre> coffre, ConfigurationNatif configuration);
    ~ServicesNatifsLinux() override;

    commun::Resultat<EtatBiometrie> lire_etat_biometrie() override;
    commun::Resultat<ReponseConfirmation> demander_confirmation_biometrique(std::string_view raison) override;
    commun::Resultat<CleCreee> creer_cle_appareil() override;
    commun::Resultat<std::optional<services_natifs::Octets>> lire_cle_publique_appareil() override;
    commun::Resultat<services_natifs::Octets> signer_avec_cle_appareil(services_natifs::VueOctets message,
                                                                       std::string_view raison) override;
    commun::Resultat<void> effacer_cle_appareil() override;
    ReponseContacts lire_contacts_telephone(std::uint8_t mode_contacts) override;
    commun::Resultat<services_natifs::PositionGeo> lire_position_actuelle() override;
    commun::Resultat<Enregistrement> enregistrer_dans_telechargements(services_natifs::VueOctets contenu,
                                                                      std::string_view nom) override;

private:
    std::shared_ptr<coffre::coffre::Coffre> coffre_;
    ConfigurationNatif configuration_;
};

// ---- Pieces the implementation is built from, open to their tests ----

// The DER ECDSA-Sig-Value of r‖s (64 bytes): each INTEGER without its leading zero bytes, with one
// zero in front when its first byte has the high bit set.
services_natifs::Octets der_depuis_p1363(services_natifs::VueOctets rs);

// The 91-byte SubjectPublicKeyInfo of an uncompressed P-256 point (65 bytes, 04 X Y); none for
// anything else.
std::optional<services_natifs::Octets> spki_p256(services_natifs::VueOctets point);

// The file in `dossier` named `nom`, else "stem (n).ext" for the first free n up to 999.
commun::Resultat<Enregistrement> enregistrer_dans(const std::filesystem::path& dossier,
                                                  services_natifs::VueOctets contenu, std::string_view nom);

}  // namespace quorlin::natif::services_linux
