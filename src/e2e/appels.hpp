#pragma once
// The key of a call between members of a conversation, which every member device computes from
// the conversation's group on its own: the same 32 bytes for a call id in one epoch, and other
// ones once the membership changes. Handed to the page in base64url (43 characters).

#include "commun/json.hpp"
#include "commun/resultat.hpp"
#include "e2e/etat.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::e2e::appels {

inline constexpr std::string_view CONNEXION_IMPOSSIBLE = "Connexion chiffrée impossible, réessayez.";

// From this device's state, without the relay.
commun::Resultat<std::string> e2e_cle_appel(etat::EtatE2e& etat, std::string_view conversation_id,
                                            std::string_view appel_id);
// After catching the conversation up (and reaching `epoque` when given): {"cle", "epoque",
// "nouveaux"}. Every failure is CONNEXION_IMPOSSIBLE.
commun::Resultat<commun::json::Valeur> e2e_cle_appel_synchronisee(etat::EtatE2e& etat, std::string_view conversation_id,
                                                                  std::string_view appel_id,
                                                                  std::optional<std::uint64_t> epoque);

}  // namespace quorlin::e2e::appels
