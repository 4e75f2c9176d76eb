#pragma once
// What the engine (baresip) needs before it starts, written into the engine folder: the text file
// "config" (modules, audio devices, tones, control port), empty "accounts" and "contacts" files
// (accounts arrive later over the control connection), the "uuid" file and the tone files.
//
// Also the account line handed to the engine with "uanew", what the engine trusts when it talks
// TLS to the switchboard (the PEM text of standard-ca.pem), and the path rules: baresip's
// configuration cannot hold a path with white space, so the tones and the trust file move to a
// private folder of the user when the data folder's path has some.

#include "coffre/comptes.hpp"
#include "commun/resultat.hpp"
#include "standard/modeles/chiffre.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorlin::moteur::configuration {

// The engine's audio driver on this platform; devices are named "alsa,<PCM name>" in the
// configuration and in the device commands alike.
inline constexpr std::string_view PILOTE_AUDIO = "alsa";

using Octets = std::vector<std::uint8_t>;

inline constexpr std::string_view DOSSIER_MOTEUR = "moteur";
inline constexpr std::string_view DOSSIER_ENREGISTREMENTS = "enregistrements-en-cours";
inline constexpr std::string_view DOSSIER_TONALITES_PRIVE = "quorlin-tonalites";
inline constexpr std::string_view DOSSIER_CONFIANCE_PRIVE = "quorlin-confiance";
inline constexpr std::string_view FICHIER_CONFIANCE = "standard-ca.pem";

// The start parameters the engine supervisor gathers under the core lock.
struct ParametresMoteur {
    std::filesystem::path dossier_moteur{};           // data folder + "moteur"
    std::filesystem::path dossier_enregistrements{};  // data folder + "enregistrements-en-cours"
    // Chosen devices (ALSA PCM names) still present in the current lists; none: the default.
    std::optional<std::string> micro{};
    std::optional<std::string> haut_parleur{};
    std::optional<std::string> sonnerie{};
    std::optional<std::filesystem::path> fichier_confiance{};  // the standard-ca.pem just written
    std::optional<std::string> adresse_locale{};  // the fallback network's local address, if any
    std::optional<std::string> instance{};        // the instance UUID, 8-4-4-4-12 lower case
    std::uint32_t keepalive = 0;                // seconds; 0 = off
    bool enregistrement_possible = false;       // the recording policy in force is not "jamais"
    std::int8_t gain_micro = 0;                 // decibels
};

// What the engine trusts for the switchboard's TLS.
struct Certificat {  // the switchboard's own certificate
    std::string pem;
    bool operator==(const Certificat&) const = default;
};
struct CertificatEtRacines {  // that certificate and the machine's trusted roots
    std::string pem;
    bool operator==(const CertificatEtRacines&) const = default;
};
struct RacinesSysteme {  // the machine's trusted roots only
    bool operator==(const RacinesSysteme&) const = default;
};
using ChoixConfiance = std::variant<Certificat, CertificatEtRacines, RacinesSysteme>;

// How the switchboard account is reached.
enum class TransportStandard : std::uint8_t { Tcp = 0, Udp = 1, Tls = 2 };

// Writes the engine folder's files and answers the control port written into "config" (free
// when it was read; baresip binds it when it starts). Creates the engine and recording folders
// (private), reserves the port, then writes "config", "accounts", "contacts" and "uuid" (deleted
// when the instance is not a valid UUID) and the tone files (their failures are ignored). The
// error is the first failing system call's text; files written before it stay.
commun::Resultat<std::uint16_t> ecrire_configuration_moteur(const ParametresMoteur& parametres);

// The account line for "uanew": address (with the display name when there is one), auth user,
// password, outbound proxy, registration interval, then the fixed answer mode, codecs and MWI.
// The account's content is checked by whoever stored it.
std::string composer_ligne_compte(const coffre::comptes::CompteSip& compte, std::uint32_t intervalle);

// The switchboard account as an engine account: user and password copied, the server as domain,
// the transport chosen, the rest empty. Nothing is trimmed.
coffre::comptes::CompteSip convertir_compte_standard(const coffre::comptes::CompteStandard& compte,
                                                     TransportStandard transport);

// Checks a block's pinned certificate and gives its DER bytes (the call-encryption policy's own
// check).
using VerificationCertificat = std::function<commun::Resultat<Octets>(const standard::modeles::chiffre::BlocChiffrement&)>;

// None without a block; the machine's roots for a block verified by "autorite" (exactly); else
// the block's certificate, with the roots too when `avec_racines` (the personal account talks
// TLS), or none when the certificate does not check.
std::optional<ChoixConfiance> choisir_confiance_moteur(const std::optional<standard::modeles::chiffre::BlocChiffrement>& bloc,
                                                       bool avec_racines,
                                                       const VerificationCertificat& verifier_certificat);

// One PEM block "CERTIFICATE": standard base64 in lines of 64 characters, every line ended by LF.
std::string convertir_certificat_pem(std::span<const std::uint8_t> der);

// The machine's trusted roots as PEM blocks, one after the other: the system CA bundle, or the
// bundle file SSL_CERT_FILE and the folders of SSL_CERT_DIR when either is set. A certificate
// met twice is given once; unreadable sources are skipped; no certificate gives "".
std::string lire_racines_systeme_pem();

// The text of standard-ca.pem for a choice: the certificate; the certificate then the roots (the
// certificate alone when there are none); or the roots alone.
std::string texte_fichier_confiance(const ChoixConfiance& choix,
                                    const std::function<std::string()>& racines = lire_racines_systeme_pem);

// ----- Paths ----------------------------------------------------------------------------------

// A path as "config" holds it: its text, with any byte that is not UTF-8 shown as U+FFFD.
std::string ecrire_chemin_moteur(const std::filesystem::path& chemin);
// No character of the Unicode White_Space property in the path's text.
bool est_sans_blanc(const std::filesystem::path& chemin);
// The same test on ecrire_chemin_moteur's text of the path.
bool chemin_sans_blanc(const std::filesystem::path& chemin);

// The user's private folder for what must leave a data folder whose path holds white space:
// $XDG_RUNTIME_DIR when set, else /tmp/quorlin-<uid>, created 0700. Either must be a folder of
// ours, not a link, with mode 0700; anything else is refused, so that nothing the engine trusts
// or plays comes from a folder others can write.
commun::Resultat<std::filesystem::path> dossier_temporaire_prive();
// Creates `dossier` (its parent must exist) with mode 0700 unless it exists, then checks it as
// above.
commun::Resultat<std::filesystem::path> creer_dossier_prive(const std::filesystem::path& dossier);

// The tone folder: the engine folder when its path is free of white space, else
// "quorlin-tonalites" in the private folder when that path is, else none. Not created here.
std::optional<std::filesystem::path> choisir_dossier_tonalites(const ParametresMoteur& parametres);
// Where standard-ca.pem goes, by the same rule with "quorlin-confiance".
std::optional<std::filesystem::path> choisir_dossier_confiance(const std::filesystem::path& dossier_moteur);

// ----- Pieces of "config" ---------------------------------------------------------------------

// Appends "key value\n", the value starting at column 24 (after exactly one space for a key of 23
// characters or more).
void ecrire_ligne_config(std::string& texte, std::string_view cle, std::string_view valeur);
// The device id trimmed, or "default" when there is none.
std::string nom_peripherique_moteur(const std::optional<std::string>& id);
// 36 characters, '-' at 8, 13, 18 and 23, lower-case hexadecimal digits elsewhere.
bool est_uuid_valide(const std::optional<std::string>& texte);

}  // namespace quorlin::moteur::configuration
