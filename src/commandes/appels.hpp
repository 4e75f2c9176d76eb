#pragma once
// The page's call-control commands: place, answer, hang up, hold, mute, DTMF, keep a proposed
// recording and re-read the audio devices. All run on the main thread and answer before the next
// page message; a success means the engine commands were queued, the engine's events then move
// the calls on.

#include "cadre/aiguillage.hpp"
#include "coeur/actions.hpp"
#include "coeur/coeur.hpp"
#include "commun/resultat.hpp"
#include "commun/temps.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::commandes::appels {

using cadre::aiguillage::Arguments;
using cadre::aiguillage::ContexteCommande;
using cadre::aiguillage::ResultatCommande;

inline constexpr std::string_view PAS_ETABLI = "Appel pas encore établi.";
inline constexpr std::string_view RACCROCHAGE_SANS_RESEAU =
    "Pas de réseau : l'appel sera raccroché dès le retour du réseau.";
inline constexpr std::string_view ENREGISTREMENT_NON_PROPOSE = "L'enregistrement n'est pas proposé pour cet appel.";

// ---- Decisions, main lock held ----

// Hold (`active`) an established call, or resume a held one; any other combination does nothing.
commun::Resultat<coeur::actions::Actions> decider_attente(std::vector<coeur::appel::Appel>& appels,
                                                                  std::string_view id, bool active);
// Mutes or unmutes a call the engine knows, whatever its phase.
commun::Resultat<coeur::actions::Actions> regler_muet(std::vector<coeur::appel::Appel>& appels,
                                                              std::string_view id, bool actif);
// The keys a call can send: digits, "*", "#" and A to D, in their order; the rest is dropped.
std::string touches_dtmf(std::string_view touches);
// Sends the kept keys; with none left, nothing is looked up.
commun::Resultat<coeur::actions::Actions> decider_dtmf(std::vector<coeur::appel::Appel>& appels,
                                                               std::string_view id, std::string_view touches);
// Keeps the recording proposed for the call.
commun::Resultat<void> conserver_enregistrement(std::vector<coeur::appel::Appel>& appels, std::string_view id);

inline constexpr std::string_view NOX_INJOIGNABLE =
    "Nox n'est pas joignable en transfert : le cabinet ne l'a pas déclarée.";

// The blind transfer of a call to the office's assistant: the number the directory gives for the
// call's office, else the one of the settings.
commun::Resultat<coeur::actions::Actions> decider_transfert_nox(coeur::coeur::EtatCoeur& etat, std::string_view id,
                                                                commun::temps::Instant maintenant);

// Queues the hang-up for the network's return when the core has none (true), else false.
bool differer_raccrochage(coeur::coeur::EtatCoeur& etat, std::string_view id);

// The microphone check before a call is resumed: an emergency call may be resumed anyway.
commun::Resultat<void> verifier_micro_pour_reprise(coeur::coeur::Coeur& coeur, std::string_view id);

// The global shortcuts' hang-up and mute, as the page's commands decide them: the state changed,
// the actions carried out, the state published.
commun::Resultat<void> raccrocher_appel(const std::shared_ptr<coeur::coeur::Coeur>& coeur, std::string_view id);
commun::Resultat<void> appliquer_muet(const std::shared_ptr<coeur::coeur::Coeur>& coeur, std::string_view id,
                                      bool muet);

// ---- Page commands ----
ResultatCommande appeler(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande decrocher(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande raccrocher(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande attente(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande muet(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande dtmf(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande conserver_enregistrement(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande rafraichir_peripheriques(ContexteCommande& contexte, const Arguments& arguments);
// Transfers and conference: the microphone checks here, the decisions in coeur::transferts.
ResultatCommande transfert_avant_reponse(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande inviter(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande quitter_conference(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande transfert_assiste_debut(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande basculer(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande transfert_assiste_annuler(ContexteCommande& contexte, const Arguments& arguments);
// Asynchronous: completing waits for the transfer note to reach the switchboard.
ResultatCommande transfert_assiste_finir(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande conference(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande transfert_aveugle(ContexteCommande& contexte, const Arguments& arguments);
// Neither the microphone check nor the transfer-directory restriction applies to the assistant.
ResultatCommande transferer_a_nox(ContexteCommande& contexte, const Arguments& arguments);

}  // namespace quorlin::commandes::appels
