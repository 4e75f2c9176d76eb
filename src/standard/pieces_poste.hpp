#pragma once
// The bytes of the switchboard messages' attachments and voice parts, fetched on demand through
// the relay's short-lived signed links. A kept part remembers its last link and when it stops
// working; a stale or refused link is renewed once per fetch and the new one kept in the message.
//
// A link is only ever followed on the relay's own origin, under the attachment or voice paths,
// in its normal form (percent-decoded, without dot segments); a body is read with its size cap
// enforced by the HTTP client before anything is allocated for it.

#include "coeur/coeur.hpp"
#include "commun/http.hpp"
#include "commun/resultat.hpp"
#include "standard/client_standard.hpp"
#include "standard/modeles/operations_messages.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorlin::standard::pieces_poste {

using client_standard::LienPoste;
using commun::http::Octets;
using standard::modeles::messages::GenreLien;

inline constexpr std::size_t PIECE_MAX = 20'972'544;  // 20 MiB and 1 KiB
inline constexpr std::size_t VOCAL_MAX = 2'000'000;

// What a fetch brings.
struct Contenu {
    Octets octets;
    std::string mime;
};
struct PieceTelechargee {
    Contenu contenu;
    std::string nom;  // the attachment's name as the message gives it
};

// A fresh link from the relay (and kept in the message when it is still kept): the path, or the
// refusal's sentence. `id` names the attachment (attachments) or the message (voice parts).
commun::Resultat<std::string> demander_lien(coeur::coeur::Coeur& coeur, const LienPoste& lien, GenreLien genre,
                                            std::string_view message, std::string_view id,
                                            const std::optional<std::string>& organisation);

// One download of a link: content, a refused link (401, 403, 404, 410), or a sentence.
struct LienRefuse {};
using Telechargement = std::variant<Contenu, LienRefuse, std::string>;
Telechargement telecharger_contenu(const LienPoste& lien, GenreLien genre, std::string_view chemin);

// The attachment `piece` of the kept message `message`.
commun::Resultat<PieceTelechargee> telecharger_piece(coeur::coeur::Coeur& coeur, std::string_view message,
                                                     std::string_view piece);
// The voice part of the kept message `message`.
commun::Resultat<Contenu> telecharger_vocal(coeur::coeur::Coeur& coeur, std::string_view message);

}  // namespace quorlin::standard::pieces_poste
