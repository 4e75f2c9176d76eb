#pragma once
// The office-management service's address as the user types it: an https origin, with plain http
// only for a service on this machine.

#include "commun/resultat.hpp"

#include <string>
#include <string_view>

namespace quorlin::velmorand::adresse {

// "https://" is added to a text without scheme; the answer is the origin (scheme, host, and the
// port when not the scheme's default). Refusals: "Adresse du cabinet illisible.", "Adresse du
// cabinet sans domaine.", "L'adresse du cabinet doit être en HTTPS.".
commun::Resultat<std::string> valider_adresse_cabinet(std::string_view texte);

}  // namespace quorlin::velmorand::adresse
