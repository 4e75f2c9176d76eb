#pragma once
// What the core does with each engine event: the two registration states of the snapshot (the
// personal account and the switchboard) with their French detail texts, the fall-back from TCP
// to UDP when the switchboard does not answer, the directory re-read when it refuses the
// station, and the engine's stop. Runs on the supervisor's task only, one event at a time.

#include "coeur/coeur.hpp"
#include "moteur/protocole.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::coeur::evenements {

inline constexpr std::string_view TEXTE_MOTEUR_ARRETE = "Le moteur SIP s'est arrêté ; redémarrage…";
inline constexpr std::string_view TEXTE_REPLI_UDP = "Le standard ne répond pas en TCP : nouvel essai en UDP…";

void traiter_evenement_moteur(const std::shared_ptr<coeur::Coeur>& coeur, moteur::protocole::EvenementMoteur evenement);

// Whether a registration error looks transient (worth another try as it is).
bool est_echec_passager(std::optional<std::string_view> texte);

// The user's wording of a registration failure; `libelle` names the registrar ("Centrex",
// "standard"), `indice` what to check.
std::string formuler_echec_inscription(std::string_view texte, std::string_view libelle, std::string_view indice);

// The switchboard's detail after a failure, by transport (0 tcp, 1 udp, 2 tls).
std::optional<std::string> formuler_echec_standard(std::optional<std::string_view> texte, std::uint8_t transport);

// The registration state an event leaves, from the one before.
coeur::EtatInscription nouvel_etat_inscription(const moteur::protocole::InscriptionCompte& evenement,
                                               coeur::EtatInscription avant);

// Under the main lock: the address is the switchboard account's.
bool concerne_standard(const coeur::EtatCoeur& etat, std::string_view compte);

// Whether an adopted call-encryption block exists for the switchboard address's host.
bool chiffrement_standard_adopte(const coeur::EtatCoeur& etat);

// The engine ids of the switchboard calls still ringing here, in call order.
std::vector<std::string> lister_appels_en_sonnerie(const std::vector<appel::Appel>& appels);

// The switchboard directory re-read that the refusal rules and a new registration ask for: true
// when the directory could be read. The station link installs it; until then nothing is read.
using RelectureAnnuaire = std::function<bool(const std::shared_ptr<coeur::Coeur>&)>;
void definir_relecture_annuaire(RelectureAnnuaire relecture);
// Runs the installed re-read, and waits for it; false when none is installed.
bool relire_annuaire_standard(const std::shared_ptr<coeur::Coeur>& coeur);

}  // namespace quorlin::coeur::evenements
