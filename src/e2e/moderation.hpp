#pragma once
// Judging incoming end-to-end messages on this device, since the relay cannot read them: whether
// the sender counts as known (from the relation the page knows), whether an image is shown clear
// or blurred and why, whether links are made active, and the clues of a scam — links the relay's
// reputation list knows, money, code or bank-detail requests, a display name borrowed from a bank
// or a firm. Also the skin test of an image and the signed proofs a report carries.
//
// Every distinct link of a message, in each of its forms, is looked up on the relay's reputation
// list; each look-up is bounded by DELAI_CONSULTATION, not the look-ups together. The image test
// refuses oversized data before decoding it and never runs on the main thread.

#include "coffre/coffre.hpp"
#include "commun/json.hpp"
#include "commun/resultat.hpp"
#include "e2e/etat.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace quorlin::commun::http {
class Client;
}

namespace quorlin::e2e::moderation {

// Each look-up of a link on the relay's reputation list is bounded by the relay client's time-out;
// every link of a message is looked up, since any of them may be the flagged one.
inline constexpr std::chrono::seconds DELAI_CONSULTATION{30};

// What the page knows of the user and the sender; a missing flag is false.
struct Relation {
    bool carnetTelephone = false;
    bool carnetQuorlin = false;
    bool carnetCabinet = false;
    bool demandeAcceptee = false;
    bool jAiEcritLePremier = false;
    bool collegueDeMonCabinet = false;
    bool cabinetDontJeSuisClient = false;
    bool groupeCommunAccepte = false;
    bool toujoursAfficherImages = false;
    bool bloque = false;
    bool signale = false;
    bool operator==(const Relation&) const = default;
};
inline constexpr auto champs(const Relation*) {
    using commun::json::champ;
    using R = Relation;
    return std::tuple{champ("carnetTelephone", &R::carnetTelephone), champ("carnetQuorlin", &R::carnetQuorlin),
                      champ("carnetCabinet", &R::carnetCabinet), champ("demandeAcceptee", &R::demandeAcceptee),
                      champ("jAiEcritLePremier", &R::jAiEcritLePremier),
                      champ("collegueDeMonCabinet", &R::collegueDeMonCabinet),
                      champ("cabinetDontJeSuisClient", &R::cabinetDontJeSuisClient),
                      champ("groupeCommunAccepte", &R::groupeCommunAccepte),
                      champ("toujoursAfficherImages", &R::toujoursAfficherImages), champ("bloque", &R::bloque),
                      champ("signale", &R::signale)};
}
constexpr commun::json::OptionsRecord options_record(const Relation*) {
    return {.nom = "Relation", .tableau = commun::json::FormeTableau::acceptee, .manquants_par_defaut = true};
}

struct ReglagesModeration {
    bool flouterImagesInconnus = false;
    bool operator==(const ReglagesModeration&) const = default;
};
inline constexpr auto champs(const ReglagesModeration*) {
    return std::tuple{commun::json::champ("flouterImagesInconnus", &ReglagesModeration::flouterImagesInconnus)};
}
constexpr commun::json::OptionsRecord options_record(const ReglagesModeration*) {
    return {.nom = "ReglagesModeration"};
}

struct Message {
    std::string texte;
    std::string nomAffiche;
    bool membreVerifieCabinet = false;
    bool imageSensible = false;
    bool reputationFaible = false;
};

// The verdict {arnaque {arnaqueProbable, indices}, connu, image {etat, motif}, liensActifs}. The
// links are looked up on the relay of `session-e2e` through `client`; without a session, or when
// the relay does not answer, the verdict is given without them.
commun::json::Valeur e2e_moderer(coffre::coffre::Coffre& coffre, const commun::http::Client& client,
                                 const Relation& relation, const ReglagesModeration& reglages, const Message& message);
// The skin test of an image file in standard base64; false for anything it cannot read.
bool e2e_image_sensible(std::string_view contenu);
// The stored proofs of the chosen messages of a conversation, in history order.
commun::Resultat<commun::json::Valeur> e2e_preuves_signalement(etat::EtatE2e& etat, std::string_view conversation_id,
                                                                const std::vector<std::string>& messages);

}  // namespace quorlin::e2e::moderation
