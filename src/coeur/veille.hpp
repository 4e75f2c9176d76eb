#pragma once
// Standby and network fall-back. A platform with push wake-up and several networks needs three
// things from the core: standby (the station leaves the switchboard and a push wakes it when a
// call arrives), a change of network (the SIP connections are redone, but not under a ringing
// call), and a fall-back network held while the default one loses the switchboard's SIP flow.
//
// This platform has no push wake-up and one network: its engine handle and bridge give fixed
// answers and nothing sets the standby or network flags, so the rules run at their fixed points
// and change nothing, except the probe mark of a call closed before it rang and the deferred
// hang-ups sent when the switchboard registers again.

#include "coeur/coeur.hpp"
#include "commun/temps.hpp"
#include "moteur/pilote.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorlin::coeur::veille {

// Standby waits this long after the station went quiet.
inline constexpr std::uint64_t REPOS_MS = 45'000;
// A closed call arms standby this long after it closed.
inline constexpr std::chrono::milliseconds ATTENTE_ARMEMENT{3000};

inline constexpr std::string_view TEXTE_EN_VEILLE =
    "En veille : le standard réveille l'application à l'arrivée d'un appel.";

// Whether a call view other than "termine" is shown.
bool existe_appel_actif(const std::vector<appel::Appel>& appels, commun::temps::Instant maintenant);

// Whether the station may go to standby now (`maintenant` on the monotonic clock, in ms).
bool conditions_veille(const coeur::EtatVeille& veille, bool standard_configure, bool appel_en_cours,
                       coeur::InstantMonotone maintenant);

// ---- A call closed before it rang -----------------------------------------------------------

// After a call closed with a reason before any call carried its engine id: the switchboard's SIP
// flow is marked for probing, once, while the switchboard account is configured and awake. True
// when the mark was set. Main lock held.
bool marquer_sonde_flux(coeur::EtatCoeur& etat, coeur::InstantMonotone maintenant);

// Same, taking the lock and logging the mark.
void appel_ferme_avant_sonnerie(coeur::Coeur& coeur);

// ---- Network change ---------------------------------------------------------------------------

// What a pending network change asks of the engine: `pendant_sonnerie` when a call rings or is
// being dialled (the connections are then redone without dropping that call), and the new local
// address when there is one.
struct ChangementReseau {
    bool pendant_sonnerie = false;
    std::optional<std::string> adresse;
};

// The decision of a pending network change; none when nothing is to be asked. Main lock held.
std::optional<ChangementReseau> decider_changement_reseau(coeur::EtatCoeur& etat, commun::temps::Instant maintenant);

// After every engine event other than a registration: redoes the SIP connections of a pending
// network change through the engine handle.
void traiter_changement_reseau(const std::shared_ptr<coeur::Coeur>& coeur);

// ---- Fall-back network ------------------------------------------------------------------------

// Once no call is going on, gives the fall-back network back as soon as the default one reaches
// the switchboard again.
void rendre_reseau_secours(const std::shared_ptr<coeur::Coeur>& coeur);

// One question of the release loop: none when the loop is over, else how long to wait before the
// next one. `essais` counts the questions already answered no.
std::optional<std::chrono::milliseconds> passe_reseau_par_defaut(coeur::Coeur& coeur, const std::string& serveur,
                                                                 unsigned& essais);

// The probe found the switchboard's SIP flow silent: asks for a fall-back network and registers
// again on fresh connections. `situation` says when ("au repos", "après un appel qui n'a pas
// sonné", "pendant la sonnerie").
void chercher_reseau_secours(const std::shared_ptr<coeur::Coeur>& coeur, std::optional<std::string> adresse,
                             std::shared_ptr<moteur::pilote::PiloteMoteur> pilote, std::string_view situation);

// One pass of the SIP-flow probe of the housekeeping tick.
void passe_sonde_flux(const std::shared_ptr<coeur::Coeur>& coeur);

// ---- Pushed call ------------------------------------------------------------------------------

struct AppelPousse {
    std::string id;
    bool decrocher = false;  // else refuse
};

// The ringing switchboard call to answer or refuse as chosen from its notification; the deadlines
// are cleared once used or passed. Main lock held.
std::optional<AppelPousse> choisir_appel_pousse(coeur::EtatCoeur& etat, coeur::InstantMonotone maintenant,
                                                commun::temps::Instant date);

// After an incoming switchboard call: answers or refuses it as chosen from its notification.
void repondre_appel_pousse(const std::shared_ptr<coeur::Coeur>& coeur);

// ---- Standby ----------------------------------------------------------------------------------

// What `entrer_en_veille` decided.
struct Rester {};
struct Entrer {
    std::shared_ptr<moteur::pilote::PiloteMoteur> pilote;
    std::string adresse;  // the switchboard account removed from the engine
};
struct Replanifier {
    std::chrono::milliseconds attente;
};
using DecisionVeille = std::variant<Rester, Entrer, Replanifier>;

// The standby decision; on `Entrer` the state already shows the standby. Main lock held.
DecisionVeille decider_veille(coeur::EtatCoeur& etat, coeur::InstantMonotone maintenant, commun::temps::Instant date);

// After a call closed: when standby is armed, tries it `ATTENTE_ARMEMENT` later.
void armer_veille(const std::shared_ptr<coeur::Coeur>& coeur);

void entrer_en_veille(const std::shared_ptr<coeur::Coeur>& coeur);

// ---- Registration back ------------------------------------------------------------------------

// The switchboard registered again: the hang-ups asked for without network are sent.
void inscription_retrouvee(const std::shared_ptr<coeur::Coeur>& coeur);

}  // namespace quorlin::coeur::veille
