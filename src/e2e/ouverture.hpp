#pragma once
// Opening the personal space on this installation: the relay's address and token are kept, then
// the space saved here is picked up, or this installation becomes the first device of a new
// account space, or (the account already has devices) it asks to be linked by one of them.
//
// The account of the space is only ever the one the account service verified for this device
// (`compte-titulaire`): a page naming another account is refused. Nothing is stored before the
// opening succeeds, and a wipe during the relay's requests makes it write nothing at all.

#include "commun/json.hpp"
#include "commun/resultat.hpp"
#include "e2e/etat.hpp"

#include <string_view>

namespace quorlin::e2e::ouverture {

inline constexpr std::string_view AUTRE_COMPTE = "Cet appareil est relié à un autre compte.";
inline constexpr std::string_view COMPTE_INCONNU = "Compte inconnu : reconnectez-vous.";
inline constexpr std::string_view SANS_SESSION_COMPTE = "Connectez-vous d'abord avec votre numéro.";

// The account this device's session was verified for (`compte-titulaire`), and only that one.
commun::Resultat<std::string> compte_titulaire(coffre::coffre::Coffre& coffre);

// {"etat": "pret" or "a_relier", "appareilId"}.
commun::Resultat<commun::json::Valeur> ouvrir_e2e(etat::EtatE2e& etat, std::string_view base, std::string_view jeton,
                                                  std::string_view compte_id);
// The same with the account service's address, its session's token and its verified account.
commun::Resultat<commun::json::Valeur> e2e_ouvrir_session(etat::EtatE2e& etat);

}  // namespace quorlin::e2e::ouverture
