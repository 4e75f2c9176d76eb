#pragma once
// The end of a shared station's occupant session when the switchboard refused it, and the
// forgetting of the kept switchboard messages that every change of occupant calls for.

#include "coeur/coeur.hpp"

#include <string_view>

namespace quorlin::coeur::occupant {

inline constexpr std::string_view FIN_SESSION = "Votre session sur ce poste est terminée : identifiez-vous de nouveau.";

// When the relay client marked the station's account as refused (a 401 whose motive names the
// occupant session): deletes the stored token, shows the shared station with nobody signed in and
// the end message, forgets the kept messages, wakes the station link and publishes. True only
// then; one refusal ends one session. Makes no request and never fails.
bool terminer_session_occupant(coeur::Coeur& coeur);

// Main lock held: the kept messages, their cursors and the notified thread go, the next poll's
// messages are not notified, and the messaging revision moves on.
void oublier_messages_poste(coeur::EtatCoeur& etat);

}  // namespace quorlin::coeur::occupant
