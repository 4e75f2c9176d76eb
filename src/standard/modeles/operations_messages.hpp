#pragma once
// The pure operations of the switchboard's messaging that the sending, action, SMS and download
// commands share: the recipient as the switchboard receives it, the audio format of a voice
// message, a safe file name, the emoji of a reaction, the local change of a reaction and of a
// deletion, who took charge of a request, the text of an SMS, and the signed download links.
// None of them holds a lock or touches the core.

#include "standard/modeles/messages.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::standard::modeles::messages {

// The recipient of a send, rebuilt from the page's argument with only the members its `type`
// takes: "fil" (cle), "poste" (id), "membre" (id), "agence" (etablissement), "secretariat"
// (etablissement when usable). None when the argument is not such an object.
std::optional<Valeur> normaliser_destinataire_message(const Valeur& destinataire);

// "audio/webm" (EBML), "audio/ogg" ("OggS") or "audio/mp4" ("ftyp" at byte 4 of at least 12
// bytes) from the first bytes; none for anything else.
std::optional<std::string> reconnaitre_type_audio(std::span<const std::uint8_t> octets);

// A file name that is safe to create in a folder: the last component after "/" or "\", trimmed,
// without control characters, at most 120 characters (a long name keeps an extension of at most
// 10 bytes). None for what is left empty, "." or "..".
std::optional<std::string> assainir_nom_fichier(std::string_view nom);

// How many characters (Unicode scalar values) the text holds.
std::size_t nombre_caracteres(std::string_view texte);

// One emoji for a reaction: 1 to 32 bytes, not only ASCII, no control or white space, an ASCII
// character only first and only as a keycap (digit, "#" or "*" then U+FE0F).
bool est_emoji_valide(std::string_view emoji);

// This station's reaction added or removed: a count never below 0, a reaction gone at 0.
void basculer_ma_reaction(std::vector<ReactionMessage>& reactions, std::string_view emoji, bool ajouter);

// The kept copy of a deleted message: no text but "Message supprimé", no voice, attachments or
// reactions, nothing more to do with it.
void marquer_message_supprime(MessagePoste& message);

// The member "prise" of the switchboard's answer to taking charge, when it names a station or a
// name; none otherwise.
std::optional<PriseMessage> lire_prise(const Valeur& reponse);

// The text of an SMS: CR LF as LF, other controls dropped, trimmed.
std::string nettoyer_texte_sms(std::string_view texte);

// The two kinds of signed links the relay hands out.
enum class GenreLien { Piece, Vocal };

// A signed link of the relay reduced to its normal form: a path on the relay's own origin (never
// another scheme or host), percent-decoded, without "." segments, encoded again, followed by its
// query as given. None when it holds "..", written or encoded, and unless that path stays under
// "/postes/messages/piece/" (attachments) or "/postes/" (voice parts) and names something there.
std::optional<std::string> normaliser_lien_telechargement(std::string_view lien, GenreLien genre);

}  // namespace quorlin::standard::modeles::messages
