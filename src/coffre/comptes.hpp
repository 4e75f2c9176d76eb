#pragma once
// The two SIP accounts and the TURN password, as the vault keeps them.
//
// Each account is one compact JSON object in its entry, every key present, in member order. On
// reading, every member is a string and every key optional (a missing one reads as ""); a key is
// matched exactly, any other key is skipped with its value, a key given twice, a member that is
// not a string (null included) or anything after the object but white space makes the record
// unreadable. The same rules decode the page's account argument.

#include "coffre/coffre.hpp"
#include "commun/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quorlin::coffre::comptes {

// The switchboard account: the extension of the office's hosted phone system.
struct CompteStandard {
    std::string serveur;      // the switchboard's SIP server as address:port, also the SIP domain
    std::string utilisateur;  // the extension's SIP user name
    std::string motDePasse;

    bool operator==(const CompteStandard&) const = default;
};

inline constexpr auto champs(const CompteStandard*) {
    using commun::json::champ;
    return std::tuple{champ("serveur", &CompteStandard::serveur),
                      champ("utilisateur", &CompteStandard::utilisateur),
                      champ("motDePasse", &CompteStandard::motDePasse)};
}
constexpr commun::json::OptionsRecord options_record(const CompteStandard*) {
    return {.nom = "CompteStandard", .manquants_par_defaut = true};
}

// The personal SIP account.
struct CompteSip {
    std::string utilisateur;
    std::string motDePasse;
    std::string domaine;          // the registrar
    std::string proxy;            // outbound proxy; empty when none
    std::string identifiantAuth;  // authentication user name; empty when it is the user name
    std::string nomAffiche;       // empty when none
    std::string transport;        // udp, tcp or tls; the engine takes udp when empty

    bool operator==(const CompteSip&) const = default;
};

inline constexpr auto champs(const CompteSip*) {
    using commun::json::champ;
    return std::tuple{champ("utilisateur", &CompteSip::utilisateur),
                      champ("motDePasse", &CompteSip::motDePasse),
                      champ("domaine", &CompteSip::domaine),
                      champ("proxy", &CompteSip::proxy),
                      champ("identifiantAuth", &CompteSip::identifiantAuth),
                      champ("nomAffiche", &CompteSip::nomAffiche),
                      champ("transport", &CompteSip::transport)};
}
// The page may also send the seven values in order, as an array.
constexpr commun::json::OptionsRecord options_record(const CompteSip*) {
    return {.nom = "CompteSip", .tableau = commun::json::FormeTableau::acceptee, .manquants_par_defaut = true};
}

// The member a JSON key names (exactly, case-sensitively); none when the key is to be skipped.
enum class ChampCompteStandard { serveur, utilisateur, motDePasse };
enum class ChampCompteSip { utilisateur, motDePasse, domaine, proxy, identifiantAuth, nomAffiche, transport };
std::optional<ChampCompteStandard> champ_compte_standard(std::string_view cle);
std::optional<ChampCompteSip> champ_compte_sip(std::string_view cle);

// The readers never fail: a vault error, an absent entry and an unreadable record all give none,
// silently. A vault error is not cached, so the next call asks the store again.
std::optional<CompteStandard> lire_compte_standard(coffre::Coffre& coffre);
std::optional<CompteSip> lire_compte_sip(coffre::Coffre& coffre);
// None as well for an empty password.
std::optional<std::string> lire_mot_de_passe_turn(coffre::Coffre& coffre);

// The stored form, written to the account's entry; the callers check the account first.
commun::Resultat<void> ecrire_compte_standard(coffre::Coffre& coffre, const CompteStandard& compte);
commun::Resultat<void> ecrire_compte_sip(coffre::Coffre& coffre, const CompteSip& compte);

}  // namespace quorlin::coffre::comptes
