#pragma once
// Trust in the contacts' account master keys, and defending this account's own: the safety
// number and the scannable code of this account and a contact, the contact marked verified (by a
// matching scan or after comparing the numbers), a changed key acknowledged, and a pending
// replacement of this account's master key cancelled. Each runs in the command frame.
//
// Acknowledging or verifying a key lifts the contact's alert and lets the next synchronisation
// pass take the conversations it paused for that key at once.

#include "commun/json.hpp"
#include "commun/resultat.hpp"
#include "e2e/etat.hpp"

#include <string_view>

namespace quorlin::e2e::securite {

inline constexpr std::string_view CLES_INCONNUES = "Clés du contact inconnues.";
inline constexpr std::string_view NON_RELIE = "Appareil non relié.";

// {code, qr, verifie, alerteChangement} after a refresh of the contact's directory entry.
commun::Resultat<commun::json::Valeur> e2e_code_securite(etat::EtatE2e& etat, std::string_view contact);
// Whether the scanned text is the contact's code for this account; the contact is verified when
// it is.
commun::Resultat<bool> e2e_scanner_code(etat::EtatE2e& etat, std::string_view contact, std::string_view qr);
commun::Resultat<bool> e2e_marquer_verifie(etat::EtatE2e& etat, std::string_view contact);
commun::Resultat<void> e2e_accepter_nouvelle_cle(etat::EtatE2e& etat, std::string_view contact);
commun::Resultat<void> e2e_annuler_remplacement(etat::EtatE2e& etat);

}  // namespace quorlin::e2e::securite
