#pragma once
// Files inside end-to-end conversations. A file is encrypted on this device with a key made for
// it alone (AES-256-GCM), the encrypted object is stored on the relay, and only its descriptor —
// the object's id, the file's name, type and size, the key, the nonce and the digest — travels in
// an end-to-end message of kind "piece". Whoever holds the message gives the descriptor back to
// fetch, decrypt and check the file, or to save it in the user's Downloads folder.
//
// Sizes are bounded before anything large is taken in: the relay's reply to a download is
// capped, and the encrypted object is checked against the largest file the page can send before
// it is decoded or decrypted.

#include "commun/json.hpp"
#include "commun/resultat.hpp"
#include "e2e/etat.hpp"
#include "natif/services_natifs.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

namespace quorlin::e2e::pieces {

inline constexpr std::string_view PIECE_ILLISIBLE = "pièce illisible";
inline constexpr std::string_view TROP_VOLUMINEUSE = "Pièce jointe trop volumineuse.";
// The associated data of every encrypted object.
inline constexpr std::string_view DONNEES_ASSOCIEES = "e2e-perso-piece-v1";
// The largest file: what the page's largest message (32 MiB of base64) can carry.
inline constexpr std::uint64_t TAILLE_PIECE_MAX = 24u << 20;

struct DescripteurPiece {
    std::string id;
    std::string nom;
    std::string typeMime;
    std::uint64_t taille = 0;
    std::string cle;     // base64url of the 32-byte key
    std::string nonce;   // base64url of the 12-byte nonce
    std::string sha256;  // base64url of the plaintext's SHA-256
    bool operator==(const DescripteurPiece&) const = default;
};
inline constexpr auto champs(const DescripteurPiece*) {
    using commun::json::champ;
    using R = DescripteurPiece;
    return std::tuple{champ("id", &R::id),       champ("nom", &R::nom),     champ("typeMime", &R::typeMime),
                      champ("taille", &R::taille), champ("cle", &R::cle), champ("nonce", &R::nonce),
                      champ("sha256", &R::sha256)};
}
// The page may also send the seven values in order, as an array.
constexpr commun::json::OptionsRecord options_record(const DescripteurPiece*) {
    return {.nom = "DescripteurPiece", .tableau = commun::json::FormeTableau::complete};
}

// Encrypts the file (standard base64 with padding), uploads it, sends its descriptor in the
// conversation and answers that descriptor.
commun::Resultat<DescripteurPiece> e2e_envoyer_piece(etat::EtatE2e& etat, std::string_view conversation_id,
                                                     std::string_view nom, std::string_view type_mime,
                                                     std::string_view contenu, bool demande_vers_inconnu);
// The file's bytes in standard base64 with padding, checked against the descriptor.
commun::Resultat<std::string> e2e_lire_piece(etat::EtatE2e& etat, const DescripteurPiece& descripteur);
// The same file saved under a free name (a new file, never over another) in the Downloads folder.
commun::Resultat<natif::services_natifs::Enregistrement> e2e_enregistrer_piece(
    etat::EtatE2e& etat, natif::services_natifs::ServicesNatifs& services, const DescripteurPiece& descripteur);

}  // namespace quorlin::e2e::pieces
