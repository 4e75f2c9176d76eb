/*
 * Checks and reshapes the values a messaging command handles: recipients, voice bytes, file names,
 * reactions, SMS text and download links. The operations work from their arguments alone, keep no
 * state between calls and need no order of calls. A value that fails a check comes back as none or
 * false, while `basculer_ma_reaction` and `marquer_message_supprime` change the caller's object in
 * place, so the caller must keep other threads off it meanwhile. The text loops share one scheme:
 * `texte::lire_caractere` moves a byte position past one character, and the bytes between the old
 * and new positions are what gets copied.
 */
#include "standard/modeles/operations_messages.hpp"

#include "commun/texte.hpp"
#include "commun/url.hpp"

#include <algorithm>

namespace quorlin::standard::modeles::messages {

namespace json = commun::json;
namespace texte = commun::texte;

namespace {

constexpr std::size_t NOM_FICHIER_MAX = 120;
// Counted in bytes with the dot included, unlike NOM_FICHIER_MAX, which counts characters.
constexpr std::size_t EXTENSION_MAX = 10;
constexpr std::size_t EMOJI_MAX = 32;
constexpr char32_t VARIANTE_EMOJI = 0xFE0F;
constexpr std::string_view TEXTE_SUPPRIME = "Message supprimé";

// The value of one hexadecimal digit in either case, or -1, which `decoder_segment` takes as a
// malformed escape.
int valeur_hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One path segment percent-decoded; none for a malformed escape, a control character, or a
// separator hidden in an escape ("%2F", "%5C"), which would change what the segments are.
std::optional<std::string> decoder_segment(std::string_view segment) {
    std::string sortie;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        char c = segment[i];
        if (c == '%') {
            // Both digits must lie inside the segment: "%41" passes with its size of 3, "%4" is
            // refused.
            if (i + 2 >= segment.size()) return std::nullopt;
            const int fort = valeur_hex(segment[i + 1]), faible = valeur_hex(segment[i + 2]);
            if (fort < 0 || faible < 0) return std::nullopt;
            c = static_cast<char>(fort * 16 + faible);
            i += 2;
            if (c == '/' || c == '\\') return std::nullopt;
        }
        // Tested after decoding, so "%0A" is refused like a raw line feed. The unsigned cast
        // matters: where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for
        // controls.
        const auto octet = static_cast<unsigned char>(c);
        if (octet < 0x20 || octet == 0x7F) return std::nullopt;
        sortie += c;
    }
    // Only the whole segment can be judged here, since one character may come from several
    // escapes: "%C3%A9" is valid as a pair, neither half is alone.
    if (!texte::utf8_valide(sortie) || texte::contient_controle(sortie)) return std::nullopt;
    return sortie;
}

}  // namespace

std::optional<Valeur> normaliser_destinataire_message(const Valeur& destinataire) {
    if (!destinataire.is_object()) return std::nullopt;
    const auto type = destinataire.find("type");
    if (type == destinataire.end() || !type->is_string()) return std::nullopt;
    const auto& nom = type->get_ref<const std::string&>();
    // A missing member goes on as a null pointer, so absent and unusable values both give none.
    auto membre = [&](const char* cle) -> std::optional<std::string> {
        const auto trouve = destinataire.find(cle);
        return extraire_texte_court(trouve == destinataire.end() ? nullptr : &*trouve);
    };
    // Members in ascending order of their names, as every body the station composes.
    Valeur sortie = Valeur::object();
    if (nom == "fil") {
        auto cle = membre("cle");
        if (!cle) return std::nullopt;
        sortie["cle"] = std::move(*cle);
    } else if (nom == "poste" || nom == "membre") {
        auto id = membre("id");
        if (!id) return std::nullopt;
        sortie["id"] = std::move(*id);
    } else if (nom == "agence" || nom == "secretariat") {
        auto etablissement = membre("etablissement");
        // The one optional member: a "secretariat" without a usable `etablissement` still goes
        // out, with its type alone, while an "agence" is refused.
        if (etablissement)
            sortie["etablissement"] = std::move(*etablissement);
        else if (nom == "agence")
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    // Written last because "type" sorts after "cle", "id" and "etablissement".
    sortie["type"] = nom;
    return sortie;
}

std::optional<std::string> reconnaitre_type_audio(std::span<const std::uint8_t> o) {
    if (o.size() < 4) return std::nullopt;
    if (o[0] == 0x1A && o[1] == 0x45 && o[2] == 0xDF && o[3] == 0xA3) return "audio/webm";
    if (o[0] == 'O' && o[1] == 'g' && o[2] == 'g' && o[3] == 'S') return "audio/ogg";
    // The signature sits at bytes 4 to 7, so the size is tested again before reading past the
    // first four.
    if (o.size() >= 12 && o[4] == 'f' && o[5] == 't' && o[6] == 'y' && o[7] == 'p') return "audio/mp4";
    return std::nullopt;
}

std::size_t nombre_caracteres(std::string_view t) {
    std::size_t n = 0;
    for (std::size_t position = 0; position < t.size(); ++n) (void)texte::lire_caractere(t, position);
    return n;
}

std::optional<std::string> assainir_nom_fichier(std::string_view nom) {
    if (const auto separateur = nom.find_last_of("/\\"); separateur != std::string_view::npos)
        nom.remove_prefix(separateur + 1);
    nom = texte::rogner(nom);
    std::string propre;
    for (std::size_t position = 0; position < nom.size();) {
        const std::size_t debut = position;
        const char32_t c = texte::lire_caractere(nom, position);
        if (!texte::est_controle(c)) propre.append(nom.substr(debut, position - debut));
    }
    // Judged after the controls are gone, since dropping them can leave nothing, or turn a longer
    // name into "." or "..".
    if (propre.empty() || propre == "." || propre == "..") return std::nullopt;
    const std::size_t caracteres = nombre_caracteres(propre);
    if (caracteres <= NOM_FICHIER_MAX) return propre;
    const auto point = propre.rfind('.');
    if (point != std::string::npos && propre.size() - point <= EXTENSION_MAX) {
        const std::string extension = propre.substr(point);
        // Cannot wrap below zero: an extension of at most 10 bytes has at most 10 characters. A
        // name of 130 characters ending in ".pdf" keeps 116 characters before the dot, plus 4, for
        // 120.
        const std::size_t garde = NOM_FICHIER_MAX - nombre_caracteres(extension);
        return std::string(texte::premiers_caracteres(std::string_view(propre).substr(0, point), garde)) + extension;
    }
    return std::string(texte::premiers_caracteres(propre, NOM_FICHIER_MAX));
}

bool est_emoji_valide(std::string_view emoji) {
    if (emoji.empty() || emoji.size() > EMOJI_MAX) return false;
    // Without this, a bare "#" or "12" could pass as a reaction.
    if (std::all_of(emoji.begin(), emoji.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return false;
    std::size_t rang = 0;
    for (std::size_t position = 0; position < emoji.size(); ++rang) {
        const char32_t c = texte::lire_caractere(emoji, position);
        if (c <= 0x20 || (c >= 0x7F && c <= 0x9F) || texte::est_espace(c)) return false;
        if (c < 0x80) {
            const bool touche = (c >= '0' && c <= '9') || c == '#' || c == '*';
            if (rang != 0 || !touche) return false;
            // Looks ahead with a copy of the position, so the main loop still reads the selector
            // itself and `rang` stays right. "1" then U+FE0F passes; "1" followed by anything else
            // does not.
            std::size_t suite = position;
            if (suite >= emoji.size() || texte::lire_caractere(emoji, suite) != VARIANTE_EMOJI) return false;
        }
    }
    return true;
}

void basculer_ma_reaction(std::vector<ReactionMessage>& reactions, std::string_view emoji, bool ajouter) {
    const auto trouve =
        std::find_if(reactions.begin(), reactions.end(), [&](const ReactionMessage& r) { return r.emoji == emoji; });
    if (trouve == reactions.end()) {
        if (ajouter) reactions.push_back({std::string(emoji), 1, true, {}});
        return;
    }
    if (ajouter) {
        // Adding twice counts once: 3 without ours becomes 4, and a second call leaves 4.
        if (!trouve->moi) {
            trouve->moi = true;
            ++trouve->nombre;
        }
        return;
    }
    if (!trouve->moi) return;
    // Covers a received count of 0 as well, which the unsigned decrement below would wrap to its
    // maximum.
    if (trouve->nombre <= 1) {
        reactions.erase(trouve);
        return;
    }
    trouve->moi = false;
    --trouve->nombre;
}

// Identifier, sending time and cursor stay untouched, so the message keeps its key and its place
// in the kept list.
void marquer_message_supprime(MessagePoste& message) {
    message.supprime = true;
    message.texte = std::string(TEXTE_SUPPRIME);
    message.vocal.reset();
    message.pieces.clear();
    message.reactions.clear();
    message.peut = PeutMessage{.modifier = false, .supprimer = false, .repondre = false};
}

std::optional<PriseMessage> lire_prise(const Valeur& reponse) {
    if (!reponse.is_object()) return std::nullopt;
    const auto membre = reponse.find("prise");
    if (membre == reponse.end()) return std::nullopt;
    auto prise = json::lire_valeur<PriseMessage>(*membre);
    if (!prise) return std::nullopt;
    // A label of white space alone names nobody, so it cannot make up for an empty `poste`.
    const bool nommee = prise->libelle && !texte::rogner(*prise->libelle).empty();
    if (prise->poste.empty() && !nommee) return std::nullopt;
    return std::move(prise).valeur();
}

std::string nettoyer_texte_sms(std::string_view brut) {
    std::string sortie;
    for (std::size_t position = 0; position < brut.size();) {
        const std::size_t debut = position;
        const char32_t c = texte::lire_caractere(brut, position);
        // Only the CR of a pair is skipped here; a lone one falls to the next test and is dropped,
        // so "a\rb" becomes "ab".
        if (c == '\r' && position < brut.size() && brut[position] == '\n') continue;  // the LF stays
        if (c != '\n' && texte::est_controle(c)) continue;
        sortie.append(brut.substr(debut, position - debut));
    }
    return std::string(texte::rogner(sortie));
}

std::optional<std::string> normaliser_lien_telechargement(std::string_view lien, GenreLien genre) {
    // A path on the relay, never an address: "//hote/…" would name another host.
    if (!lien.starts_with('/') || lien.starts_with("//")) return std::nullopt;
    for (unsigned char c : lien)
        if (c <= 0x20 || c >= 0x7F || c == '\\' || c == '#') return std::nullopt;
    // Runs over the whole link, so ".." in the query is refused too.
    if (lien.find("..") != std::string_view::npos) return std::nullopt;
    std::string_view chemin = lien, requete;
    if (const auto question = lien.find('?'); question != std::string_view::npos) {
        chemin = lien.substr(0, question);
        requete = lien.substr(question);
    }
    std::vector<std::string> segments;
    chemin.remove_prefix(1);
    for (;;) {
        const auto barre = chemin.find('/');
        const auto brut = chemin.substr(0, barre);
        auto segment = decoder_segment(brut);
        // ".." is refused encoded as it is written: a link never climbs out of where it points.
        if (!segment || segment->find("..") != std::string::npos) return std::nullopt;
        const bool dernier = barre == std::string_view::npos;
        // Empty and "." segments vanish, except an empty last one, which keeps the trailing slash:
        // "/postes//a/./b/" becomes "/postes/a/b/".
        if (*segment != "." && (!segment->empty() || dernier)) segments.push_back(std::move(*segment));
        if (dernier) break;
        chemin.remove_prefix(barre + 1);
    }
    std::string normal;
    for (const auto& s : segments) {
        normal += '/';
        normal += commun::url::encoder_composant_url(s);
    }
    const std::string_view prefixe = genre == GenreLien::Piece ? "/postes/messages/piece/" : "/postes/";
    // Compared on the rebuilt path, so an escaped spelling such as "/%70ostes/x" is judged as
    // "/postes/x". Equal sizes mean nothing follows the prefix.
    if (!normal.starts_with(prefixe) || normal.size() == prefixe.size()) return std::nullopt;
    return normal + std::string(requete);
}

}  // namespace quorlin::standard::modeles::messages
