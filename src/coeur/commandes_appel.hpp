#pragma once
// The core bodies of the commands that place, answer and end calls, the microphone shared with a
// video room window, and the two tasks that dial or hang up later than asked.
//
// The decision functions (`decider_*`, `trouver_appel`, `terminer_appel`) work on the state or the
// call list with the main lock held and only collect actions; the functions taking the core
// follow the state-change pattern themselves: decide under the lock, carry the actions out,
// publish.

#include "coeur/actions.hpp"
#include "coeur/coeur.hpp"
#include "commun/resultat.hpp"
#include "commun/temps.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::coeur::commandes_appel {

inline constexpr std::string_view APPEL_TERMINE = "Cet appel est déjà terminé.";
inline constexpr std::string_view APPEL_INCONNU_MOTEUR = "Appel inconnu du moteur.";
inline constexpr std::string_view QUATRE_APPELS = "Quatre appels sont déjà ouverts.";
inline constexpr std::string_view LIGNE_ETRANGERE = "Cette ligne n'est pas une ligne de ce poste.";
inline constexpr std::string_view POSTE_NON_RELIE =
    "Ce poste n'est pas encore relié au standard du cabinet : appairez-le avec le code du cabinet, ou "
    "saisissez un compte d'émission (Réglages › Appels sortants).";
inline constexpr std::string_view SORTIES_FERMEES =
    "Appels vers l'extérieur pas encore ouverts par le cabinet. Les urgences restent joignables.";
inline constexpr std::string_view LIGNE_HORS_SERVICE =
    "Appels sortants indisponibles : aucune ligne du cabinet n'est encore en service. Les numéros "
    "d'urgence restent joignables.";
inline constexpr std::string_view STANDARD_INJOIGNABLE =
    "Le standard du cabinet n'est pas joint pour l'instant : l'appel est impossible (voir la barre "
    "d'état).";

// The most calls open at once.
inline constexpr std::size_t APPELS_OUVERTS_MAX = 4;

// What the user is about to do with the microphone.
enum class ActionMicro : std::uint8_t { Repondre, Appeler, Reprendre };

// The open call with that id, or APPEL_TERMINE (also for an id the core never had). Main lock held.
commun::Resultat<appel::Appel*> trouver_appel(std::vector<appel::Appel>& appels, std::string_view id);

// The end of one call: a 486 refusal of a call still ringing (marked refused), a hang-up
// otherwise, nothing yet for a dialled call the engine has not named (marked to be hung up as soon
// as its id arrives). Main lock held.
commun::Resultat<actions::Actions> terminer_appel(std::vector<appel::Appel>& appels, std::string_view id);

// The answer of a ringing call: the other established calls on hold first. Nothing for a call
// that no longer rings. Main lock held.
commun::Resultat<actions::Actions> decider_decrochage(std::vector<appel::Appel>& appels, std::string_view id);

struct Composition {
    std::string id;  // the new call
    actions::Actions actions;
};

// Everything `composer_appel` checks and decides once the microphone is known to be free: the
// chosen line, the extension rewrite, the account and switchboard checks, the callee's name, the
// four-call limit, the holds and the dial. A refusal leaves the state as it was. Main lock held.
commun::Resultat<Composition> decider_composition(coeur::EtatCoeur& etat, std::string_view numero,
                                                  const std::optional<std::string>& ligne,
                                                  commun::temps::Instant maintenant);

// Places an outgoing call; the new call's id.
commun::Resultat<std::string> composer_appel(const std::shared_ptr<coeur::Coeur>& coeur, std::string_view numero,
                                             const std::optional<std::string>& ligne);

// Answers a ringing call.
commun::Resultat<void> decrocher_appel(const std::shared_ptr<coeur::Coeur>& coeur, std::string_view id);

// Whether a video room window holds the microphone.
bool micro_pris_par_visio(coeur::Coeur& coeur);

// The refusal of `action` while a video room holds the microphone; an emergency call may still
// be placed or resumed, never answered.
commun::Resultat<void> verifier_micro_libre(bool pris, ActionMicro action, bool urgence);

// Calling someone in while a video room holds the microphone: only an emergency number.
commun::Resultat<void> verifier_micro_pour_appeler(coeur::Coeur& coeur, std::string_view cible);

// A new room takes the microphone: answers its number, one more than the last room's.
std::uint64_t prendre_micro_visio(coeur::Coeur& coeur);

// The room lets the microphone go: any room when `salle` is none, else only that room.
void liberer_micro_visio(coeur::Coeur& coeur, std::optional<std::uint64_t> salle);

// Hangs up, in order, the calls the user hung up while the network was gone; a call that ended
// meanwhile is only logged. Waits `attente` first, so that the registration has settled.
void raccrocher_differes(const std::shared_ptr<coeur::Coeur>& coeur, std::vector<std::string> ids,
                         std::chrono::milliseconds attente = std::chrono::milliseconds(500));

}  // namespace quorlin::coeur::commandes_appel
