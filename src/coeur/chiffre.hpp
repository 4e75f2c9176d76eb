#pragma once
// The switchboard's call-encryption block: how the switchboard account must be reached (SIP over
// TLS with mandatory SRTP) and how its certificate is checked. It arrives with the directory and
// the pairing answer, and the adopted blocks are kept in chiffrement-standard.json.

#include "commun/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace quorlin::coeur::chiffre {

struct BlocChiffrement {
    std::uint32_t version = 0;
    std::string transport;
    std::string serveur;
    std::string uri;
    std::string verification;
    std::string certificat;
    std::string empreinte;
    std::string mediaenc;
    bool obligatoire = false;
    bool operator==(const BlocChiffrement&) const = default;
};

// The same keys, in this order, in the switchboard's JSON and in every file that holds a block.
inline constexpr auto champs(const BlocChiffrement*) {
    using B = BlocChiffrement;
    using commun::json::champ;
    return std::tuple{champ("version", &B::version).requis(),
                      champ("transport", &B::transport).requis(),
                      champ("serveur", &B::serveur).requis(),
                      champ("uri", &B::uri).requis(),
                      champ("verification", &B::verification).requis(),
                      champ("certificat", &B::certificat).par_defaut(),
                      champ("empreinte", &B::empreinte).par_defaut(),
                      champ("mediaenc", &B::mediaenc).requis(),
                      champ("obligatoire", &B::obligatoire).par_defaut()};
}
inline constexpr commun::json::OptionsRecord options_record(const BlocChiffrement*) {
    return {.nom = "BlocChiffrement", .tableau = commun::json::FormeTableau::acceptee};
}

// The block under the member "chiffrement" of a switchboard answer; none when that member is
// missing, is not an object, or lacks a required key or holds a value of the wrong kind.
std::optional<BlocChiffrement> bloc_chiffrement_depuis_json(const commun::json::Valeur& valeur);

// "stun:" or "stuns:" followed by a non-empty host of ASCII letters, digits and ".-:[]_", at
// most 200 characters in all; nothing is trimmed.
bool adresse_stun_valide(std::string_view adresse);

}  // namespace quorlin::coeur::chiffre
