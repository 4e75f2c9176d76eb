#pragma once
// The station's switchboard account: the checks an account passes before it is stored (the same
// character rules guard the personal SIP account), and what the core does when the account is
// replaced or forgotten: the vault entry, the station data of the old account, the engine's
// accounts and the published status.

#include "coeur/coeur.hpp"
#include "coffre/comptes.hpp"
#include "commun/resultat.hpp"

#include <cstddef>
#include <memory>
#include <string_view>

namespace quorlin::standard::compte_standard {

using coffre::comptes::CompteSip;
using coffre::comptes::CompteStandard;

inline constexpr std::string_view STANDARD_INCOMPLET =
    "Le serveur, l'identifiant et le mot de passe du standard sont obligatoires.";
inline constexpr std::string_view SERVEUR_INVALIDE =
    "Serveur du standard invalide : adresse:port, par exemple 153.52.255.18:5070.";
inline constexpr std::string_view SIP_INCOMPLET = "L'utilisateur et le domaine SIP sont obligatoires.";
inline constexpr std::string_view SIP_SANS_MOT_DE_PASSE = "Le mot de passe SIP est obligatoire.";
inline constexpr std::string_view CARACTERE_INTERDIT =
    "L'utilisateur, le domaine ou l'identifiant contient un caractère interdit.";
inline constexpr std::string_view MOT_DE_PASSE_NON_PRIS_EN_CHARGE =
    "Le mot de passe contient un caractère non pris en charge par le moteur SIP (; > \" ou retour à la "
    "ligne) : demandez-en un autre sur le portail de l'opérateur.";
inline constexpr std::string_view PROXY_INTERDIT = "Le proxy contient un caractère interdit.";
inline constexpr std::string_view TRANSPORT_INCONNU = "Transport inconnu (udp, tcp ou tls).";
inline constexpr std::string_view CHAMP_TROP_LONG = "Un champ du compte est trop long.";
inline constexpr std::string_view NOM_AFFICHE_INTERDIT = "Le nom affiché contient un caractère interdit.";

// Bytes of a name or a password (user, authentication identifier, password, display name), and
// of an address (domain, proxy): together they fit the vault's limit for one entry.
inline constexpr std::size_t LONGUEUR_IDENTIFIANT_MAX = 128;
inline constexpr std::size_t LONGUEUR_ADRESSE_MAX = 255;

// The server and the user trimmed; the server without one leading "sips:" (else "sip:") and
// without trailing "/"; the password untouched.
CompteStandard nettoyer_compte_standard(CompteStandard compte);

// Every member present, the server a host of ASCII letters, digits, "-" and "." with an optional
// port 1-65535, then the SIP account's rules on the engine account it becomes.
commun::Resultat<void> valider_compte_standard(const CompteStandard& compte);

// The texts the engine's account line can carry without being cut or misread: no control
// character anywhere, and every member within its length.
commun::Resultat<void> valider_compte_sip(const CompteSip& compte);

// The page sends the snapshot's mask back for a password it did not show: it means "keep the
// stored one", and with none stored the account has no password. Any other text is the password.
std::string mot_de_passe_ou_garde(std::string donne, const std::optional<std::string>& garde);

// Cleans, checks and stores the account, forgets the old account's station data, shows the
// switchboard as starting and registers the new account with the engine (or starts one). The
// engine's refusal of the new account shows in the switchboard status, not here.
commun::Resultat<void> changer_compte_standard(const std::shared_ptr<coeur::coeur::Coeur>& coeur, CompteStandard compte);

// Erases the account and its station data; the engine keeps running for the personal account
// only, and stops without one. A vault failure is the answer and nothing changes.
commun::Resultat<void> oublier_compte_standard(const std::shared_ptr<coeur::coeur::Coeur>& coeur);

}  // namespace quorlin::standard::compte_standard
