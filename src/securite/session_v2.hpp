#pragma once
// The session with the maker's account service. The page signs in (phone number and SMS code)
// through the generic request command, then hands the token it received here: it is stored in
// the vault entry `session-mobile`. Which account owns the local data (`compte-titulaire`) is
// never the page's word: only the service's own verification reply, kept a short while by
// `retenir_session_verifiee`, names it. When another account takes the device over, the previous
// owner's local data is wiped before the new session is kept.

#include "coeur/coeur.hpp"
#include "coffre/coffre.hpp"
#include "commun/json.hpp"
#include "commun/resultat.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace quorlin::securite::session_v2 {

using coeur::coeur::Coeur;
using coeur::coeur::InstantMonotone;

using commun::json::champ;

inline constexpr std::string_view SESSION_ILLISIBLE = "Session illisible.";
inline constexpr std::string_view SESSION_NON_ENREGISTREE = "La session n'a pas pu être enregistrée.";

// How long the service's verification reply vouches for its token.
inline constexpr InstantMonotone DUREE_VERIFICATION_MS = 600'000;

// `session-mobile`.
struct SessionRangee {
    std::string jeton;
    std::optional<std::string> compteId;
};
inline constexpr auto champs(const SessionRangee*) {
    return std::tuple{champ("jeton", &SessionRangee::jeton), champ("compteId", &SessionRangee::compteId)};
}
inline constexpr commun::json::OptionsRecord options_record(const SessionRangee*) {
    return {.nom = "SessionRangee"};
}

// The page's form of the session: open or not, and for which account.
struct EtatSession {
    bool ouverte = false;
    std::optional<std::string> compteId;
    bool operator==(const EtatSession&) const = default;
};
inline constexpr auto champs(const EtatSession*) {
    return std::tuple{champ("ouverte", &EtatSession::ouverte), champ("compteId", &EtatSession::compteId)};
}
inline constexpr commun::json::OptionsRecord options_record(const EtatSession*) {
    return {.nom = "EtatSession"};
}

// 20 to 512 bytes of ASCII letters, digits and - _ . ~ + / =.
bool est_jeton_valide(std::string_view jeton);

// Never fails: a vault error or an unreadable value reads as no session.
std::optional<SessionRangee> lire_session_mobile(coffre::coffre::Coffre& coffre);
EtatSession lire_etat_session_mobile(coffre::coffre::Coffre& coffre);

// Keeps the token and account of a 2xx reply to the verification request (any other body is
// ignored); the copy of the body is wiped.
void retenir_session_verifiee(Coeur& coeur, std::string_view corps);

// The page's sign-in (a token) or sign-out (none). One at a time.
commun::Resultat<EtatSession> v2_session(Coeur& coeur, std::optional<std::string_view> jeton,
                                         std::optional<std::string_view> compte);

// The wipe of the previous owner's local data: the wipe hooks (end-to-end store, device key),
// the vault entries of the accounts, the end-to-end folder, the running engine and the accounts'
// state, the office-service key and pairing, the station data and the local history. Stops at
// the first failure of the hooks, the vault or the office-service pairing.
commun::Resultat<void> effacer_donnees_compte(Coeur& coeur);

}  // namespace quorlin::securite::session_v2
