#pragma once
// What the page reaches through the caller-identification API besides the ringing call's lookup:
// the client search, the thread of one exchange of an identified caller, and the office's members
// (advisers and agencies) that join the transfer destinations. The search says why it failed: an
// empty list there would read as "no such client". The others never show the service's error: a
// failure is null, or (members) a list kept or emptied.

#include "coeur/coeur.hpp"
#include "coffre/reglages.hpp"
#include "commun/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::velmorand::clients {

using commun::json::Valeur;

// Most search results, thread messages and members.
inline constexpr std::size_t RESULTATS_MAX = 8;
inline constexpr std::size_t MESSAGES_MAX = 20;
inline constexpr std::size_t MEMBRES_MAX = 200;

// The results of a reply body: [{nom, numero, agence}], at most 8, numbers not repeated.
Valeur lire_resultats_recherche(std::string_view texte);
// `rechercher_clients`: a JSON array, empty for a query under 2 characters or without access to
// the service; the user's text when the service refused, did not answer, or answered no list.
commun::Resultat<Valeur> rechercher_clients(coeur::coeur::Coeur& coeur, std::string_view q);

// The messages of a reply body, tidied, sorted when every date reads, the last 20; none when the
// reply is not a list of messages.
std::optional<Valeur> lire_messages_fil(std::string_view texte);
// `fil_conversation`: {messages, url} for an exchange of the identified caller of a shown call, or
// null.
Valeur fil_conversation(coeur::coeur::Coeur& coeur, std::string_view id_appel, std::string_view entree);

// The members of a reply body as transfer destinations; none when the reply is unreadable.
std::optional<std::vector<coffre::reglages::Destinataire>> lire_membres(std::string_view texte);
// Fetches the members again: replaced on success, emptied on an HTTP error or without access,
// kept when the service could not be reached; publishes except in the no-access case.
void actualiser_membres_identification(coeur::coeur::Coeur& coeur);

}  // namespace quorlin::velmorand::clients
