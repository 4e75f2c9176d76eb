#pragma once
// What travels on the engine's control connection, and how it is read: netstring frames in both
// directions, the command frame we write, the reply and event frames baresip writes, and the
// decoding of every event into an `EvenementMoteur`. Pure functions of bytes and JSON values; the
// socket, the queue and the reply matching live in moteur/connexion.

#include "commun/json.hpp"
#include "commun/resultat.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorlin::moteur::protocole {

// Largest payload accepted from the engine (the length is checked before the bytes are read).
inline constexpr std::size_t TAILLE_MAX_TRAME = 0x100000;

// ---- Commands and replies -------------------------------------------------------------------

// One control command as queued: baresip's command name and its parameter text (maybe empty).
struct CommandeControle {
    std::string nom;
    std::string parametres;

    bool operator==(const CommandeControle&) const = default;
};

struct ReponseControle {
    std::string token;
    bool ok = false;
    std::string data;

    bool operator==(const ReponseControle&) const = default;
};

// ---- Engine events --------------------------------------------------------------------------
// One struct per kind, in the order the consumers number them.

struct InscriptionCompte {
    bool inscrit = false;
    bool enCours = false;
    std::optional<std::string> detail;
    std::optional<std::string> compte;
    bool operator==(const InscriptionCompte&) const = default;
};
struct AppelEntrant {
    std::string idMoteur;
    std::string uriDistante;
    std::optional<std::string> nomAffiche;
    bool operator==(const AppelEntrant&) const = default;
};
struct AppelEntrantSurCompte {
    std::string idMoteur;
    std::string uriDistante;
    std::optional<std::string> nomAffiche;
    std::string compte;
    bool operator==(const AppelEntrantSurCompte&) const = default;
};
struct AppelEntrantRemplacant {
    std::string idMoteur;
    std::string uriDistante;
    std::optional<std::string> nomAffiche;
    std::optional<std::string> compte;
    std::vector<std::string> sonneriesRemplacees;   // never empty
    bool operator==(const AppelEntrantRemplacant&) const = default;
};
struct AppelSortant {
    std::string idMoteur;
    std::string uriDistante;
    bool operator==(const AppelSortant&) const = default;
};
struct AppelSonne {
    std::string idMoteur;
    bool operator==(const AppelSonne&) const = default;
};
struct AppelEtabli {
    std::string idMoteur;
    bool operator==(const AppelEtabli&) const = default;
};
struct AppelClos {
    std::string idMoteur;
    std::optional<std::string> raison;
    bool operator==(const AppelClos&) const = default;
};
struct AttenteDistante {
    std::string idMoteur;
    bool operator==(const AttenteDistante&) const = default;
};
struct RepriseDistante {
    std::string idMoteur;
    bool operator==(const RepriseDistante&) const = default;
};
struct VoixChiffree {
    std::string idMoteur;
    bool operator==(const VoixChiffree&) const = default;
};
struct TransfertDemande {
    std::string idMoteur;
    std::optional<std::string> cible;
    bool operator==(const TransfertDemande&) const = default;
};
struct TransfertEchoue {
    std::string idMoteur;
    std::optional<std::string> raison;
    bool operator==(const TransfertEchoue&) const = default;
};
struct MesuresRtcp {
    std::string idMoteur;
    double perte = 0;   // percent
    double gigue = 0;   // milliseconds
    double rtt = 0;     // milliseconds
    bool operator==(const MesuresRtcp&) const = default;
};
struct EnregistrementOuvert {
    std::string chemin;   // as the engine wrote it
    bool operator==(const EnregistrementOuvert&) const = default;
};
struct EnregistrementFerme {
    std::string chemin;
    bool operator==(const EnregistrementFerme&) const = default;
};
struct MessagerieVocale {
    std::optional<std::uint32_t> nouveaux;
    bool operator==(const MessagerieVocale&) const = default;
};
struct MoteurArrete {
    bool operator==(const MoteurArrete&) const = default;
};
struct EvenementIgnore {
    bool operator==(const EvenementIgnore&) const = default;
};
// "sndfile,echec,<path>": the engine could not create or write that recording file (the path is
// the name it would have had, which carries the call's remote address).
struct EnregistrementEchoue {
    std::string chemin;
    bool operator==(const EnregistrementEchoue&) const = default;
};

using EvenementMoteur =
    std::variant<InscriptionCompte, AppelEntrant, AppelEntrantSurCompte, AppelEntrantRemplacant,
                 AppelSortant, AppelSonne, AppelEtabli, AppelClos, AttenteDistante,
                 RepriseDistante, VoixChiffree, TransfertDemande, TransfertEchoue, MesuresRtcp,
                 EnregistrementOuvert, EnregistrementFerme, MessagerieVocale, MoteurArrete,
                 EvenementIgnore, EnregistrementEchoue>;

// ---- Framing ----------------------------------------------------------------------------------

// Decimal length, ":", the payload, ",".
std::string encoder_netstring(std::string_view payload);

// Takes every complete frame off the front of the receive buffer, in arrival order; incomplete
// data stays for the next read. A malformed buffer answers an error (the connection must end)
// and hands on none of the frames of this pass.
commun::Resultat<std::vector<std::string>> extraire_trames(std::string& tampon);

// The command as the compact JSON object {"command","params","token"} in a netstring.
std::string encoder_commande(const CommandeControle& commande, std::string_view token);

// ---- Reading frames -----------------------------------------------------------------------------

// A reply, a decoded event, or nothing when the frame is dropped.
using TrameLue = std::variant<std::monostate, ReponseControle, EvenementMoteur>;
TrameLue lire_trame(std::string_view payload);

// The member's text when it is a JSON string (the empty string included), else nothing.
std::optional<std::string> lire_champ_texte(const commun::json::Valeur& objet, std::string_view cle);

// The distinct ring ids of the "X-Remplace-Sonnerie" header carried in "entetes".
std::vector<std::string> lire_sonneries_remplacees(const commun::json::Valeur& evenement);

// The RTCP figures of a "CALL_RTCP" event; nothing without "rtcp_stats"."rx".
std::optional<MesuresRtcp> lire_mesures_rtcp(const commun::json::Valeur& evenement,
                                             std::string idMoteur);

// An unsigned 32-bit decimal: an optional "+", then digits only, no overflow.
std::optional<std::uint32_t> lire_decimal_u32(std::string_view texte);

}  // namespace quorlin::moteur::protocole
