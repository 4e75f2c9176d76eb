#pragma once
// The office's presence as the station keeps it, and the user's own status as the station tells
// the switchboard.
//
// The feed (postes/presence.hpp) is fetched from the relay and kept in the core, replacing the
// previous one: the page reads it in the messaging view, the transfer destinations take their
// stations' states from it, the status command checks the offered statuses against it, and the
// registration watchdog reads the station's own state in it. Applying a feed also follows a
// rename of this station made in the switchboard's console, learns the office of the feed's
// organisation, and schedules a directory re-read when a station carries a new name.
//
// The user's own presence is the settings' triple (state, note, end). It is pushed to the relay
// when it changes (or when a caller forces it), a timed status falls back to "disponible" once
// its end has passed, and nothing is pushed while a member occupies the station: the switchboard
// then shows that member's own status.

#include "coeur/coeur.hpp"
#include "coeur/poste.hpp"
#include "commun/http.hpp"
#include "commun/resultat.hpp"
#include "commun/temps.hpp"
#include "standard/client_standard.hpp"
#include "standard/modeles/presence.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorlin::standard::presence {

using client_standard::ErreurStandard;
using client_standard::LienPoste;
using standard::modeles::presence::Presence;
using standard::modeles::presence::PresencePoste;

inline constexpr std::string_view CHEMIN_PRESENCE = "/postes/presence";

inline constexpr std::string_view STATUT_INCONNU = "Statut inconnu.";
inline constexpr std::string_view STATUT_NON_PROPOSE = "Ce statut n'est pas proposé par le cabinet.";
inline constexpr std::string_view NOTE_REFUSEE = "Note de 40 caractères au plus, sans balise.";
inline constexpr std::string_view ECHEANCE_ILLISIBLE = "Échéance illisible.";
inline constexpr std::string_view ECHEANCE_REFUSEE = "Échéance : un instant à venir, dans 7 jours au plus.";

inline constexpr std::string_view RAISON_RENOMME = "un poste a été renommé";
inline constexpr std::string_view RAISON_PREMIER_PLAN = "retour au premier plan";
inline constexpr std::string_view RAISON_FENETRE = "fenêtre au premier plan";

// Longest a timed status may last.
inline constexpr std::int64_t ECHEANCE_MAX_SECONDES = 604'800;

// ----- The feed ---------------------------------------------------------------------------------

// One GET of the feed, of the station's office or of `organisation`.
commun::Resultat<Presence, ErreurStandard> obtenir_presence(const LienPoste& lien, const commun::http::Client& client,
                                                            const std::optional<std::string>& organisation);

// Main lock held: the office of the directory's first outgoing line that serves one of the
// feed's agencies, in the feed's order (possibly the empty text); none without a directory or
// such a line.
std::optional<std::string> cabinet_organisation(const coeur::coeur::EtatCoeur& etat, const Presence& presence);

// The background look-up of an organisation's office: stores it (when not empty) in the table of
// offices by organisation and publishes. Any failure ends it silently.
void apprendre_cabinet_organisation(const std::shared_ptr<coeur::coeur::Coeur>& coeur, const std::string& organisation);

// Fetches the feed and applies it to the core; the error text otherwise (the kept feed stays).
commun::Resultat<void> actualiser_presence(const std::shared_ptr<coeur::coeur::Coeur>& coeur);

// Whether a station of the feed carries another name than the directory's for its id.
bool poste_renomme(const std::unordered_map<std::string, std::string>& noms, const PresencePoste& poste);

// Schedules one directory re-read, at most once a minute (shared with the station check).
void programmer_relecture_annuaire(const std::shared_ptr<coeur::coeur::Coeur>& coeur, std::string_view raison);

// ----- The user's own status ---------------------------------------------------------------------

// The compact body of a push: {"etat"} for "disponible" or "en_soin" alone, else "jusqua" (when
// given), "note" (when given and the state is not "disponible"), "statut".
std::string corps_presence(const coeur::coeur::TriplePresence& triple);

// One PUT of the station's presence.
commun::Resultat<void, ErreurStandard> envoyer_presence(const LienPoste& lien, const commun::http::Client& client,
                                                        const coeur::coeur::TriplePresence& triple);

// The periodic step: a timed status past its end goes back to "disponible" (in memory), then the
// triple is pushed in a background task when it changed since the last push, or with `forcer`.
// Nothing is pushed while a member occupies the station.
void resynchroniser_presence(coeur::coeur::Coeur& coeur, bool forcer);

// The tidied note of a status: none for an absent or blank one; controls, "&", "<" and ">" become
// spaces and the words are joined by single spaces; 1 to 40 characters, else NOTE_REFUSEE.
commun::Resultat<std::optional<std::string>> normaliser_note_statut(const std::optional<std::string>& note);

// The end of a status as kept (UTC, milliseconds, "Z"): none for an absent or blank one; later
// than `maintenant` and at most 7 days ahead.
commun::Resultat<std::optional<std::string>> verifier_echeance(const std::optional<std::string>& jusqua,
                                                               commun::temps::Instant maintenant);

// The body of the status commands: checks, saves the settings (not while an occupant token is
// held), pushes, and refreshes the feed.
commun::Resultat<void> appliquer_statut_poste(const std::shared_ptr<coeur::coeur::Coeur>& coeur, const std::string& etat,
                                              const std::optional<std::string>& note,
                                              const std::optional<std::string>& jusqua);

}  // namespace quorlin::standard::presence
