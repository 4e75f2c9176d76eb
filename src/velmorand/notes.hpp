#pragma once
// Call notes: a note written on a call is sent to the office service, or kept in notes.qrp when
// it cannot be (not paired, service unreachable or refusing). A note the service could not take
// (no answer, busy, failing) is sent again later, under the pairing it was written under only;
// one it refused, or one written under another pairing or none, is kept but never sent. notes.qrp
// is read and written by one holder of the core's notes lock at a time, so that notes written
// together are all kept.

#include "coeur/coeur.hpp"
#include "coeur/noms.hpp"
#include "commun/resultat.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::velmorand::notes {

inline constexpr std::string_view NOTE_VIDE = "La note est vide.";
inline constexpr std::string_view NOTE_TROP_LONGUE = "La note dépasse 10 000 caractères.";
inline constexpr std::size_t CARACTERES_MAX = 10'000;

// notes.qrp's notes; an empty list when the file is missing, and when it cannot be read (it is
// then moved aside). The caller holds the notes lock.
std::vector<coeur::noms::NoteLocale> lire_notes(coeur::coeur::Coeur& coeur);

// The command: "envoyee" or "gardee_localement", or the error text.
commun::Resultat<std::string> envoyer_note(const std::shared_ptr<coeur::coeur::Coeur>& coeur, std::string_view id,
                                           std::string_view texte);

// Sends the notes kept in notes.qrp under the pairing now in place that the service has not
// refused, oldest first; nothing when not paired. The others are marked never to be sent (and
// logged). A refusal marks that note and goes on with the next; stops at the first one the
// service cannot take now.
void renvoyer_notes(coeur::coeur::Coeur& coeur);

}  // namespace quorlin::velmorand::notes
