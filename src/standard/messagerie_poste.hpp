#pragma once
// What the station does with the switchboard's messages beyond reading them: sending texts,
// voice messages and files, marking read, taking charge of a request, reacting, editing and
// deleting, writing to a caller by SMS. Each command checks what it can on the station, sends one
// request to the relay (again after a transient failure where said), and on success changes the
// kept copy at once and publishes, without waiting for the next poll.
//
// No lock is held across a request or a pause; the kept message a change applies to is found
// again by its id when the answer arrives.

#include "coeur/coeur.hpp"
#include "commun/json.hpp"
#include "commun/resultat.hpp"
#include "standard/client_standard.hpp"
#include "standard/modeles/messages.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::standard::messagerie_poste {

using client_standard::ErreurStandard;
using commun::json::Valeur;
using standard::modeles::messages::MessagePoste;

inline constexpr std::string_view MESSAGE_INCONNU = "Message inconnu.";
inline constexpr std::string_view REPONSE_ILLISIBLE = "Réponse du standard illisible.";
inline constexpr std::string_view MESSAGE_VIDE = "Le message est vide.";
inline constexpr std::string_view MESSAGE_TROP_LONG = "Message trop long (2 000 caractères au plus).";
inline constexpr std::string_view VOUS_VOUS_EN_OCCUPEZ = "Vous vous en occupez.";
inline constexpr std::size_t TEXTE_MAX = 2000;

// The pause before the second attempt of a send; each further one doubles it.
inline constexpr std::chrono::milliseconds PAUSE_ENVOI{800};

// A kept message and the organisation to address it with (none when it has none or it is the
// station link's own).
struct MessageTrouve {
    MessagePoste message;
    std::optional<std::string> organisation;
};

// A copy of the first kept message with that id, or "Message inconnu.".
commun::Resultat<MessageTrouve> trouver_message(coeur::coeur::Coeur& coeur, std::string_view id);

// The sentence for a refused message operation.
ErreurStandard traduire_erreur_message(std::uint16_t statut, std::string_view corps);

// ---- Sending ----

struct EnvoiTexte {
    Valeur destinataire;
    std::string texte;
    std::string idClient;
    std::optional<std::string> organisation;
    std::optional<std::string> reponseA;
};

struct EnvoiVocal {
    Valeur destinataire;
    std::string audio;  // base64
    std::uint32_t dureeMs = 0;
    std::vector<std::uint8_t> ondes;
    std::string idClient;
    std::optional<std::string> organisation;
    std::optional<std::string> reponseA;
};

struct EnvoiPiece {
    Valeur destinataire;
    std::string fichier;  // base64
    std::string nom;
    std::optional<std::string> texte;
    std::string idClient;
    std::optional<std::string> organisation;
    std::optional<std::string> reponseA;
};

// Each answers the message as the switchboard stored it (merged into the kept list, state
// published) or the refusal. A text is sent again only when the relay was unreachable (3
// attempts); a voice message or a file also after a 2xx without a readable message, 408, 502,
// 503 or 504 (4 attempts), with the same `idClient` and bytes each time.
commun::Resultat<MessagePoste, ErreurStandard> envoyer_message(coeur::coeur::Coeur& coeur, const EnvoiTexte& envoi,
                                                              std::chrono::milliseconds pause = PAUSE_ENVOI);
commun::Resultat<MessagePoste, ErreurStandard> envoyer_vocal(coeur::coeur::Coeur& coeur, const EnvoiVocal& envoi,
                                                            std::chrono::milliseconds pause = PAUSE_ENVOI);
commun::Resultat<MessagePoste, ErreurStandard> envoyer_piece(coeur::coeur::Coeur& coeur, const EnvoiPiece& envoi,
                                                            std::chrono::milliseconds pause = PAUSE_ENVOI);

// ---- Actions on kept messages ----

// Marks read, at the switchboard then in the kept list, the unread messages among `ids`: one
// request per organisation with at most its first 200 ids, and only the ids sent are marked. The
// first refusal, after every group was tried.
commun::Resultat<void> marquer_messages_lus(coeur::coeur::Coeur& coeur, const std::vector<std::string>& ids);

// "Vous vous en occupez.", or the refusal ("Déjà pris par …" when another station has it, which
// the kept copy then shows).
commun::Resultat<std::string> prendre_message(coeur::coeur::Coeur& coeur, std::string_view id);

commun::Resultat<void> reagir_message(coeur::coeur::Coeur& coeur, std::string_view id, std::string_view emoji, bool ajouter);
commun::Resultat<void> modifier_message(coeur::coeur::Coeur& coeur, std::string_view id, std::string_view texte);
commun::Resultat<void> supprimer_message(coeur::coeur::Coeur& coeur, std::string_view id);

// The name of the station that took a request: its directory name, else its presence label,
// else "un autre poste".
std::string nom_du_preneur(coeur::coeur::Coeur& coeur, std::string_view poste);

// ---- SMS to the caller of a message ----

// The sentence to show ("SMS envoyé.", or the uncertain-send sentence) or the refusal. Sent once; nothing of the state changes.
commun::Resultat<std::string> sms_patient(coeur::coeur::Coeur& coeur, std::string_view id, std::string_view texte);

}  // namespace quorlin::standard::messagerie_poste
