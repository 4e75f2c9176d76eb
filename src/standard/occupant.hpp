#pragma once
// A shared station: several members of the office use it in turn, each signing in with a personal
// 4-digit code. The switchboard then opens an occupant session and hands the station a token,
// sent with every relay request so that the switchboard knows who uses the station. This module
// reads who may sign in and who is signed in, signs a member in and out, ends the session when
// the switchboard refused its token, and forgets the kept switchboard messages whenever the
// person changes.
//
// The sign-in code and the token are secrets: neither is logged, and the token never reaches the
// page (the page learns the occupant's name only).

#include "coeur/coeur.hpp"
#include "commun/json.hpp"
#include "commun/resultat.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace quorlin::standard::occupant {

inline constexpr std::string_view FIN_SESSION = "Votre session sur ce poste est terminée : identifiez-vous de nouveau.";

inline constexpr std::string_view CHEMIN_OCCUPANTS = "/postes/occupants";
inline constexpr std::string_view CHEMIN_OCCUPANT = "/postes/occupant";
inline constexpr std::string_view LISTE_ILLISIBLE = "Liste du poste illisible.";
inline constexpr std::string_view REPONSE_ILLISIBLE = "Réponse du standard illisible.";
inline constexpr std::string_view CHOISIR_NOM = "Choisissez votre nom.";
inline constexpr std::string_view CODE_QUATRE_CHIFFRES = "Le code fait 4 chiffres.";

struct PosteOccupants {
    std::string id;
    std::string libelle;
    bool operator==(const PosteOccupants&) const = default;
};

struct OccupantSession {
    std::string id;
    std::string nom;
    std::optional<std::string> depuis;
    std::optional<std::string> expireLe;
    bool operator==(const OccupantSession&) const = default;
};

struct MembreOccupable {
    std::string id;
    std::string nom;
    std::optional<std::string> libelleRole;
    bool codeRegle = false;
    bool operator==(const MembreOccupable&) const = default;
};

// The relay's answer to "who may sign in on this station, and who is signed in".
struct Occupants {
    std::optional<PosteOccupants> poste;
    std::optional<std::string> organisation;
    std::optional<OccupantSession> occupant;
    bool partage = false;
    std::vector<MembreOccupable> membres;
    std::optional<std::uint32_t> inactiviteMinutes;
    bool operator==(const Occupants&) const = default;
};

inline constexpr commun::json::OptionsRecord options_occupants(std::string_view nom) {
    return {.nom = nom, .manquants_par_defaut = true};
}
inline constexpr auto champs(const PosteOccupants*) {
    return std::tuple{commun::json::champ("id", &PosteOccupants::id),
                      commun::json::champ("libelle", &PosteOccupants::libelle)};
}
inline constexpr commun::json::OptionsRecord options_record(const PosteOccupants*) {
    return options_occupants("PosteOccupants");
}
inline constexpr auto champs(const OccupantSession*) {
    using R = OccupantSession;
    using commun::json::champ;
    return std::tuple{champ("id", &R::id), champ("nom", &R::nom), champ("depuis", &R::depuis),
                      champ("expireLe", &R::expireLe)};
}
inline constexpr commun::json::OptionsRecord options_record(const OccupantSession*) {
    return options_occupants("OccupantSession");
}
inline constexpr auto champs(const MembreOccupable*) {
    using R = MembreOccupable;
    using commun::json::champ;
    return std::tuple{champ("id", &R::id), champ("nom", &R::nom), champ("libelleRole", &R::libelleRole),
                      champ("codeRegle", &R::codeRegle)};
}
inline constexpr commun::json::OptionsRecord options_record(const MembreOccupable*) {
    return options_occupants("MembreOccupable");
}
inline constexpr auto champs(const Occupants*) {
    using R = Occupants;
    using commun::json::champ;
    // In the order of the page's form.
    return std::tuple{champ("organisation", &R::organisation), champ("poste", &R::poste),
                      champ("partage", &R::partage),           champ("inactiviteMinutes", &R::inactiviteMinutes),
                      champ("occupant", &R::occupant),         champ("membres", &R::membres)};
}
inline constexpr commun::json::OptionsRecord options_record(const Occupants*) { return options_occupants("Occupants"); }

// Strict: a wrong type (null allowed for the optional members only) or a member given twice
// makes the reply unreadable; unknown members are skipped; only white space may follow.
commun::Resultat<Occupants> lire_occupants(std::string_view corps);

// The page's form: {organisation, poste, partage, inactiviteMinutes, occupant, membres}.
commun::json::Valeur occupants_page(const Occupants& occupants);

// An RFC 3339 date-time as the computer's local "%H:%M"; none when it does not read.
std::optional<std::string> formater_heure_locale(std::string_view texte);

// Reads the occupancy from the relay and writes the occupancy block; members without an id or a
// name are dropped. Ends a session the relay refused and reads again without it.
commun::Resultat<Occupants> relire_occupants(const std::shared_ptr<coeur::coeur::Coeur>& coeur);

// Signs a member in with the code: the occupant's name, or the refusal.
commun::Resultat<std::string> identifier_occupant(const std::shared_ptr<coeur::coeur::Coeur>& coeur, const std::string& membre,
                                                  const std::string& code);

// Signs the occupant out (a session the switchboard had already ended counts as done).
commun::Resultat<void> changer_occupant(const std::shared_ptr<coeur::coeur::Coeur>& coeur);

// When the relay client marked the station's account as refused (a 401 whose motive names the
// occupant session): deletes the stored token, shows the shared station with nobody signed in and
// the end message, forgets the kept messages, wakes the station link and publishes. True only
// then; one refusal ends one session. Makes no request and never fails.
bool terminer_session_occupant(coeur::coeur::Coeur& coeur);

// Main lock held: the kept messages, their cursors and the notified thread go, the next poll's
// messages are not notified, and the messaging revision moves on.
void oublier_messages_poste(coeur::coeur::EtatCoeur& etat);

}  // namespace quorlin::standard::occupant
