#pragma once
// The switchboard account as the engine's second SIP account: how it is noted in the state at
// each engine start, the account line that sets it apart from the personal account, and its
// registration, which first checks that the engine still trusts what the adopted call-encryption
// block says. Also the two small rules the supervisor applies to the settings it hands the engine.

#include "coeur/coeur.hpp"
#include "coffre/comptes.hpp"
#include "moteur/connexion.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorlin::coeur::inscription {

using coffre::comptes::CompteStandard;

// "tcp", "udp" or "tls" for the transport modes 0, 1 and 2.
std::string_view texte_transport(std::uint8_t transport);

// A copy of `statut` with etat "demarrage", the given identity, no detail, configured.
coeur::StatutStandard preparer_statut_demarrage(const coeur::StatutStandard& statut, std::string identite);

// "sip:" user "@" server ";transport=" and the mode's text, from the account as the engine gets it.
std::string adresse_standard(const CompteStandard& compte, std::uint8_t transport);

// Records the mode, the address (in `adresse_standard` and `aor_standard`) and whether the
// switchboard's calls are encrypted (mode 2). Under the main lock.
void noter_adresse_standard(coeur::EtatCoeur& etat, const CompteStandard& compte, std::uint8_t transport);

// The switchboard's account line: the engine line of the converted account with a 30 s
// registration, no message-waiting subscription, G.711 only (µ-law first), the directory's STUN
// server when it is acceptable, and mandatory SRTP over TLS.
std::string ligne_compte_standard(const CompteStandard& compte, std::uint8_t transport,
                                  const std::optional<std::string>& stun);

// What the engine must trust for the switchboard, from the adopted blocks and the accounts:
// none without a switchboard account.
std::optional<moteur::configuration::ChoixConfiance> confiance_attendue(
    std::span<const standard::modeles::chiffre::BlocChiffrement> blocs, const std::optional<CompteStandard>& standard,
    const std::optional<coffre::comptes::CompteSip>& personnel);

// What the status shows when the engine answered nothing: its connection ended (it closes on
// garbage, and on a reply overdue) or no reply came at all. Only a reply of the engine's own is a
// refusal of the account.
inline constexpr std::string_view MOTEUR_SANS_REPONSE = "Le moteur SIP ne répond pas ; redémarrage…";
// How long the engine is given to answer an account handed to it before it counts as not
// answering (and is started again).
inline constexpr std::chrono::milliseconds ATTENTE_REPONSE_MOTEUR = std::chrono::seconds(60);
bool sans_reponse(const std::optional<moteur::connexion::ResultatMoteur>& resultat);

// Registers the switchboard account with the engine and waits for the engine's answer; the
// outcome goes to the switchboard block. Over TLS, a trust that changed since the engine started
// restarts the engine instead. The caller publishes afterwards. False when the engine answered
// nothing.
bool inscrire_compte_standard(const std::shared_ptr<moteur::pilote::PiloteMoteur>& moteur,
                              const std::shared_ptr<coeur::Coeur>& coeur, const CompteStandard& compte,
                              std::chrono::milliseconds attente = ATTENTE_REPONSE_MOTEUR);

// Removes the switchboard account at `adresse` from the engine (when given) and waits for the
// answer, whatever it is, then registers `compte` again and publishes. An engine that answers
// nothing and still serves the core is started again (once no call is open), as its status then
// says. Run as a task: whoever starts it does not wait for the engine.
void tache_reinscription_standard(const std::shared_ptr<coeur::Coeur>& coeur,
                                  const std::shared_ptr<moteur::pilote::PiloteMoteur>& moteur,
                                  const std::optional<std::string>& adresse, const CompteStandard& compte);

// The chosen device trimmed, when it is not empty and the list holds it (or the list is empty).
std::optional<std::string> peripherique_present(const std::optional<std::string>& choix,
                                                std::span<const coeur::PeripheriqueAudio> liste);

// The text trimmed, or none when nothing is left.
std::optional<std::string> texte_optionnel(std::string_view texte);

}  // namespace quorlin::coeur::inscription
