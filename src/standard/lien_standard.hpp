#pragma once
// The station link task: the station's steady HTTP contact with the switchboard relay. It keeps
// the messaging current by polling the relay's message feed (held open by the relay while the
// messaging view is in the foreground, a short poll every 45 s otherwise), merges what each poll
// brings into the kept messages, notifies new ones, and starts one more poll task for each
// further organisation the station sees. When the relay answers again after being out of reach,
// it has the engine register the switchboard account again at once.
//
// Each task is a thin loop around one turn (`passe_lien`), which answers how long to wait before
// the next turn; the waits end early on the task's wake-up signal and on the core's stop.

#include "coeur/coeur.hpp"
#include "commun/http.hpp"
#include "commun/resultat.hpp"
#include "standard/client_standard.hpp"
#include "standard/modeles/messages.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::commun::taches {
class Annulation;
}

namespace quorlin::standard::lien_standard {

using client_standard::ErreurStandard;
using client_standard::LienPoste;
using standard::modeles::messages::MessagePoste;

inline constexpr std::string_view CHEMIN_MESSAGES = "/postes/messages";
inline constexpr std::string_view MESSAGES_ILLISIBLES = "Messages du standard illisibles.";
inline constexpr std::string_view TITRE_NOUVEAU_MESSAGE = "Nouveau message";
// The longest hold the relay is asked for, and what the poll sends as "limite".
inline constexpr std::uint8_t ATTENTE_MAX = 25;
inline constexpr std::string_view LIMITE_MESSAGES = "200";

// One poll's result: the reply, its readable messages only, in its order.
using ReleveMessages = standard::modeles::messages::ReponseMessages;

// The query of a poll: apres (with a cursor), attendre (at most 25), limite, organisation (when
// named), appareil (when the identifier is valid).
std::string requete_messages(const std::optional<std::string>& curseur, const std::optional<std::string>& organisation,
                             const std::optional<std::string>& appareil, std::uint8_t attendre);

// One GET of the message feed. The caller picks the client: a wait above 10 s needs the long one.
// `annulation`, when given, abandons the request at once.
commun::Resultat<ReleveMessages, ErreurStandard> relever_messages_poste(
    const commun::http::Client& client, const LienPoste& lien, const std::optional<std::string>& curseur,
    const std::optional<std::string>& organisation, const std::optional<std::string>& appareil,
    std::uint8_t attendre, commun::taches::Annulation* annulation = nullptr);

// Merges one poll's messages into the core under the main lock and answers those to notify:
// none for the first poll of an organisation (the station's own poll is organisation "").
std::vector<MessagePoste> appliquer_releve_messages(coeur::coeur::Coeur& coeur,
                                                    const std::optional<std::string>& organisation_reponse,
                                                    const std::optional<std::string>& curseur,
                                                    std::vector<MessagePoste> messages, const std::string& organisation);

// The text of the notification of `messages` (not empty).
std::string texte_notification(const std::vector<MessagePoste>& messages);

// One "Nouveau message" notification for the new messages the user does not already see, when
// the settings want them; sets the notified thread.
void notifier_nouveaux_messages(coeur::coeur::Coeur& coeur, const std::vector<MessagePoste>& messages);

// The organisations that need a poll of their own: none unless the station sees several.
std::vector<std::string> lister_organisations_messages(coeur::coeur::Coeur& coeur);

// A poll task's own state.
struct EtatReleve {
    std::shared_ptr<commun::http::Client> client_long;
    std::shared_ptr<commun::http::Client> client_court;  // 10 s, no kept connection
    std::optional<std::string> appareil;
    std::chrono::seconds delai_erreur{5};
    bool injoignable = false;
};

// The task state at start: the long shared client, a 10 s client (the station's poll's own; one
// shared by the organisations' polls), the device id.
EtatReleve preparer_releve(coeur::coeur::Coeur& coeur, bool organisation = false);

// The wait after a failed poll: 600 s for 401 (and 403 for an organisation's poll), 900 s for
// 404, 60 s for 429, else the back-off, which doubles up to 120 s whatever the error.
std::chrono::seconds delai_apres_erreur(EtatReleve& etat, const ErreurStandard& erreur, bool organisation);

// One turn of the station's own poll; answers the wait before the next turn.
std::chrono::milliseconds passe_lien(const std::shared_ptr<coeur::coeur::Coeur>& coeur, EtatReleve& etat);
// One turn of an organisation's poll; none when the organisation is no longer listed (the task
// ends).
std::optional<std::chrono::milliseconds> passe_organisation(const std::shared_ptr<coeur::coeur::Coeur>& coeur,
                                                            EtatReleve& etat, const std::string& organisation);

void tache_lien_standard(std::shared_ptr<coeur::coeur::Coeur> coeur);
// The poll task of one organisation, on its own schedule: it ends once the organisation is no
// longer listed.
void tache_releve_organisation(std::shared_ptr<coeur::coeur::Coeur> coeur, std::string organisation);

}  // namespace quorlin::standard::lien_standard
