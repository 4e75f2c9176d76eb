#pragma once
// The side effects of the core's decisions. Every operation decides under the main lock and
// collects what it wants done as a list of `ActionCoeur`; once the lock is released the list is
// carried out here, in order: engine commands (whose answers a task awaits), page messages,
// notifications, history lines, office-service events, the voicemail count, the recording
// hand-over and caller identification.

#include "coeur/coeur.hpp"
#include "coeur/historique.hpp"
#include "commun/json.hpp"
#include "commun/resultat.hpp"
#include "moteur/commandes.hpp"
#include "moteur/pilote.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorlin::coeur::actions {

inline constexpr std::string_view MOTEUR_NON_DEMARRE = "Le moteur SIP n'est pas démarré.";

// A recording ready for the recording pipeline.
struct RemiseEnregistrement {
    std::string appel;
    std::vector<appel::FichierEnregistrement> fichiers;
    bool conserver = false;
    bool operator==(const RemiseEnregistrement&) const = default;
};

// ----- The ten kinds, in their order ----------------------------------------------------------

struct Moteur {
    moteur::commandes::CommandeMoteur commande;
};
// An office-service event ready for its queue.
struct EvenementVelmorand {
    std::string idEvenement;
    std::string idAppel;
    std::string typeEvenement;
    commun::json::Valeur corps;
};
struct IdentifierAppelant {
    std::string appel;
    std::string numero;  // as received
};
struct NotifierAppelEntrant {
    std::string appel;
    std::optional<std::string> nom;
    std::optional<std::string> numero;
};
struct AjouterHistorique {
    historique::LigneHistorique ligne;
};
struct RemettreEnregistrement {
    RemiseEnregistrement remise;
};
struct Messagerie {
    std::optional<std::uint32_t> nouveaux;
};
struct Message {
    std::string texte;
};
struct Notification {
    std::string titre;
    std::string texte;
};
struct SonnerieRattachee {
    std::string appel;
};

using ActionCoeur = std::variant<Moteur, EvenementVelmorand, IdentifierAppelant, NotifierAppelEntrant,
                                 AjouterHistorique, RemettreEnregistrement, Messagerie, Message,
                                 Notification, SonnerieRattachee>;
using Actions = std::vector<ActionCoeur>;

// ----- Carrying them out ----------------------------------------------------------------------

// Carries the actions out in list order. Call without any core lock held. `appel_cree` is the
// id of the call the current operation placed (its dial's answer gives that call its engine id);
// operations that place no call pass none.
void executer_actions(const std::shared_ptr<coeur::Coeur>& coeur, Actions actions,
                      std::optional<std::string> appel_cree = std::nullopt);

// Sends one engine command and waits at most `delai` for its answer: none when the engine did
// it, else what the page is told of the refusal. For a command whose refusal its caller undoes
// before it answers, instead of a notice that comes after the caller said it was done.
std::optional<std::string> refus_commande_moteur(moteur::pilote::PiloteMoteur& pilote,
                                                 moteur::commandes::CommandeMoteur commande,
                                                 std::chrono::milliseconds delai);

// Under the main lock: the engine handle, or MOTEUR_NON_DEMARRE.
commun::Resultat<std::shared_ptr<moteur::pilote::PiloteMoteur>> obtenir_moteur(coeur::Coeur& coeur);

struct AccesIdentification {
    std::string cle;
    std::string adresse;
    std::string indicatif;
};
// What caller identification with the office service's key needs; none without a stored key or
// with the setting off.
std::optional<AccesIdentification> acces_identification(coeur::Coeur& coeur);

// Sets `identification` of the call with that id; false when no call has it.
bool marquer_identification_appel(std::vector<appel::Appel>& appels, std::string_view id,
                                  appel::EtatIdentification etat);
// A name found by the paired office service, unless the switchboard already named the caller.
void noter_identification_appel(std::vector<appel::Appel>& appels, std::string_view id,
                                const std::optional<std::string>& nom);

// Most office-service events kept waiting; the oldest go first.
inline constexpr std::size_t FILE_MAX = 5000;
// Drops an event already queued (same `idEvenement`), else appends it, then trims the queue.
void ajouter_evenement_file(std::vector<coeur::ElementFile>& file, coeur::ElementFile element);

// Fills in the missing caller names and card links of `lignes` from the names cache; true when a
// line changed.
bool completer_noms_historique(const coeur::CacheNoms& cache, std::vector<historique::LigneHistorique>& lignes,
                               std::string_view indicatif);

// The caller label of the incoming-call notification.
std::string libelle_appelant(const std::optional<std::string>& nom, const std::optional<std::string>& numero);

// What the page is told of an engine answer: its first line, trimmed, at most 120 characters,
// "erreur inconnue" when empty.
std::string premiere_ligne_reponse(std::string_view texte);

// The engine's id in a dial answer: the rest of the first line that starts with "call id:".
std::optional<std::string> lire_id_numerotation(std::string_view texte);

// How long a placed call may wait for its engine id before it ends as a failed dial.
void definir_delai_id_numerotation(std::chrono::milliseconds delai);

// The recording pipeline's entry: the recording job, unless a test installs another.
using FinalisationEnregistrement =
    std::function<void(const std::shared_ptr<coeur::Coeur>&, RemiseEnregistrement)>;
void definir_finalisation_enregistrement(FinalisationEnregistrement finalisation);

}  // namespace quorlin::coeur::actions
