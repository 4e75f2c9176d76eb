#pragma once
// The station's comfort settings that the switchboard applies for it, even while the program is
// closed: the do-not-disturb pause with its end, and forwarding unanswered calls to the user's
// mobile phone. They are pushed to the switchboard's station API whenever they change (or when a
// caller forces it), and the outcome shows in the snapshot's "confort" block, so the page can
// tell the user that the switchboard has not taken a change.

#include "coeur/coeur.hpp"
#include "coffre/comptes.hpp"
#include "coffre/reglages.hpp"
#include "commun/temps.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::coeur::confort {

inline constexpr std::string_view CHEMIN_CONFORT = "/postes/confort";

inline constexpr std::string_view CONFORT_INJOIGNABLE =
    "Le standard ne répond pas : la pause et le renvoi seront renvoyés plus tard.";
inline constexpr std::string_view CONFORT_REFUSE = "Réglage refusé par le standard.";
inline constexpr std::string_view CONFORT_IDENTIFIANTS = "Le standard refuse les identifiants de ce poste.";
inline constexpr std::string_view CONFORT_NON_GERE = "Ce standard ne gère pas encore la pause ni le renvoi.";
inline constexpr std::string_view CONFORT_TROP_ESSAIS = "Trop d'essais : nouvel envoi dans une minute.";

// The number without spaces, "(", ")", "-" and "." when it is a mobile number: ten digits
// starting 06 or 07 (kept in national form), or "+" and 8 to 15 digits not starting with 0 nor
// with 338, or the same after "00" (given back with "+"). A text longer than MOBILE_LONGUEUR_MAX
// bytes is none, whatever it holds: a number typed with its spaces is far shorter.
std::optional<std::string> numero_mobile_valide(std::string_view texte);

inline constexpr std::size_t MOBILE_LONGUEUR_MAX = 40;

// What one push sends: the JSON body {"pause", "renvoi"}, and a summary of the values that tells
// whether they changed since the last push (it never leaves the process).
struct Confort {
    std::string corps;
    std::string resume;
};

// The pause is in force when do-not-disturb is on and its end, if any, is later than `maintenant`;
// it is sent as the minutes left, rounded up, between 1 and 720 (null without an end). Forwarding
// is null without an acceptable mobile number.
Confort composer_confort(const coffre::reglages::Reglages& reglages, commun::temps::Instant maintenant);

// The outcome of a push: none for success, else the text shown and logged. No status: no answer.
std::optional<std::string> issue_confort(std::optional<std::uint16_t> statut, std::string_view corps);

// Pushes the comfort settings when they changed since the last push, or always with `forcer`;
// nothing without a switchboard link. Returns at once: the push runs as a task of the core.
void synchroniser_confort(coeur::Coeur& coeur, bool forcer);

// One push and its outcome in the core; the task's body.
void envoyer_confort(const std::shared_ptr<coeur::Coeur>& coeur, std::string adresse,
                     coffre::comptes::CompteStandard compte, std::string corps, std::string resume);

}  // namespace quorlin::coeur::confort
