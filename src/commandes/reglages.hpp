#pragma once
// The page's settings commands: a partial settings change, do-not-disturb, forwarding to the
// user's mobile, and call forwarding. Each keeps the settings in the core and in reglages.json,
// and tells the engine what it must know.

#include "cadre/aiguillage.hpp"
#include "coeur/coeur.hpp"
#include "coffre/coffre.hpp"
#include "coffre/reglages.hpp"
#include "commun/json.hpp"
#include "commun/resultat.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::commandes::reglages {

using cadre::aiguillage::Arguments;
using cadre::aiguillage::ContexteCommande;
using cadre::aiguillage::ResultatCommande;

inline constexpr std::size_t DESTINATAIRES_MAX = 200;
inline constexpr std::string_view NOX_INVALIDE = "Le numéro de Nox est invalide.";
inline constexpr std::string_view DESTINATAIRE_INVALIDE = "Destinataire invalide : il faut un nom et un poste ou un numéro.";
inline constexpr std::string_view LIGNE_ILLISIBLE = "Ligne de sortie illisible.";
inline constexpr std::string_view PAS_UN_MOBILE = "Ce n'est pas un numéro de mobile (06…, 07… ou +…).";
inline constexpr std::string_view MOBILE_ABSENT = "Saisissez d'abord le numéro de votre mobile.";
inline constexpr std::string_view RENVOI_ILLISIBLE = "Numéro de renvoi illisible.";
inline constexpr std::string_view RESEAU_ILLISIBLE = "Serveur STUN ou TURN illisible : une adresse sans espace ni caractère spécial.";
inline constexpr std::string_view IDENTIFIANTS_TURN_ILLISIBLES = "Utilisateur ou mot de passe TURN illisible.";
inline constexpr std::string_view INDICATIF_ILLISIBLE = "Indicatif illisible : un « + » suivi de 1 à 4 chiffres.";
inline constexpr std::string_view FAVORI_ILLISIBLE = "Favori illisible : un nom et un numéro de 128 caractères au plus.";
inline constexpr std::string_view RACCOURCI_ILLISIBLE = "Raccourci clavier illisible.";
inline constexpr std::size_t FAVORIS_MAX = 200;

// A forwarding target goes on the engine's command line and into every state snapshot: at most
// this many bytes, and no control character.
inline constexpr std::size_t RENVOI_LONGUEUR_MAX = 128;

// The checks of a changed settings record, which also tidy it: the assistant number must be
// dialable, at most 200 transfer entries each tidied, the identification address normalised (the
// service's own when blank), an unknown presence state read as "disponible", the outgoing line a
// directory identifier, the forwarding targets as the forwarding commands take them. The texts
// that go into the engine's configuration, in front of dialled numbers, into every state snapshot
// or to the desktop (network settings, dialling code, assistant number, favourites, shortcuts)
// are bounded and hold no control character, as the account fields.
commun::Resultat<void> verifier_reglages(coffre::reglages::Reglages& reglages);

// The TURN password the page sent: the mask keeps the stored one; another text replaces it; an
// empty text erases it. True when the vault changed.
commun::Resultat<bool> changer_mot_de_passe_turn(coffre::coffre::Coffre& coffre, const std::string& valeur);

// Whether the engine needs new configuration files for the change: recording allowed or not,
// the network part, the TURN password, the microphone gain.
bool changement_moteur(const coffre::reglages::Reglages& avant, const coffre::reglages::Reglages& apres,
                       bool mot_de_passe_turn_change);

// Lays the page's partial value over the settings and applies the result: checked first (a
// refusal changes nothing, the vault included), then kept in the core and in reglages.json; the
// engine is rebuilt, or marked for a rebuild after the open calls, when it must see the change.
commun::Resultat<void> modifier_reglages(const std::shared_ptr<coeur::coeur::Coeur>& coeur,
                                         const commun::json::Valeur& page);

// The mobile number for forwarding unanswered calls, stored as typed once it reads as a mobile.
commun::Resultat<void> renvoi_mobile(coeur::coeur::Coeur& coeur, std::string_view mobile, bool actif);

// Call forwarding to a number (none cancels it); the engine forwards for the personal account.
// A number over RENVOI_LONGUEUR_MAX bytes or holding a control character is refused.
commun::Resultat<void> renvoi(const std::shared_ptr<coeur::coeur::Coeur>& coeur,
                              const std::optional<std::string>& numero);

// ---- Page commands ----
ResultatCommande modifier_reglages(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande ne_pas_deranger(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande renvoi_mobile(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande renvoi(ContexteCommande& contexte, const Arguments& arguments);

}  // namespace quorlin::commandes::reglages
