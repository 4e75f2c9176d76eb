/*
 * Downloads an attachment or a voice part of a kept message through a link the relay grants for a
 * limited time. Both public downloads find the message, take the station link and hand the kept
 * link to one shared loop, which alternates between asking for a link and following it. Asking
 * writes the new link back into the kept message under coeur.verrou, so the next download can
 * start from it; following a link touches no shared state. The kind of part selects the paths, the
 * size cap and the sentences shown on failure.
 */
#include "standard/pieces_poste.hpp"

#include "commun/json.hpp"
#include "commun/temps.hpp"
#include "commun/texte.hpp"
#include "commun/url.hpp"
#include "standard/messagerie_poste.hpp"
#include "standard/modeles/presence.hpp"
#include "standard/occupant.hpp"

#include <algorithm>
#include <utility>

namespace quorlin::standard::pieces_poste {
namespace {

namespace http = commun::http;
namespace json = commun::json;
namespace pm = standard::modeles::messages;

constexpr std::size_t LIEN_MIN = 8;

// The texts of each kind of part.
struct Textes {
    // Ends with "?", so demander_lien can append the encoded query directly.
    std::string_view chemin_lien;
    std::string_view plus_disponible;
    std::string_view adresse_illisible;
    std::string_view ne_s_ouvre_pas;
    std::string_view trop_lourd;
    std::size_t taille_max;
};
constexpr Textes PIECE{"/postes/messages/piece?", "Ce fichier n'est plus disponible.", "Adresse du fichier illisible.",
                       "Le fichier ne s'ouvre pas pour l'instant.", "Fichier trop lourd.", PIECE_MAX};
constexpr Textes VOCAL{"/postes/messages/vocal?", "Ce message vocal n'est plus disponible.",
                       "Adresse du message vocal illisible.", "Le message vocal ne se lit pas pour l'instant.",
                       "Message vocal trop lourd.", VOCAL_MAX};
// Returns a reference to a constant with static storage, so callers may keep it for as long as
// they like.
const Textes& textes(GenreLien genre) { return genre == GenreLien::Piece ? PIECE : VOCAL; }

// The declared media type: visible ASCII and tabs only, cut before ";", trimmed; else empty.
std::string type_declare(std::optional<std::string_view> entete) {
    // "audio/webm; codecs=opus" gives "audio/webm". The whole header is checked before the cut, so
    // one non-ASCII byte even after the ";" makes the result empty. Letter case is kept, which
    // matters to the exact comparisons in telecharger_contenu.
    if (!entete) return {};
    for (unsigned char c : *entete)
        if (!((c >= 32 && c <= 126) || c == '\t')) return {};
    auto type = entete->substr(0, entete->find(';'));
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    return std::string(type);
}

// The link and its date inside the kept part (main lock held by the caller).
struct LienGarde {
    std::string url;
    std::optional<std::string> expire;
};

// The stale-or-refused loop shared by both kinds: the kept link when fresh, else a new one; one
// renewal after a refused link.
commun::Resultat<Contenu> recuperer(coeur::coeur::Coeur& coeur, const LienPoste& lien, GenreLien genre, std::string_view message,
                                    std::string_view id, const std::optional<std::string>& organisation,
                                    const LienGarde& garde) {
    const auto& t = textes(genre);
    // Set by either renewal, it limits a fetch to one new link and two downloads. A fresh kept
    // link answered 403 is renewed and tried once more, and a second 403 gives the "no longer
    // available" sentence. If the kept link was empty or stale, the renewal is already spent and
    // the first refusal is final.
    bool renouvele = false;
    std::string chemin = garde.url;
    // A kept link is stale by the presence feed's rule: its date at most 30 s ahead of now (an
    // absent or unreadable date never is).
    const auto maintenant = commun::temps::depuis_unix_millisecondes(coeur.horloge->horodatage_ms());
    // When the clock value cannot be converted, a non-empty kept link is simply tried; if it has
    // expired, the relay's refusal leads to the renewal in the loop.
    if (chemin.empty() || (maintenant && standard::modeles::presence::est_expire(garde.expire, *maintenant))) {
        auto nouveau = demander_lien(coeur, lien, genre, message, id, organisation);
        if (!nouveau) return commun::erreur(std::move(nouveau).erreur());
        chemin = std::move(*nouveau);
        renouvele = true;
    }
    for (;;) {
        auto telechargement = telecharger_contenu(lien, genre, chemin);
        if (auto* contenu = std::get_if<Contenu>(&telechargement)) return std::move(*contenu);
        if (auto* texte = std::get_if<std::string>(&telechargement)) return commun::erreur(std::move(*texte));
        if (renouvele) return commun::erreur(std::string(t.plus_disponible));
        auto nouveau = demander_lien(coeur, lien, genre, message, id, organisation);
        if (!nouveau) return commun::erreur(std::move(nouveau).erreur());
        chemin = std::move(*nouveau);
        renouvele = true;
    }
}

}  // namespace

commun::Resultat<std::string> demander_lien(coeur::coeur::Coeur& coeur, const LienPoste& lien, GenreLien genre,
                                            std::string_view message, std::string_view id,
                                            const std::optional<std::string>& organisation) {
    commun::url::Requete requete_url;
    requete_url.ajouter("id", id);
    if (organisation) requete_url.ajouter("organisation", *organisation);
    http::Requete requete;
    requete.methode = "GET";
    requete.url = lien.origine + std::string(textes(genre).chemin_lien) + requete_url.texte();
    // A link is asked for as part of a download: both go through the client for long transfers.
    auto reponse = client_standard::executer_requete_standard(*client_standard::client_http_standard(true),
                                                              std::move(requete), lien.compte);
    (void)occupant::terminer_session_occupant(coeur);
    // The session check above comes before both error returns, so a refused occupant session is
    // ended even though this request fails. Ending it empties the kept messages, which is why
    // nothing found before the request may be reused after it.
    if (!reponse) return commun::erreur(std::move(reponse).erreur().texte);
    if (reponse->statut < 200 || reponse->statut > 299)
        return commun::erreur(messagerie_poste::traduire_erreur_message(reponse->statut, reponse->corps).texte);

    const std::string illisible(messagerie_poste::REPONSE_ILLISIBLE);
    auto valeur = json::analyser(reponse->corps);
    if (!valeur || !valeur->is_object()) return commun::erreur(illisible);
    const auto url = valeur->find("url");
    if (url == valeur->end() || !url->is_string()) return commun::erreur(illisible);
    std::string chemin = url->get<std::string>();
    // The relay must answer with a path under its own /postes/ and not a full address. This is
    // only a first filter: telecharger_contenu normalises the path before it is followed.
    if (chemin.size() < LIEN_MIN || !chemin.starts_with("/postes/")) return commun::erreur(illisible);
    std::optional<std::string> expire;
    // A missing or non-text date leaves this empty, and the empty value is stored too, so the new
    // link is not judged by the old link's date.
    if (const auto e = valeur->find("expire"); e != valeur->end() && e->is_string()) expire = e->get<std::string>();

    // The lock is taken only after the network exchange, so the message is searched for again: the
    // list may have changed meanwhile. A message or part that has gone is no error; the link is
    // still returned and serves this download, it is just not kept.
    std::lock_guard verrou(coeur.verrou);
    auto& gardes = coeur.etat.lien.messages_poste;
    const auto garde =
        std::find_if(gardes.begin(), gardes.end(), [&](const pm::MessagePoste& m) { return m.id == message; });
    if (garde != gardes.end()) {
        garde->octets_page = 0;
        if (genre == GenreLien::Vocal && garde->vocal) {
            garde->vocal->url = chemin;
            garde->vocal->expire = expire;
        } else if (genre == GenreLien::Piece) {
            for (auto& piece : garde->pieces)
                if (piece.id == id) {
                    piece.url = chemin;
                    piece.expire = expire;
                    break;
                }
        }
    }
    return chemin;
}

Telechargement telecharger_contenu(const LienPoste& lien, GenreLien genre, std::string_view chemin) {
    const auto& t = textes(genre);
    // Kept and fresh links both pass through here, so neither is followed in its raw form. The
    // origin is added from the station link and never comes from the link itself.
    const auto normal = pm::normaliser_lien_telechargement(chemin, genre);
    if (!normal) return std::string(t.adresse_illisible);
    http::Requete requete;
    requete.methode = "GET";
    requete.url = lien.origine + *normal;
    requete.taille_max_reponse = t.taille_max;
    client_standard::ajouter_entetes_poste(requete, lien.compte);
    auto reponse = client_standard::client_http_standard(true)->executer(std::move(requete));
    if (!reponse) {
        if (reponse.erreur().genre == http::ErreurHttp::Genre::TropVolumineuse) return std::string(t.trop_lourd);
        return std::string(client_standard::INJOIGNABLE);
    }
    const auto statut = reponse->statut;
    // These statuses are reported as a refused link and not as a sentence, so that recuperer can
    // renew it. No session check is made here: if a 401 really concerns the occupant, the renewal
    // request in demander_lien brings that out.
    if (statut == 401 || statut == 403 || statut == 404 || statut == 410) return LienRefuse{};
    // A status such as 500 says nothing against the link, so it ends the fetch with a sentence and
    // no renewal.
    if (statut < 200 || statut > 299) return std::string(t.ne_s_ouvre_pas);
    // The client already refused a larger body; the check stays for a reply that grew past it.
    if (reponse->corps.size() > t.taille_max) return std::string(t.trop_lourd);
    std::string type = type_declare(reponse->entete("content-type"));
    if (genre == GenreLien::Piece) {
        if (type.empty()) type = "application/octet-stream";
    } else if (type != "audio/webm" && type != "audio/ogg" && type != "audio/mp4") {
        // A voice part must leave with one of the three types tested above. With any other
        // declared type, or none, the bytes themselves decide, and "audio/webm" is the last
        // resort. This reads the body, so it has to come before the body is moved into the result.
        type = pm::reconnaitre_type_audio(reponse->corps).value_or("audio/webm");
    }
    return Contenu{std::move(reponse->corps), std::move(type)};
}

commun::Resultat<PieceTelechargee> telecharger_piece(coeur::coeur::Coeur& coeur, std::string_view message,
                                                     std::string_view piece) {
    auto trouve = messagerie_poste::trouver_message(coeur, message);
    if (!trouve) return commun::erreur(std::move(trouve).erreur());
    const auto& pieces = trouve->message.pieces;
    // pieces and p refer into trouve, which must therefore outlive the download: the attachment's
    // name is read through p at the very end.
    const auto p = std::find_if(pieces.begin(), pieces.end(), [&](const pm::PieceMessage& x) { return x.id == piece; });
    if (p == pieces.end()) return commun::erreur(std::string(PIECE.plus_disponible));
    const auto lien = client_standard::obtenir_lien_poste(coeur);
    if (!lien) return commun::erreur(std::string(client_standard::NON_RELIE));
    // The kept link and its date are copied into the LienGarde, so a renewal that rewrites the
    // kept message does not alter what the loop started from.
    auto contenu = recuperer(coeur, *lien, GenreLien::Piece, message, piece, trouve->organisation, {p->url, p->expire});
    if (!contenu) return commun::erreur(std::move(contenu).erreur());
    return PieceTelechargee{std::move(contenu).valeur(), p->nom};
}

commun::Resultat<Contenu> telecharger_vocal(coeur::coeur::Coeur& coeur, std::string_view message) {
    auto trouve = messagerie_poste::trouver_message(coeur, message);
    if (!trouve) return commun::erreur(std::move(trouve).erreur());
    const auto& vocal = trouve->message.vocal;
    if (!vocal) return commun::erreur(std::string("Ce message n'a pas d'audio."));
    const auto lien = client_standard::obtenir_lien_poste(coeur);
    if (!lien) return commun::erreur(std::string(client_standard::NON_RELIE));
    // A voice part has no identifier of its own here, so the message's identifier is passed twice:
    // once to find the kept message, once as the "id" of the link request.
    return recuperer(coeur, *lien, GenreLien::Vocal, message, message, trouve->organisation,
                     {vocal->url, vocal->expire});
}

}  // namespace quorlin::standard::pieces_poste
