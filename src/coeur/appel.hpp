#pragma once
// The call record: one `Appel` per call the phone knows of, ringing, dialled, in progress or just
// finished, kept in creation order in the core's state; the view of it the page receives; and the
// small readers of SIP addresses that every call-handling module shares.

#include "commun/json.hpp"
#include "commun/temps.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace quorlin::coeur::coeur {
struct EtatCoeur;
}

namespace quorlin::coeur::appel {

using commun::json::champ;
using commun::temps::Instant;

enum class PhaseAppel : std::uint8_t { Sonne, Numerotation, EnCours, Attente, Transfert, Termine };
inline constexpr auto noms(const PhaseAppel*) {
    return std::array{"sonne", "numerotation", "en_cours", "attente", "transfert", "termine"};
}

enum class SensAppel : std::uint8_t { Entrant, Sortant };
inline constexpr auto noms(const SensAppel*) { return std::array{"entrant", "sortant"}; }

enum class QualiteAppel : std::uint8_t { Inconnue, Bonne, Moyenne, Mauvaise };
inline constexpr auto noms(const QualiteAppel*) {
    return std::array{"inconnue", "bonne", "moyenne", "mauvaise"};
}

enum class SourceNom : std::uint8_t { Velmorand, Standard, Reseau };
inline constexpr auto noms(const SourceNom*) { return std::array{"velmorand", "standard", "reseau"}; }

enum class EtatIdentification : std::uint8_t { EnCours, Trouve, Inconnu, Indisponible };
inline constexpr auto noms(const EtatIdentification*) {
    return std::array{"en_cours", "trouve", "inconnu", "indisponible"};
}

// Which side of the call an engine recording file holds: what we send ("-enc.wav") or what we
// receive ("-dec.wav").
enum class VoieEnregistrement : std::uint8_t { Enc, Dec };
inline constexpr auto noms(const VoieEnregistrement*) { return std::array{"enc", "dec"}; }

// Last RTCP figures: loss in percent, jitter and round-trip time in milliseconds.
struct Mesures {
    double perte = 0;
    double gigue = 0;
    double rtt = 0;
    bool operator==(const Mesures&) const = default;
};
inline constexpr auto champs(const Mesures*) {
    return std::tuple{champ("perte", &Mesures::perte), champ("gigue", &Mesures::gigue),
                      champ("rtt", &Mesures::rtt)};
}
inline constexpr commun::json::OptionsRecord options_record(const Mesures*) { return {.nom = "Mesures"}; }

struct NoteTransfert {
    std::string texte;
    std::string de;
    bool operator==(const NoteTransfert&) const = default;
};
inline constexpr auto champs(const NoteTransfert*) {
    return std::tuple{champ("texte", &NoteTransfert::texte), champ("de", &NoteTransfert::de)};
}
inline constexpr commun::json::OptionsRecord options_record(const NoteTransfert*) {
    return {.nom = "NoteTransfert"};
}

// The caller's card from the office service, with its members in the order the page receives
// them. Contracts and exchange items stay JSON values here: the caller-identification client
// reads and shapes them, the call only carries them to the page.
struct ClientAppelant {
    std::optional<std::string> nom;
    std::optional<std::string> prenom;
    std::optional<std::string> agence;
    std::optional<commun::json::Valeur> dernierContrat;
    std::vector<commun::json::Valeur> contrats;
    std::optional<std::string> derniereActivite;
    std::vector<commun::json::Valeur> historique;
    std::vector<commun::json::Valeur> sujets;
    std::optional<std::string> url;
    bool operator==(const ClientAppelant&) const = default;
};
inline constexpr auto champs(const ClientAppelant*) {
    using R = ClientAppelant;
    return std::tuple{champ("nom", &R::nom),
                      champ("prenom", &R::prenom),
                      champ("agence", &R::agence),
                      champ("dernierContrat", &R::dernierContrat),
                      champ("contrats", &R::contrats).par_defaut(),
                      champ("derniereActivite", &R::derniereActivite),
                      champ("historique", &R::historique).par_defaut(),
                      champ("sujets", &R::sujets).par_defaut(),
                      champ("url", &R::url)};
}
inline constexpr commun::json::OptionsRecord options_record(const ClientAppelant*) {
    return {.nom = "ClientAppelant", .tableau = commun::json::FormeTableau::acceptee};
}

// An attended transfer or three-way invitation prepared from a client's call.
struct TransfertPrepare {
    std::string cible;  // the target as typed
    std::optional<std::string> jambeConsultation;
    Instant prepareLe{};
    bool parMoteur = false;  // the engine conducts it; false on the switchboard, where we dial
    bool conference = false;
    bool operator==(const TransfertPrepare&) const = default;
};

// An end of call held back until it can be settled.
struct FermetureDifferee {
    Instant recueLe{};
    std::optional<std::string> raison;
    bool operator==(const FermetureDifferee&) const = default;
};

struct FichierEnregistrement {
    std::filesystem::path chemin;
    VoieEnregistrement voie = VoieEnregistrement::Enc;
    bool operator==(const FichierEnregistrement&) const = default;
};

// The cumulative counters of the last audio-statistics reading of a call: packets lost and
// received so far, and the sequence number of the last packet stored (16 bits, wraps).
struct ReleveAudio {
    double perdus = 0;
    double recus = 0;
    std::optional<double> seqPut;
    bool operator==(const ReleveAudio&) const = default;
};

struct Appel {
    // What the page sees (VueAppel copies these).
    std::optional<Mesures> mesures;
    std::string id;     // random UUID v4, lower-case; never changes
    std::string debut;  // creation time, horodater_rfc3339
    std::optional<std::string> numero;
    std::optional<std::string> nom;
    std::optional<std::string> decrocheLe;  // present once the call was answered
    std::optional<std::string> lieA;
    std::optional<ClientAppelant> client;
    std::optional<std::string> transfertVers;
    std::optional<std::string> agenceAppelee;
    std::optional<std::string> transferePar;
    std::optional<std::string> organisation;
    std::optional<std::string> appelService;
    std::optional<std::string> logicielNom;
    std::optional<NoteTransfert> noteTransfert;
    SensAppel sens = SensAppel::Entrant;
    bool muet = false;
    bool enregistre = false;
    bool enregistrementProposable = false;
    bool conference = false;
    bool viaStandard = false;
    bool attenteDistante = false;
    bool chiffre = false;
    bool sonnerieDistante = false;  // a dialled call whose callee's phone rings
    QualiteAppel qualite = QualiteAppel::Inconnue;
    std::optional<SourceNom> sourceNom;
    std::optional<EtatIdentification> identification;
    PhaseAppel phase = PhaseAppel::Sonne;

    // The core's own.
    std::optional<ReleveAudio> dernierReleveAudio;
    std::string uriDistante;
    std::vector<FichierEnregistrement> fichiersEnregistrement;
    std::optional<std::string> idMoteur;
    std::optional<std::string> raisonFin;
    std::optional<TransfertPrepare> transfertPrepare;
    std::optional<std::string> appelOrigine;
    std::optional<std::string> transfertApresReponse;
    std::optional<std::string> transfertEnCours;
    std::optional<std::string> transfertSecours;
    std::optional<FermetureDifferee> fermetureDifferee;
    std::set<std::filesystem::path> fichiersFermes;
    std::optional<Instant> fin;  // present: the call is finished
    std::optional<Instant> derniereMesure;
    std::optional<Instant> silenceDepuis;
    std::optional<Instant> dernierReleveLe;
    bool refuse = false;
    bool refuseALArrivee = false;
    bool occupe = false;
    bool raccrocherDesId = false;
    bool conserverEnregistrement = false;
    bool enregistrementRemis = false;
    bool composeViaStandard = false;
    bool silenceSignale = false;
    bool decrochageDemande = false;
    // The name is "Poste " and the directory's name of the station at `numero`: it follows the
    // directory when that changes.
    bool nomAnnuaire = false;

    bool operator==(const Appel&) const = default;
};

// The page's view of a call.
struct VueAppel {
    std::string id;
    SensAppel sens = SensAppel::Entrant;
    PhaseAppel phase = PhaseAppel::Sonne;
    std::optional<std::string> numero;
    std::optional<std::string> nom;
    std::string debut;
    std::optional<std::string> decrocheLe;
    bool muet = false;
    bool enregistre = false;
    bool enregistrementProposable = false;
    QualiteAppel qualite = QualiteAppel::Inconnue;
    std::optional<Mesures> mesures;
    std::optional<std::string> lieA;
    bool conference = false;
    std::optional<ClientAppelant> client;
    std::optional<EtatIdentification> identification;
    bool viaStandard = false;
    std::optional<std::string> transfertVers;
    std::optional<std::string> agenceAppelee;
    std::optional<std::string> transferePar;
    std::optional<SourceNom> sourceNom;
    std::optional<std::string> organisation;
    std::optional<std::string> appelService;
    std::optional<std::string> logicielNom;
    std::optional<NoteTransfert> noteTransfert;
    bool attenteDistante = false;
    bool chiffre = false;
    bool sonnerieDistante = false;
    bool operator==(const VueAppel&) const = default;
};
// The page relies on this member order; absent values are written as null.
inline constexpr auto champs(const VueAppel*) {
    using R = VueAppel;
    return std::tuple{champ("id", &R::id),
                      champ("sens", &R::sens),
                      champ("phase", &R::phase),
                      champ("numero", &R::numero),
                      champ("nom", &R::nom),
                      champ("debut", &R::debut),
                      champ("decrocheLe", &R::decrocheLe),
                      champ("muet", &R::muet),
                      champ("enregistre", &R::enregistre),
                      champ("enregistrementProposable", &R::enregistrementProposable),
                      champ("qualite", &R::qualite),
                      champ("mesures", &R::mesures),
                      champ("lieA", &R::lieA),
                      champ("conference", &R::conference),
                      champ("client", &R::client),
                      champ("identification", &R::identification),
                      champ("viaStandard", &R::viaStandard),
                      champ("transfertVers", &R::transfertVers),
                      champ("agenceAppelee", &R::agenceAppelee),
                      champ("transferePar", &R::transferePar),
                      champ("sourceNom", &R::sourceNom),
                      champ("organisation", &R::organisation),
                      champ("appelService", &R::appelService),
                      champ("logicielNom", &R::logicielNom),
                      champ("noteTransfert", &R::noteTransfert),
                      champ("attenteDistante", &R::attenteDistante),
                      champ("chiffre", &R::chiffre),
                      champ("sonnerieDistante", &R::sonnerieDistante)};
}
inline constexpr commun::json::OptionsRecord options_record(const VueAppel*) { return {.nom = "VueAppel"}; }

// ----- Record and view -----------------------------------------------------------------------

// Appends a new call to the state's list and gives access to it: a fresh id, `debut` from
// `maintenant`, the number from the URI when none is given, and for an incoming call the
// switchboard's parameters read from the URI.
Appel& creer_appel(coeur::EtatCoeur& etat, bool sortant, std::string_view uri,
                   std::optional<std::string> numero, std::optional<std::string> nom,
                   Instant maintenant);

VueAppel construire_vue_appel(const Appel& appel);

// The first call, finished or not, whose engine id is `id_moteur`.
Appel* trouver_appel_moteur(std::vector<Appel>& appels, std::string_view id_moteur);
const Appel* trouver_appel_moteur(const std::vector<Appel>& appels, std::string_view id_moteur);
// The first call with that id that has not ended.
Appel* trouver_appel_ouvert(std::vector<Appel>& appels, std::string_view id);
const Appel* trouver_appel_ouvert(const std::vector<Appel>& appels, std::string_view id);

// A new random UUID version 4, lower-case and hyphenated.
std::string nouvel_identifiant();

// "2026-12-14T09:05:03.042Z": UTC, exactly three fraction digits cut (not rounded), so that
// equal-length texts sort in time order.
std::string horodater_rfc3339(Instant moment);

// ----- SIP addresses -------------------------------------------------------------------------
// Each takes a bare address or a display form with the address between "<" and ">", and answers
// absence rather than failing.

// The comparison key: no scheme, no parameters, the user part as written and the host in lower
// case.
std::string cle_adresse_sip(std::string_view adresse);
bool meme_adresse_sip(std::string_view a, std::string_view b);
// The remote-party key that matches recording files to calls: user and host in lower case,
// without parameters and without the default port.
std::string normaliser_adresse_sip(std::string_view adresse);
// The user part, percent-decoded; none for "anonymous" and "unknown".
std::optional<std::string> extraire_numero_uri(std::string_view adresse);
// The host (with its port) of a "sip:" or "sips:" address, in lower case.
std::optional<std::string> extraire_domaine_uri(std::string_view adresse);
// The value of the first parameter named `nom` (any ASCII case), untouched.
std::optional<std::string> lire_parametre_uri(std::string_view adresse, std::string_view nom);
// A switchboard token: decoded, trimmed, lower-cased, 1 to 64 of a-z, 0-9, "-" and "_".
std::optional<std::string> lire_jeton_uri(std::string_view adresse, std::string_view nom);
// "transfere-par" as given, 1 to 64 of A-Z, a-z, 0-9, "-" and "_".
std::optional<std::string> lire_transfere_par(std::string_view adresse);
// The branch the caller dialled: decoded, refused when it holds control or bidirectional
// formatting characters, single-spaced, at most 80 characters.
std::optional<std::string> lire_agence_uri(std::string_view adresse);

struct DomaineTransport {
    std::string hote;
    std::string transport;  // "udp", "tcp" or "tls"
    bool operator==(const DomaineTransport&) const = default;
};
// Host and transport of the switchboard account address; the transport is "udp" unless the
// address names exactly "tcp" or "tls".
std::optional<DomaineTransport> extraire_domaine_transport(const coeur::EtatCoeur& etat);

}  // namespace quorlin::coeur::appel
