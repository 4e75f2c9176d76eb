#pragma once
// The presence feed the switchboard relay publishes for the station's office: every station with
// its state and status, the station's own record, the members and their statuses, the
// secretariats, the agencies, the statuses the office offers, the calls parked on the office's
// places and the assistant's counter. The feed is read strictly (a wrong type, a null where none
// is allowed or a member given twice makes the whole feed unreadable) and written back to the page
// in the fixed member orders of the messaging view.
//
// Also the two small tests the station applies to presence texts: whether a date has passed
// (with a 30-second margin) and whether a state code is one a user may choose.

#include "commun/json.hpp"
#include "commun/resultat.hpp"
#include "commun/temps.hpp"
#include "standard/modeles/messages.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::standard::modeles::presence {

using commun::json::Valeur;
using messages::OccupantRef;

inline constexpr std::string_view PRESENCE_ILLISIBLE = "Présence illisible.";

// The status part of a station or a member; its members stand in the enclosing object.
struct StatutPresence {
    std::optional<std::string> statut;
    std::optional<std::string> ton;
    std::optional<std::string> note;
    std::optional<std::string> jusqua;
    bool silencieux = false;
    bool automatique = false;  // "auto"
    std::optional<std::string> avertissement;
    bool operator==(const StatutPresence&) const = default;
};

struct PresencePoste {
    std::string id;  // "id", or "poste"
    std::string libelle;
    std::vector<std::string> agences;
    std::vector<std::string> secretariat;
    std::string etat;  // "disponible", "en_soin", "en_appel", "ne_pas_deranger", "hors_ligne", …
    std::string libelleEtat;
    std::optional<std::string> manuel;
    StatutPresence statut;
    std::optional<OccupantRef> occupant;
    std::optional<std::string> libelleOccupant;
    std::optional<std::string> membre;
    std::optional<std::string> nomMembre;
    bool operator==(const PresencePoste&) const = default;
};

struct MembrePresence {
    std::string id;
    std::optional<std::string> poste;
    std::string libelle;
    std::optional<std::string> libelleEtat;
    std::vector<std::string> agences;
    StatutPresence statut;
    bool operator==(const MembrePresence&) const = default;
};

struct SecretariatPresence {
    std::string libelle;
    std::string etablissement;
    std::vector<std::string> postes;
    std::vector<std::string> membres;
    bool regle = false;
    bool operator==(const SecretariatPresence&) const = default;
};

struct StatutChoix {
    std::string code;
    std::string libelle;
    std::string ton;
    bool silencieux = false;
    bool operator==(const StatutChoix&) const = default;
};

struct PlaceParcage {
    std::string etablissement;
    std::uint8_t place = 0;
    std::string libelle;
    std::optional<std::string> depuis;
    std::optional<std::string> appelant;
    std::optional<std::string> parPoste;
    bool rappel = false;
    bool operator==(const PlaceParcage&) const = default;
};

struct AgencePresence {
    std::string id;
    std::string nom;
    bool operator==(const AgencePresence&) const = default;
};

struct NoxPresence {
    std::uint32_t appelsEnCours = 0;
    bool operator==(const NoxPresence&) const = default;
};

struct Presence {
    std::optional<std::string> organisation;
    std::vector<std::string> organisations;
    std::optional<PresencePoste> moi;
    std::vector<AgencePresence> agences;
    std::vector<PresencePoste> postes;
    std::map<std::string, std::string> libelles;
    std::vector<MembrePresence> membres;
    std::vector<SecretariatPresence> secretariats;
    std::vector<StatutChoix> statuts;
    std::vector<PlaceParcage> places;
    std::optional<NoxPresence> nox;
    bool operator==(const Presence&) const = default;
};

// The feed from the relay's body: one JSON object, only white space after it; the state labels
// are completed from "libelles". The error is a description of the fault (for the log).
commun::Resultat<Presence> lire_presence(std::string_view corps);

// Gives each station of "postes", then "moi", whose "libelleEtat" is blank the label "libelles"
// has for its state (the empty text when none).
void completer_libelles(Presence& presence);

// Not expired: an absent date or one that does not read. Expired when the date minus 30 seconds
// is at or before `maintenant`.
bool est_expire(const std::optional<std::string>& date, commun::temps::Instant maintenant);

// 1 to 32 bytes of a-z, 0-9 and "_", neither "hors_ligne" nor "en_appel".
bool est_etat_presence_valide(std::string_view code);

// ----- The page's form (the "presence" member of the messaging view) --------------------------

// The seven status members, written into an object already open.
void serialiser_statut_presence(Valeur& objet, const StatutPresence& statut);
// One station object.
Valeur serialiser_postes_presence(const PresencePoste& poste);
void serialiser_statuts(Valeur& objet, const std::vector<StatutChoix>& statuts);
void serialiser_places(Valeur& objet, const std::vector<PlaceParcage>& places);
void serialiser_nox_presence(Valeur& objet, const std::optional<NoxPresence>& nox);
// The whole feed: {organisation, organisations, moi, agences, postes, libelles, membres,
// secretariats, statuts, places, nox}.
Valeur serialiser_presence(const Presence& presence);

}  // namespace quorlin::standard::modeles::presence
