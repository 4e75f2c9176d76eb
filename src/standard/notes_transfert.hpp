#pragma once
// Transfer notes: a short note a user joins to a call handed to another station of the office,
// for the colleague who picks it up. The note never travels over SIP: the transferring station
// posts it to the switchboard relay before the transfer, and the receiving station asks the
// relay for the note of the call ringing on it and attaches it to that call, where the page
// shows it. A note that cannot be attached is dropped without a word; a note the relay refuses is
// told to the page; neither ever stops the transfer.

#include "coeur/coeur.hpp"
#include "commun/json.hpp"
#include "commun/resultat.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::standard::notes_transfert {

inline constexpr std::string_view CHEMIN_NOTE = "/postes/transferts/note";
inline constexpr std::string_view CHEMIN_SONNERIE = "/postes/sonnerie";

// The note the relay gives for a ringing call.
struct NoteTransfertLue {
    std::string appel;
    std::string texte;
    std::string de;
    std::string libelleDe;
    bool operator==(const NoteTransfertLue&) const = default;
};

// Main lock held: an open call with that id that came through the switchboard.
bool est_appel_via_standard(const std::vector<coeur::appel::Appel>& appels, std::string_view id);

// The text shown for a refused note, from the relay's status and body.
std::string refus_note(std::uint16_t statut, std::string_view corps);

// Posts the note for the destination station and waits for the answer; a failure is told to the
// page as a "message" event. Nothing without a switchboard link.
void envoyer_note_transfert(const std::shared_ptr<coeur::coeur::Coeur>& coeur, const std::string& poste,
                            const std::string& note);

// The blind transfer with its note: the note first (when it can be attached), then the transfer.
commun::Resultat<void> transfert_aveugle(const std::shared_ptr<coeur::coeur::Coeur>& coeur, const std::string& id,
                                         const std::string& cible, const std::optional<std::string>& note);

// The "noteTransfert" member of the ringing query's answer, as an object or an array of the four
// texts; none when it cannot be read.
std::optional<NoteTransfertLue> lire_note_transferee(const commun::json::Valeur& valeur);

// Asks the relay for the note of the call ringing here (twice at most, 1.5 s apart) and attaches
// it to the incoming call of that engine call id.
void lire_note_transfert(const std::shared_ptr<coeur::coeur::Coeur>& coeur);

}  // namespace quorlin::standard::notes_transfert
