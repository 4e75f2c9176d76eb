#pragma once
// Who is in a conversation: creating one (the MLS group, its registration on the relay, then its
// first members' devices), adding accounts, removing an account's devices, and adding this
// account's newer devices to every conversation it follows. Each runs in the command frame.

#include "commun/json.hpp"
#include "commun/resultat.hpp"
#include "e2e/etat.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quorlin::e2e::membres {

// The events of the directory refresh.
commun::Resultat<commun::json::Valeur> e2e_creer(etat::EtatE2e& etat, std::string_view conversation_id,
                                                 const std::vector<std::string>& membres);
commun::Resultat<commun::json::Valeur> e2e_ajouter(etat::EtatE2e& etat, std::string_view conversation_id,
                                                   const std::vector<std::string>& membres);
commun::Resultat<void> e2e_retirer(etat::EtatE2e& etat, std::string_view conversation_id, std::string_view compte_id);
// How many conversations were completed without error.
commun::Resultat<std::size_t> e2e_completer_groupes(etat::EtatE2e& etat);

}  // namespace quorlin::e2e::membres
