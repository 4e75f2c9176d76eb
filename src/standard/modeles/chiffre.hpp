#pragma once
// The switchboard's call-encryption block: how the switchboard account must be reached (SIP over
// TLS with mandatory SRTP) and how its certificate is checked. It arrives with the directory and
// the pairing answer, and the adopted blocks are kept in chiffrement-standard.json.

#include "commun/json.hpp"
#include "commun/resultat.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace quorlin::standard::modeles::chiffre {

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

// A server name as blocks are matched: trimmed, ASCII letters A-Z lower-cased (nothing else).
std::string cle_serveur(std::string_view serveur);

// The first block whose server matches `serveur` by cle_serveur; none otherwise.
const BlocChiffrement* trouver_bloc_chiffrement(std::span<const BlocChiffrement> blocs,
                                               std::string_view serveur);

// The fingerprint trimmed, without ":", lower-cased; none unless exactly 64 hexadecimal digits.
std::optional<std::string> normaliser_empreinte(std::string_view empreinte);

// The pinned certificate's DER bytes, once its PEM text reads and its SHA-256 matches the
// block's fingerprint. Errors: "certificat illisible", "empreinte illisible",
// "empreinte différente du certificat".
commun::Resultat<std::vector<std::uint8_t>> verifier_certificat(const BlocChiffrement& bloc);

// Why a received block cannot be adopted for this station (its switchboard server and the
// switchboard account's user name); none when it can.
std::optional<std::string> refus_bloc_chiffrement(const BlocChiffrement& bloc,
                                                  std::string_view serveur_poste,
                                                  std::string_view utilisateur);

// Whether the engine's trust stays the same from `ancien` to `nouveau`: same verification, same
// fingerprint once normalised (two unreadable ones count as the same) and same server.
bool meme_confiance(const BlocChiffrement& ancien, const BlocChiffrement& nouveau);

// chiffrement-standard.json's text: the blocks as a JSON array, two-space indented.
std::string ecrire_blocs_chiffrement(std::span<const BlocChiffrement> blocs);

}  // namespace quorlin::standard::modeles::chiffre
