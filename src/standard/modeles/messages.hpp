#pragma once
// The switchboard's internal messages as the station keeps them: the message record and its
// parts, the envelope of the message poll's reply, how both are read from the relay, the page
// form of a message, and the merge of received messages into the kept list.
//
// The switchboard's records are read tolerantly: unknown members are skipped, missing members
// take their empty value, a member of the wrong JSON type (null included, unless the member
// takes null) makes that message unreadable, and one unreadable message never spoils the others
// of its reply. The same declarations write the page form, member for member in their order.

#include "commun/json.hpp"
#include "commun/resultat.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace quorlin::standard::modeles::messages {

using commun::json::champ;
using commun::json::Valeur;

// Every record of the switchboard's messages: an object only, unknown keys skipped, a missing
// member at its empty value.
inline constexpr commun::json::OptionsRecord options_message(std::string_view nom) {
    return {.nom = nom, .manquants_par_defaut = true};
}

// A person: who used a shared station when a message was written.
struct OccupantRef {
    std::string id;
    std::optional<std::string> nom;
    bool operator==(const OccupantRef&) const = default;
};
inline constexpr auto champs(const OccupantRef*) {
    return std::tuple{champ("id", &OccupantRef::id), champ("nom", &OccupantRef::nom)};
}
inline constexpr commun::json::OptionsRecord options_record(const OccupantRef*) {
    return options_message("OccupantRef");
}

struct AuteurMessage {
    std::string type;  // "poste", "membre", "nox"
    std::string id;
    std::string libelle;
    bool moi = false;  // this station wrote it
    std::optional<std::string> signature;
    std::optional<OccupantRef> occupant;
    bool operator==(const AuteurMessage&) const = default;
};
inline constexpr auto champs(const AuteurMessage*) {
    using R = AuteurMessage;
    return std::tuple{champ("type", &R::type),       champ("id", &R::id),
                      champ("libelle", &R::libelle), champ("moi", &R::moi),
                      champ("signature", &R::signature), champ("occupant", &R::occupant)};
}
inline constexpr commun::json::OptionsRecord options_record(const AuteurMessage*) {
    return options_message("AuteurMessage");
}

// Who took charge of a request.
struct PriseMessage {
    std::string poste;
    std::string le;
    std::optional<std::string> par;
    std::optional<std::string> id;
    std::optional<std::string> libelle;
    bool operator==(const PriseMessage&) const = default;
};
inline constexpr auto champs(const PriseMessage*) {
    using R = PriseMessage;
    return std::tuple{champ("poste", &R::poste), champ("le", &R::le), champ("par", &R::par),
                      champ("id", &R::id), champ("libelle", &R::libelle)};
}
inline constexpr commun::json::OptionsRecord options_record(const PriseMessage*) {
    return options_message("PriseMessage");
}

// A request a station can take charge of.
struct ActionMessage {
    std::string type;
    std::optional<PriseMessage> prise;
    bool parMoi = false;
    bool operator==(const ActionMessage&) const = default;
};
inline constexpr auto champs(const ActionMessage*) {
    using R = ActionMessage;
    return std::tuple{champ("type", &R::type), champ("prise", &R::prise), champ("parMoi", &R::parMoi)};
}
inline constexpr commun::json::OptionsRecord options_record(const ActionMessage*) {
    return options_message("ActionMessage");
}

// The voice part. Its last four members are written to the page only when they hold something.
struct VocalMessage {
    std::uint64_t dureeMs = 0;
    std::string mime;
    std::vector<std::uint8_t> ondes;  // the waveform outline
    std::string url;
    std::optional<std::string> expire;
    bool messagerie = false;  // from the voicemail
    std::optional<std::string> transcription;
    bool urgent = false;
    bool nonTranscrit = false;
    bool operator==(const VocalMessage&) const = default;
};
inline constexpr auto champs(const VocalMessage*) {
    using R = VocalMessage;
    return std::tuple{champ("dureeMs", &R::dureeMs),
                      champ("mime", &R::mime),
                      champ("ondes", &R::ondes),
                      champ("url", &R::url),
                      champ("expire", &R::expire),
                      champ("messagerie", &R::messagerie).omis_si_vide(),
                      champ("transcription", &R::transcription).omis_si_vide(),
                      champ("urgent", &R::urgent).omis_si_vide(),
                      champ("nonTranscrit", &R::nonTranscrit).omis_si_vide()};
}
inline constexpr commun::json::OptionsRecord options_record(const VocalMessage*) {
    return options_message("VocalMessage");
}

struct PieceMessage {
    std::string id;
    std::string nom;
    std::string mime;
    std::string genre;
    std::uint64_t taille = 0;
    std::string url;
    std::optional<std::string> expire;
    bool operator==(const PieceMessage&) const = default;
};
inline constexpr auto champs(const PieceMessage*) {
    using R = PieceMessage;
    return std::tuple{champ("id", &R::id),     champ("nom", &R::nom),       champ("mime", &R::mime),
                      champ("genre", &R::genre), champ("taille", &R::taille), champ("url", &R::url),
                      champ("expire", &R::expire)};
}
inline constexpr commun::json::OptionsRecord options_record(const PieceMessage*) {
    return options_message("PieceMessage");
}

// The quoted message of a reply.
struct CitationMessage {
    std::string id;
    std::string auteur;
    std::string extrait;
    bool indisponible = false;
    bool operator==(const CitationMessage&) const = default;
};
inline constexpr auto champs(const CitationMessage*) {
    using R = CitationMessage;
    return std::tuple{champ("id", &R::id), champ("auteur", &R::auteur), champ("extrait", &R::extrait),
                      champ("indisponible", &R::indisponible)};
}
inline constexpr commun::json::OptionsRecord options_record(const CitationMessage*) {
    return options_message("CitationMessage");
}

struct Participant {
    std::string type;
    std::string id;
    bool operator==(const Participant&) const = default;
};
inline constexpr auto champs(const Participant*) {
    return std::tuple{champ("type", &Participant::type), champ("id", &Participant::id)};
}
inline constexpr commun::json::OptionsRecord options_record(const Participant*) {
    return options_message("Participant");
}

struct ReactionMessage {
    std::string emoji;
    std::uint32_t nombre = 0;
    bool moi = false;
    std::vector<Participant> par;
    bool operator==(const ReactionMessage&) const = default;
};
inline constexpr auto champs(const ReactionMessage*) {
    using R = ReactionMessage;
    return std::tuple{champ("emoji", &R::emoji), champ("nombre", &R::nombre), champ("moi", &R::moi),
                      champ("par", &R::par)};
}
inline constexpr commun::json::OptionsRecord options_record(const ReactionMessage*) {
    return options_message("ReactionMessage");
}

// What this station may do with a message.
struct PeutMessage {
    bool modifier = false;
    bool supprimer = false;
    bool repondre = false;
    bool operator==(const PeutMessage&) const = default;
};
inline constexpr auto champs(const PeutMessage*) {
    using R = PeutMessage;
    return std::tuple{champ("modifier", &R::modifier), champ("supprimer", &R::supprimer),
                      champ("repondre", &R::repondre)};
}
inline constexpr commun::json::OptionsRecord options_record(const PeutMessage*) {
    return options_message("PeutMessage");
}

struct RappelTransmis {
    std::string cible;
    bool disponible = false;
    std::optional<std::string> numeroAffiche;
    bool operator==(const RappelTransmis&) const = default;
};
inline constexpr auto champs(const RappelTransmis*) {
    using R = RappelTransmis;
    return std::tuple{champ("cible", &R::cible), champ("disponible", &R::disponible),
                      champ("numeroAffiche", &R::numeroAffiche)};
}
inline constexpr commun::json::OptionsRecord options_record(const RappelTransmis*) {
    return options_message("RappelTransmis");
}

struct SmsTransmis {
    bool disponible = false;
    std::optional<std::string> raison;
    bool operator==(const SmsTransmis&) const = default;
};
inline constexpr auto champs(const SmsTransmis*) {
    return std::tuple{champ("disponible", &SmsTransmis::disponible), champ("raison", &SmsTransmis::raison)};
}
inline constexpr commun::json::OptionsRecord options_record(const SmsTransmis*) {
    return options_message("SmsTransmis");
}

// The call a message is about.
struct AppelTransmis {
    std::string ref;
    std::string titre;
    std::optional<RappelTransmis> rappel;
    std::optional<SmsTransmis> sms;
    bool operator==(const AppelTransmis&) const = default;
};
inline constexpr auto champs(const AppelTransmis*) {
    using R = AppelTransmis;
    return std::tuple{champ("ref", &R::ref), champ("titre", &R::titre), champ("rappel", &R::rappel),
                      champ("sms", &R::sms)};
}
inline constexpr commun::json::OptionsRecord options_record(const AppelTransmis*) {
    return options_message("AppelTransmis");
}

struct MessagePoste {
    std::string id;   // the key of the kept list
    std::string fil;  // the conversation
    std::string type;
    std::optional<std::string> etablissement;
    AuteurMessage auteur;
    std::optional<std::string> texte;
    std::string envoyeLe;
    std::optional<bool> lu;  // none: unknown, never counted as unread
    std::string curseur;
    bool illisible = false;
    std::vector<std::string> destinataires;
    std::vector<std::string> lusPar;
    std::optional<std::string> organisation;
    std::optional<std::string> envoi;   // local sending state
    std::optional<std::string> erreur;  // local sending error
    std::optional<ActionMessage> action;
    std::optional<std::string> genre;  // "vocal" for a voice message
    std::optional<VocalMessage> vocal;
    std::vector<PieceMessage> pieces;
    std::optional<CitationMessage> reponseA;
    bool modifie = false;
    std::optional<std::string> modifieLe;
    bool supprime = false;
    std::vector<ReactionMessage> reactions;
    std::optional<PeutMessage> peut;
    std::optional<AppelTransmis> appel;
    std::vector<std::string> destinatairesMembres;
    std::vector<std::string> lusParMembres;
    // Not a member of either form: the size of the page form, which the kept list's byte bound
    // adds up; 0 until worked out, and again once the message is changed in place.
    std::size_t octets_page = 0;
    bool operator==(const MessagePoste&) const = default;
};
inline constexpr auto champs(const MessagePoste*) {
    using R = MessagePoste;
    return std::tuple{champ("id", &R::id),
                      champ("fil", &R::fil),
                      champ("type", &R::type),
                      champ("etablissement", &R::etablissement),
                      champ("auteur", &R::auteur),
                      champ("texte", &R::texte),
                      champ("envoyeLe", &R::envoyeLe),
                      champ("lu", &R::lu),
                      champ("curseur", &R::curseur),
                      champ("illisible", &R::illisible),
                      champ("destinataires", &R::destinataires),
                      champ("lusPar", &R::lusPar),
                      champ("organisation", &R::organisation),
                      champ("envoi", &R::envoi),
                      champ("erreur", &R::erreur),
                      champ("action", &R::action),
                      champ("genre", &R::genre),
                      champ("vocal", &R::vocal),
                      champ("pieces", &R::pieces),
                      champ("reponseA", &R::reponseA),
                      champ("modifie", &R::modifie),
                      champ("modifieLe", &R::modifieLe),
                      champ("supprime", &R::supprime),
                      champ("reactions", &R::reactions),
                      champ("peut", &R::peut),
                      champ("appel", &R::appel),
                      champ("destinatairesMembres", &R::destinatairesMembres),
                      champ("lusParMembres", &R::lusParMembres)};
}
inline constexpr commun::json::OptionsRecord options_record(const MessagePoste*) {
    return options_message("MessagePoste");
}

// The reply of the message poll. A message that cannot be read is left out on its own.
struct ReponseMessages {
    std::optional<std::string> curseur;
    std::vector<MessagePoste> messages;
    std::optional<std::uint32_t> nonLus;
    std::optional<std::string> organisation;
};
inline constexpr auto champs(const ReponseMessages*) {
    using R = ReponseMessages;
    return std::tuple{champ("curseur", &R::curseur), champ("messages", &R::messages).illisibles_omis(),
                      champ("nonLus", &R::nonLus), champ("organisation", &R::organisation)};
}
inline constexpr commun::json::OptionsRecord options_record(const ReponseMessages*) {
    return options_message("ReponseMessages");
}

// The most messages the station keeps.
inline constexpr std::size_t MESSAGES_GARDES_MAX = 500;
// The most bytes they may take together, in their page form: texts are kept as sent, whatever
// their length, and 500 of the largest a reply can carry would hold gigabytes.
inline constexpr std::size_t MESSAGES_GARDES_OCTETS_MAX = 32u << 20;

// One message from the switchboard, normalised: none when it is unreadable or has no id or no
// thread. A message without text is unreadable (`illisible`, no text); an author without a name
// is "Auteur illisible" for such a message, else "Collègue"; the local sending state and error
// are emptied; a message without organisation takes `organisation` when one is given. Its
// `octets_page` is worked out, outside any lock.
std::optional<MessagePoste> lire_message_poste(const Valeur& valeur, const std::optional<std::string>& organisation);

// A poll reply: one JSON object and nothing after it; a member of the envelope of the wrong type
// makes the whole reply unreadable. Its messages are read and normalised as `lire_message_poste`
// reads each, with the reply's organisation, else `organisation`, and kept in their order.
commun::Resultat<ReponseMessages> lire_reponse_messages(std::string_view corps,
                                                        const std::optional<std::string>& organisation);

// Unread for this station: read flag false (not unknown) and not written by this station.
bool est_non_lu(const MessagePoste& message);

// The page form: every member in the record's order; the voice part's voicemail, transcription,
// urgent and not-transcribed members only when they hold something.
Valeur page_message_poste(const MessagePoste& message);
// The same, appended as compact text to `sortie`.
void serialiser_message_poste(const MessagePoste& message, std::string& sortie);

// Writes the member `nom` of `objet`: null without a reference, else {id, nom}.
void ecrire_reference_occupant(Valeur& objet, std::string_view nom, const std::optional<OccupantRef>& reference);

// A short identifier from a command's argument: a JSON string of 1 to 200 bytes without control
// characters, untrimmed; none for anything else.
std::optional<std::string> extraire_texte_court(const Valeur* valeur);

// Merges `recus` into `gardes` (kept sorted: messages without a sending state first, then by
// sending time as written, byte for byte, then by cursor, stably; only the last
// MESSAGES_GARDES_MAX kept, and only as many of the last as fit in MESSAGES_GARDES_OCTETS_MAX,
// the last one always, each counted by its `octets_page`, worked out here only where it is 0). A
// received message replaces the kept one of the same id; the others are added, and those unread
// for this station are answered, in the order received. The caller holds the core's main lock;
// given `sortis`, the kept messages replaced or dropped go there, for the caller to free once it
// has let the lock go.
std::vector<MessagePoste> fusionner_messages(std::vector<MessagePoste>& gardes, std::vector<MessagePoste> recus,
                                             std::vector<MessagePoste>* sortis = nullptr);

}  // namespace quorlin::standard::modeles::messages
