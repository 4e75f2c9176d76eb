#pragma once
// Phone numbers as the station dials them: what a user typed, a link or a directory carries,
// reduced to a dialable form, written in international form, recognised as an emergency number,
// and turned into the SIP address the engine is asked to dial.

#include "coffre/reglages.hpp"
#include "commun/resultat.hpp"
#include "commun/texte.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quorlin::coeur::coeur {
struct EtatCoeur;
}

namespace quorlin::coeur::numero {

// The failures that leave this module, shown to the user unchanged.
inline constexpr std::string_view NUMERO_INVALIDE = "Numéro invalide.";
inline constexpr std::string_view COMPTE_SIP_NON_CONFIGURE = "Compte SIP non configuré.";
inline constexpr std::string_view ADRESSE_INVALIDE =
    "Adresse SIP invalide : saisissez un numéro, un nom d'utilisateur ou une adresse nom@domaine.";

using commun::texte::chiffres_composables;

// The international form of a number with the configured country code `indicatif` (may be
// empty): "00" and six characters or more become "+"; a ten-digit national number becomes
// "+262" (overseas prefixes), the code, or "+33". Anything else stays its dialable form.
std::optional<std::string> normaliser_numero(std::string_view texte, std::string_view indicatif);

// Whether the dialable characters of the text are exactly one of the emergency numbers.
bool est_numero_urgence(std::string_view texte);

// "%XX" sequences decoded to their bytes, the result read as UTF-8 with each invalid sequence
// replaced by U+FFFD; a "%" without a valid pair stays as it is.
std::string decoder_pourcents(std::string_view texte);

// A "sip:" or "sips:" address kept whole (none when it holds "<", ">", a quote, a space or a
// line feed), otherwise the dialable form.
std::optional<std::string> cible_composable(std::string_view texte);

// The words of a text joined by one space, cut after `maximum` characters (never inside a
// character): how names from outside are shown.
std::string mots_simples(std::string_view texte, std::size_t maximum);

// A transfer-directory entry with its name and branch reduced to single-spaced words of at most
// 80 characters and its number to a dial target; none when the name or the number is left empty.
std::optional<coffre::reglages::Destinataire> nettoyer_destinataire(coffre::reglages::Destinataire entree);

struct CibleAppel {
    std::string adresse;       // what the engine's dial command gets
    bool viaStandard = false;  // built on the switchboard's host: the call runs through it
    bool operator==(const CibleAppel&) const = default;
};

// The dial target of what the user typed. Call with the core's main lock held.
commun::Resultat<CibleAppel> construire_cible_appel(const coeur::EtatCoeur& etat, std::string_view cible);

// What the dial box hands to the call commands. A target with letters is a SIP address, never
// digits taken from it: "nom@domaine[:port]" becomes "sip:nom@domaine[:port]", a plain user
// name an address on the personal account's domain (else the switchboard's host). A target
// without letters, of several words without "@" (a name typed beside a number), or written
// "sip:", "sips:" or "tel:", is given back unchanged for the phone-number rules. ADRESSE_INVALIDE
// for letters that make no address; COMPTE_SIP_NON_CONFIGURE for a user name without any
// account. Call with the core's main lock held.
commun::Resultat<std::string> cible_de_saisie(const coeur::EtatCoeur& etat, std::string_view saisie);

// The SIP address a call is transferred or invited to. Call with the core's main lock held.
commun::Resultat<std::string> uri_sip_de_cible(const coeur::EtatCoeur& etat, std::string_view cible);

// The address without its ";transport=" parameters, whatever their case.
std::string retirer_parametres_transport(std::string_view adresse);

}  // namespace quorlin::coeur::numero
