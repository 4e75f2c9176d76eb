#pragma once
// The everyday use of the opened space: sending a typed message, a conversation's history, and
// searching the typed messages of every conversation. Each runs in the command frame.

#include "commun/json.hpp"
#include "commun/resultat.hpp"
#include "e2e/etat.hpp"

#include <string>
#include <string_view>

namespace quorlin::e2e::messages {

// The sent message's idClient.
commun::Resultat<std::string> e2e_envoyer(etat::EtatE2e& etat, std::string_view conversation_id,
                                          std::string_view texte, bool demande_vers_inconnu);
// The conversation's messages, oldest first, fingerprints ("empreinte") left out.
commun::Resultat<commun::json::Valeur> e2e_historique(etat::EtatE2e& etat, std::string_view conversation_id);
// Typed messages whose normalised content holds the normalised text, in history order.
commun::Resultat<commun::json::Valeur> e2e_chercher(etat::EtatE2e& etat, std::string_view texte);

}  // namespace quorlin::e2e::messages
