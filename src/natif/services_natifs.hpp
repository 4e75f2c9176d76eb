#pragma once
// What differs between platforms behind one interface: identity confirmation, the device's own
// signing key, the phone book, the position, and saving a file where the user finds it. One
// object is built at set-up, kept in the application's `EtatNatif`, and shared by every command
// (`obtenir_services_natifs`); it may be used from any thread. Every failure is a text meant for
// the user, returned unchanged by the callers.

#include "commun/crypto.hpp"
#include "commun/json.hpp"
#include "commun/resultat.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace quorlin::natif::services_natifs {

using commun::json::champ;
using commun::crypto::Octets;
using commun::crypto::VueOctets;

inline constexpr std::string_view SERVICES_INDISPONIBLES = "Services du téléphone indisponibles.";

// The first 26 bytes of every device public key: a DER SubjectPublicKeyInfo of id-ecPublicKey on
// prime256v1, whose BIT STRING (66 bytes, led by a zero) holds the uncompressed point.
inline constexpr std::array<std::uint8_t, 26> PREFIXE_SPKI_P256 = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
    0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

// Whether a confirmation can be asked here, and by which mechanism.
struct EtatBiometrie {
    bool disponible = false;
    std::string type = "aucun";
    bool verrouillage = false;
    bool operator==(const EtatBiometrie&) const = default;
};
inline constexpr auto champs(const EtatBiometrie*) {
    using R = EtatBiometrie;
    return std::tuple{champ("disponible", &R::disponible), champ("type", &R::type),
                      champ("verrouillage", &R::verrouillage)};
}
inline constexpr commun::json::OptionsRecord options_record(const EtatBiometrie*) {
    return {.nom = "EtatBiometrie"};
}

// A confirmation's outcome; `raison` is the failure code ("annule", "bloque", "erreur",
// "sans_verrouillage", …), left out when there is none.
struct ReponseConfirmation {
    bool ok = false;
    std::optional<std::string> raison;
    bool operator==(const ReponseConfirmation&) const = default;
};
inline constexpr auto champs(const ReponseConfirmation*) {
    using R = ReponseConfirmation;
    return std::tuple{champ("ok", &R::ok), champ("raison", &R::raison).omis_si_vide()};
}
inline constexpr commun::json::OptionsRecord options_record(const ReponseConfirmation*) {
    return {.nom = "ReponseConfirmation"};
}

// A new device key: its DER SubjectPublicKeyInfo, and where it is kept ("tpm" or "logiciel").
struct CleCreee {
    Octets cle_publique;
    std::string protection;
};

// The phone-book answer: the authorisation state and the contacts.
struct ReponseContacts {
    std::string autorisation = "indisponible";
    commun::json::Valeur contacts = commun::json::Valeur::array();
};

// A file saved for the user: the name actually used and the folder's name.
struct Enregistrement {
    std::string nom;
    std::string emplacement;
    bool operator==(const Enregistrement&) const = default;
};
inline constexpr auto champs(const Enregistrement*) {
    return std::tuple{champ("nom", &Enregistrement::nom), champ("emplacement", &Enregistrement::emplacement)};
}
inline constexpr commun::json::OptionsRecord options_record(const Enregistrement*) {
    return {.nom = "Enregistrement"};
}

// A position read once: degrees, and the radius in metres it is known within.
struct PositionGeo {
    double lat = 0;
    double lon = 0;
    double precision = 0;
    bool operator==(const PositionGeo&) const = default;
};
inline constexpr auto champs(const PositionGeo*) {
    return std::tuple{champ("lat", &PositionGeo::lat), champ("lon", &PositionGeo::lon),
                      champ("precision", &PositionGeo::precision)};
}
inline constexpr commun::json::OptionsRecord options_record(const PositionGeo*) { return {.nom = "PositionGeo"}; }

class ServicesNatifs {
public:
    virtual ~ServicesNatifs() = default;
    virtual commun::Resultat<EtatBiometrie> lire_etat_biometrie() = 0;
    // Blocks until the user answers.
    virtual commun::Resultat<ReponseConfirmation> demander_confirmation_biometrique(std::string_view raison) = 0;
    // Replaces any earlier key.
    virtual commun::Resultat<CleCreee> creer_cle_appareil() = 0;
    // None when there is no key.
    virtual commun::Resultat<std::optional<Octets>> lire_cle_publique_appareil() = 0;
    // Asks the user's confirmation, then signs SHA-256 of the message: a DER ECDSA-Sig-Value.
    virtual commun::Resultat<Octets> signer_avec_cle_appareil(VueOctets message, std::string_view raison) = 0;
    // Succeeds when there is no key.
    virtual commun::Resultat<void> effacer_cle_appareil() = 0;
    // 0 the permission state only, 1 ask for it, 2 read the phone book.
    virtual ReponseContacts lire_contacts_telephone(std::uint8_t mode_contacts) = 0;
    // Blocks until the platform gives a position or says why it cannot.
    virtual commun::Resultat<PositionGeo> lire_position_actuelle() = 0;
    virtual commun::Resultat<Enregistrement> enregistrer_dans_telechargements(VueOctets contenu, std::string_view nom) = 0;
};

// The position sharing under way. Every start and every stop raises the generation: the events of
// a sharing stop once it has moved on. One task serves whatever is shared: a new sharing is taken
// up by the task already running, never given a thread of its own.
struct PartagePosition {
    struct Fin {
        std::int64_t horodatage_ms = 0;   // the UTC instant the sharing runs until
        std::string texte;                // that instant as the page is told it
    };
    std::mutex verrou;
    std::uint64_t generation = 0;
    std::optional<Fin> fin;      // none: nothing is shared
    std::uint64_t debut_ms = 0;  // the current sharing's start, on the monotonic clock
    bool tache = false;          // a sharing task runs
};

// The application's native-services state. Other features add their own members after it.
struct EtatNatif {
    std::shared_ptr<ServicesNatifs> services;
    PartagePosition partage_position;
};

// The shared services object of the application's state, or SERVICES_INDISPONIBLES when set-up
// registered none.
commun::Resultat<std::shared_ptr<ServicesNatifs>> obtenir_services_natifs(const std::shared_ptr<EtatNatif>& etat);

}  // namespace quorlin::natif::services_natifs
