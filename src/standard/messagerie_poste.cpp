/*
 * Sends the station's text, voice and file messages to the switchboard and acts on the kept ones:
 * marking as read, taking, reacting, editing, deleting, and writing an SMS to a patient. Each
 * operation checks its input and obtains the station's link before its first request. Requests run
 * with the main lock released; the lock is taken again briefly to change the kept messages, then
 * the revision moves on and the state is published. The three sends share one retry loop and merge
 * the message the switchboard returns, while the other actions alter the kept copy themselves once
 * the switchboard has answered.
 */
#include "standard/messagerie_poste.hpp"

#include "coeur/appareil.hpp"
#include "coeur/appel.hpp"
#include "coeur/etat_interface.hpp"
#include "commun/base64.hpp"
#include "commun/http.hpp"
#include "commun/temps.hpp"
#include "commun/texte.hpp"
#include "commun/url.hpp"
#include "standard/modeles/operations_messages.hpp"
#include "standard/occupant.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace quorlin::standard::messagerie_poste {
namespace {

namespace http = commun::http;
namespace json = commun::json;
namespace texte = commun::texte;
namespace pm = standard::modeles::messages;
using client_standard::LienPoste;
using client_standard::ReponseStandard;

// Checked on the encoded text, before decoding. 1,000,000 bytes encode to 1,333,336 Base64
// characters, so audio of an allowed size passes, and the decoded size is then held to AUDIO_MAX.
constexpr std::size_t AUDIO_BASE64_MAX = 1'333'341;
constexpr std::size_t AUDIO_MAX = 1'000'000;
constexpr std::uint32_t DUREE_MIN = 300;
constexpr std::uint32_t DUREE_MAX = 120'000;
constexpr std::size_t ONDES_MIN = 8;
constexpr std::size_t ONDES_MAX = 64;
constexpr std::uint8_t ONDE_PLAFOND = 100;
// Same two-step check as for audio: 20 x 1024 x 1024 = 20,971,520 bytes encode to 27,962,028
// characters, just under this bound. If one of the two limits changes, the other has to follow.
constexpr std::size_t FICHIER_BASE64_MAX = 27'962'034;
constexpr std::size_t FICHIER_MAX = 20'971'520;
constexpr std::size_t LUS_PAR_REQUETE = 200;
constexpr std::size_t SMS_MAX = 320;

constexpr std::string_view DESTINATAIRE_ILLISIBLE = "Destinataire illisible.";
constexpr std::string_view IDENTIFIANT_ILLISIBLE = "Identifiant d'envoi illisible.";
constexpr std::string_view VOCAL_TROP_LOURD = "Message vocal trop lourd (2 minutes au plus).";
constexpr std::string_view FICHIER_TROP_LOURD = "Fichier trop lourd (20 Mo au plus).";

// A refusal decided here, before any request, hence without a status.
ErreurStandard refus(std::string_view texte) { return {std::string(texte), std::nullopt}; }

// A member of a JSON object body when it is a string; empty otherwise.
std::string membre_texte(const std::optional<Valeur>& corps, const char* nom) {
    if (!corps || !corps->is_object()) return {};
    const auto trouve = corps->find(nom);
    if (trouve == corps->end() || !trouve->is_string()) return {};
    return trouve->get<std::string>();
}

// A body that does not parse is no failure by itself: it becomes an empty optional, and callers
// then go by the status alone.
std::optional<Valeur> lire_corps(std::string_view corps) {
    auto valeur = json::analyser(corps);
    if (!valeur) return std::nullopt;
    return std::move(valeur).valeur();
}

bool est_succes(std::uint16_t statut) { return statut >= 200 && statut <= 299; }

// A POST of a JSON body composed member by member: written with its members in ascending order
// of their names, whatever order they were added in, as every body the station composes.
commun::Resultat<ReponseStandard, ErreurStandard> poster_json(const LienPoste& lien, bool long_, std::string_view chemin,
                                                              const Valeur& corps) {
    std::vector<std::pair<std::string, const Valeur*>> membres;
    // The list holds pointers into `corps`, which stays untouched meanwhile; the names alone are
    // copied for the sort, and the values once, into `trie`.
    for (auto it = corps.begin(); it != corps.end(); ++it) membres.emplace_back(it.key(), &it.value());
    std::ranges::sort(membres, {}, &std::pair<std::string, const Valeur*>::first);
    Valeur trie = Valeur::object();
    for (const auto& [cle, valeur] : membres) trie[cle] = *valeur;
    http::Requete requete;
    requete.methode = "POST";
    requete.url = lien.origine + std::string(chemin);
    requete.entetes.ajouter("content-type", "application/json");
    requete.corps_texte(json::ecrire(trie));
    // One attempt, no retry. Any reply, even an error status, is handed back for the caller to
    // judge; `long_` picks the client, and of the callers here only the SMS asks for the long one.
    return client_standard::executer_requete_standard(*client_standard::client_http_standard(long_),
                                                      std::move(requete), lien.compte);
}

// The action POST under "/postes/": success for any 2xx, the message refusal otherwise.
commun::Resultat<void, ErreurStandard> poster_action_message(const LienPoste& lien, std::string_view chemin,
                                                             Valeur corps, const std::optional<std::string>& organisation) {
    // `corps` is taken by value so that this member can be added. Adding it last is harmless,
    // since poster_json sorts the members.
    if (organisation) corps["organisation"] = *organisation;
    auto reponse = poster_json(lien, false, "/postes/" + std::string(chemin), corps);
    if (!reponse) return commun::erreur(std::move(reponse).erreur());
    if (!est_succes(reponse->statut)) return commun::erreur(traduire_erreur_message(reponse->statut, reponse->corps));
    return {};
}

// Main lock held: the first kept message with that id.
MessagePoste* message_garde(coeur::coeur::EtatCoeur& etat, std::string_view id) {
    // The pointer returned is good only while the caller holds the lock: once it is released, the
    // poll may merge new messages into this list.
    auto& gardes = etat.lien.messages_poste;
    const auto trouve = std::find_if(gardes.begin(), gardes.end(), [&](const MessagePoste& m) { return m.id == id; });
    return trouve == gardes.end() ? nullptr : &*trouve;
}

std::optional<std::string> organisation_d_adresse(const coeur::coeur::EtatCoeur& etat, const MessagePoste& message) {
    // Reads the shared state, so the lock must be held. A message of the station's own
    // organisation gives none and the request then names no organisation; on a station of "A", a
    // message of "B" gives "B".
    if (!message.organisation || message.organisation == etat.lien.organisation_poste) return std::nullopt;
    return message.organisation;
}

// Applies `changer` to the kept message of that id (when still kept), leaving its size to be
// worked out again, moves the revision on and publishes.
void changer_message_garde(coeur::coeur::Coeur& coeur, std::string_view id, const std::function<void(MessagePoste&)>& changer) {
    {
        // The inner scope releases the lock before the state is published, as the other
        // publications in this file do. `changer` runs with the lock held, so it must not call
        // anything that takes it.
        std::lock_guard verrou(coeur.verrou);
        if (auto* message = message_garde(coeur.etat, id)) {
            changer(*message);
            message->octets_page = 0;
        }
        // Moves on even when the message is no longer kept.
        ++coeur.etat.lien.revision_messages_poste;
    }
    coeur::etat_interface::publier_etat(coeur);
}

// ---- Sending ----

enum class Reprise { TexteSeul, Transfert };

using TableStatuts = std::function<ErreurStandard(std::uint16_t statut, std::string_view corps)>;

// Sends `modele` until a readable message comes back or the tries run out. A text gets 3 tries and
// is repeated only when the failure has no status. A voice message or a file gets 4 on the long
// client, and is also repeated after a 408, 502, 503 or 504, or a success whose message cannot be
// read. Every try sends the same request, with the same idClient. `organisation` is handed to the
// reading of the returned message.
commun::Resultat<MessagePoste, ErreurStandard> envoyer(coeur::coeur::Coeur& coeur, const LienPoste& lien,
                                                      const http::Requete& modele, Reprise reprise,
                                                      const TableStatuts& table,
                                                      const std::optional<std::string>& organisation,
                                                      std::chrono::milliseconds pause) {
    const bool transfert = reprise == Reprise::Transfert;
    const int essais_max = transfert ? 4 : 3;
    const auto client = client_standard::client_http_standard(transfert);
    ErreurStandard derniere;
    for (int essai = 1;; ++essai) {
        // `modele` is passed without being moved, because a further try needs its body again.
        auto reponse = client_standard::executer_requete_standard(*client, modele, lien.compte);
        std::optional<MessagePoste> lu;
        if (!reponse) {
            derniere = std::move(reponse).erreur();
        } else if (!est_succes(reponse->statut)) {
            // Overwritten at each failed try, so the user is told about the last failure, not the
            // first.
            derniere = table(reponse->statut, reponse->corps);
        } else {
            const auto corps = lire_corps(reponse->corps);
            if (corps && corps->is_object())
                if (const auto m = corps->find("message"); m != corps->end())
                    lu = pm::lire_message_poste(*m, organisation);
            // A success without a readable message keeps its 2xx status. That is what lets the
            // test below repeat a transfer in this case and give up at once for a text.
            if (!lu) derniere = {std::string(REPONSE_ILLISIBLE), reponse->statut};
        }
        if (lu) {
            {
                std::lock_guard verrou(coeur.verrou);
                // What this station sent raises no notification.
                (void)pm::fusionner_messages(coeur.etat.lien.messages_poste, {*lu});
                ++coeur.etat.lien.revision_messages_poste;
                // A message accepted by the switchboard is taken as proof that messaging is
                // available.
                coeur.etat.lien.messagerie_poste_disponible = true;
            }
            coeur::etat_interface::publier_etat(coeur);
            return std::move(*lu);
        }
        const auto statut = derniere.statut;
        const bool passager =
            !statut || (transfert && (est_succes(*statut) || *statut == 408 || *statut == 502 || *statut == 503 ||
                                      *statut == 504));
        if (!passager || essai >= essais_max) break;
        // The wait doubles after each failure: with a pause of 500 ms, a transfer waits 500, 1000
        // then 2000 ms, a text 500 then 1000 ms. When the core stops, the wait ends early and the
        // last error is returned without another try.
        if (coeur.taches.attendre_arret(pause * (1 << (essai - 1)))) break;
    }
    (void)occupant::terminer_session_occupant(coeur);
    return commun::erreur(std::move(derniere));
}

// The query of a voice message or a file: form-encoded pairs, in order.
std::string url_envoi(const LienPoste& lien, std::string_view chemin, const commun::url::Requete& requete) {
    // Voice messages and files need their details in the query because the body holds nothing but
    // the raw bytes.
    return lien.origine + std::string(chemin) + "?" + requete.texte();
}

}  // namespace

commun::Resultat<MessageTrouve> trouver_message(coeur::coeur::Coeur& coeur, std::string_view id) {
    // Takes the lock itself, so callers must not hold it. They send their request after it is
    // released, and the kept message may change or go meanwhile; this is why changer_message_garde
    // looks the id up again instead of reusing what was found here.
    std::lock_guard verrou(coeur.verrou);
    const auto* message = message_garde(coeur.etat, id);
    if (message == nullptr) return commun::erreur(std::string(MESSAGE_INCONNU));
    return MessageTrouve{*message, organisation_d_adresse(coeur.etat, *message)};
}

// Words a refusal about an existing message. The status alone is often too vague, so a 403 or 409
// is narrowed by the "motif" member of the body and a 404 by the text of "erreur". A 403 or 409
// with an unlisted motif leaves the switch and gets the general translation at the end.
ErreurStandard traduire_erreur_message(std::uint16_t statut, std::string_view corps) {
    const auto valeur = lire_corps(corps);
    const std::string motif = membre_texte(valeur, "motif"), erreur = membre_texte(valeur, "erreur");
    auto texte = [&](std::string_view t) { return ErreurStandard{std::string(t), statut}; };
    switch (statut) {
        case 400: return texte("Demande refusée par le standard.");
        case 403:
            if (motif == "pas_auteur") return texte("Seul l'auteur peut modifier ou supprimer ce message.");
            break;
        case 404:
            // Tested first, since a missing quoted message also arrives as a 404 and would
            // otherwise be reported as the message itself being gone.
            if (erreur.find("cité") != std::string::npos) return texte("Le message cité n'est plus disponible.");
            return texte("Message introuvable (supprimé, ou plus lisible depuis ce poste).");
        case 409:
            if (motif == "trop") return texte("Trop de réactions sur ce message.");
            if (motif == "supprime") return texte("Ce message a été supprimé.");
            if (motif == "delai_depasse")
                return texte("Ce message ne se modifie plus (15 minutes passées, ou message vocal).");
            break;
        default: break;
    }
    return client_standard::traduire_erreur_standard(statut, corps);
}

// The input is checked before the link is looked up, so a faulty message is reported as such even
// on a station that is not linked. Length and emptiness are judged on the trimmed text, which is
// also the one sent: a text of spaces alone is refused as empty.
commun::Resultat<MessagePoste, ErreurStandard> envoyer_message(coeur::coeur::Coeur& coeur, const EnvoiTexte& envoi,
                                                              std::chrono::milliseconds pause) {
    auto destinataire = pm::normaliser_destinataire_message(envoi.destinataire);
    if (!destinataire) return commun::erreur(refus(DESTINATAIRE_ILLISIBLE));
    const std::string_view texte = texte::rogner(envoi.texte);
    if (texte.empty()) return commun::erreur(refus(MESSAGE_VIDE));
    if (pm::nombre_caracteres(texte) > TEXTE_MAX) return commun::erreur(refus(MESSAGE_TROP_LONG));
    if (!coeur::appareil::est_identifiant_valide(envoi.idClient)) return commun::erreur(refus(IDENTIFIANT_ILLISIBLE));
    const auto lien = client_standard::obtenir_lien_poste(coeur);
    if (!lien) return commun::erreur(client_standard::erreur_poste_non_relie());

    // This body does not go through poster_json, so the members are added in ascending order of
    // their names by hand; a new one has to be inserted at its alphabetical place.
    Valeur corps = Valeur::object();
    corps["destinataire"] = std::move(*destinataire);
    corps["idClient"] = envoi.idClient;
    if (envoi.organisation) corps["organisation"] = *envoi.organisation;
    // An empty quoted id counts as no quote and is left out.
    if (envoi.reponseA && !envoi.reponseA->empty()) corps["reponseA"] = *envoi.reponseA;
    corps["texte"] = std::string(texte);
    http::Requete requete;
    requete.methode = "POST";
    requete.url = lien->origine + "/postes/messages";
    requete.entetes.ajouter("content-type", "application/json");
    requete.corps_texte(json::ecrire(corps));
    // Only the 404 about a quoted message uses the wording for existing messages. "Message
    // introuvable" would mislead about a message that is just being sent, so other refusals take
    // the general translation.
    auto table = [](std::uint16_t statut, std::string_view reponse) {
        if (statut == 404 && reponse.find("cité") != std::string_view::npos)
            return traduire_erreur_message(statut, reponse);
        return client_standard::traduire_erreur_standard(statut, reponse);
    };
    return envoyer(coeur, *lien, requete, Reprise::TexteSeul, table, envoi.organisation, pause);
}

commun::Resultat<MessagePoste, ErreurStandard> envoyer_vocal(coeur::coeur::Coeur& coeur, const EnvoiVocal& envoi,
                                                            std::chrono::milliseconds pause) {
    // Refused on the encoded length first, so that an oversized recording is not decoded for
    // nothing.
    if (envoi.audio.size() > AUDIO_BASE64_MAX) return commun::erreur(refus(VOCAL_TROP_LOURD));
    auto audio = commun::base64::decoder_base64(envoi.audio);
    if (!audio) return commun::erreur(refus("Audio illisible."));
    auto destinataire = pm::normaliser_destinataire_message(envoi.destinataire);
    if (!destinataire) return commun::erreur(refus(DESTINATAIRE_ILLISIBLE));
    if (!coeur::appareil::est_identifiant_valide(envoi.idClient)) return commun::erreur(refus(IDENTIFIANT_ILLISIBLE));
    if (audio->empty() || audio->size() > AUDIO_MAX) return commun::erreur(refus(VOCAL_TROP_LOURD));
    if (envoi.dureeMs < DUREE_MIN || envoi.dureeMs > DUREE_MAX)
        return commun::erreur(refus("Message vocal de 2 minutes au plus (et pas vide)."));
    // The type comes from the bytes themselves, not from the caller, and becomes the content type
    // of the request. It has to be worked out before the audio is moved into the body.
    const auto type = pm::reconnaitre_type_audio(*audio);
    if (!type) return commun::erreur(refus("Format audio non reconnu."));
    const auto lien = client_standard::obtenir_lien_poste(coeur);
    if (!lien) return commun::erreur(client_standard::erreur_poste_non_relie());

    commun::url::Requete requete_url;
    // The recipient is a JSON value, so it travels as JSON text inside a single query parameter.
    requete_url.ajouter("destinataire", json::ecrire(*destinataire));
    requete_url.ajouter("duree", std::to_string(envoi.dureeMs));
    // The waveform is optional decoration: with fewer than 8 or more than 64 values it is left out
    // whole and the message still goes. Kept values are capped at 100 and joined by commas, so a
    // run of 12, 130, 40 is written "12,100,40".
    if (envoi.ondes.size() >= ONDES_MIN && envoi.ondes.size() <= ONDES_MAX) {
        std::string ondes;
        for (const auto onde : envoi.ondes) {
            if (!ondes.empty()) ondes += ',';
            ondes += std::to_string(std::min(onde, ONDE_PLAFOND));
        }
        requete_url.ajouter("ondes", ondes);
    }
    requete_url.ajouter("idClient", envoi.idClient);
    if (envoi.reponseA && !envoi.reponseA->empty()) requete_url.ajouter("reponseA", *envoi.reponseA);
    if (envoi.organisation) requete_url.ajouter("organisation", *envoi.organisation);
    http::Requete requete;
    requete.methode = "POST";
    requete.url = url_envoi(*lien, "/postes/messages/vocal", requete_url);
    requete.entetes.ajouter("content-type", *type);
    // The decoded bytes are sent, not the Base64 text. `audio` must not be read after this move.
    requete.corps = std::move(*audio);
    // Called at each failed try with a reply, though only the last wording can reach the user. For
    // 408, 502 and 504 the sentence therefore shows once the automatic tries are over, or when the
    // core stops between two of them.
    auto table = [](std::uint16_t statut, std::string_view reponse) {
        auto texte = [&](std::string_view t) { return ErreurStandard{std::string(t), statut}; };
        switch (statut) {
            case 400: return texte("Message vocal refusé (300 ms à 2 minutes).");
            case 408: return texte("L'envoi du message vocal a pris trop de temps : réessayez.");
            case 413: return texte(VOCAL_TROP_LOURD);
            case 415: return texte("Format audio refusé par le standard.");
            case 502:
            case 504:
                return texte("Le standard n'a pas reçu le message vocal (connexion coupée en route) : réessayez.");
            default: return client_standard::traduire_erreur_standard(statut, reponse);
        }
    };
    return envoyer(coeur, *lien, requete, Reprise::Transfert, table, envoi.organisation, pause);
}

commun::Resultat<MessagePoste, ErreurStandard> envoyer_piece(coeur::coeur::Coeur& coeur, const EnvoiPiece& envoi,
                                                            std::chrono::milliseconds pause) {
    // Same order as for a voice message: the encoded length before decoding, the exact size after
    // it.
    if (envoi.fichier.size() > FICHIER_BASE64_MAX) return commun::erreur(refus(FICHIER_TROP_LOURD));
    auto fichier = commun::base64::decoder_base64(envoi.fichier);
    if (!fichier) return commun::erreur(refus("Fichier illisible."));
    auto destinataire = pm::normaliser_destinataire_message(envoi.destinataire);
    if (!destinataire) return commun::erreur(refus(DESTINATAIRE_ILLISIBLE));
    if (!coeur::appareil::est_identifiant_valide(envoi.idClient)) return commun::erreur(refus(IDENTIFIANT_ILLISIBLE));
    if (fichier->empty()) return commun::erreur(refus("Ce fichier est vide."));
    if (fichier->size() > FICHIER_MAX) return commun::erreur(refus(FICHIER_TROP_LOURD));
    // The cleaned name is the one sent; a name from which nothing usable can be made stops the
    // send.
    const auto nom = pm::assainir_nom_fichier(envoi.nom);
    if (!nom) return commun::erreur(refus("Nom de fichier illisible."));
    const auto lien = client_standard::obtenir_lien_poste(coeur);
    if (!lien) return commun::erreur(client_standard::erreur_poste_non_relie());

    commun::url::Requete requete_url;
    requete_url.ajouter("destinataire", json::ecrire(*destinataire));
    requete_url.ajouter("nom", *nom);
    // A caption made only of spaces is treated as no caption.
    if (envoi.texte)
        if (const auto legende = texte::rogner(*envoi.texte); !legende.empty()) requete_url.ajouter("texte", legende);
    requete_url.ajouter("idClient", envoi.idClient);
    if (envoi.reponseA && !envoi.reponseA->empty()) requete_url.ajouter("reponseA", *envoi.reponseA);
    if (envoi.organisation) requete_url.ajouter("organisation", *envoi.organisation);
    http::Requete requete;
    requete.methode = "POST";
    requete.url = url_envoi(*lien, "/postes/messages/piece", requete_url);
    // The body is declared as plain bytes whatever the file is. The name goes in the query, and a
    // type the switchboard does not accept comes back as a 415.
    requete.entetes.ajouter("content-type", "application/octet-stream");
    requete.corps = std::move(*fichier);
    auto table = [](std::uint16_t statut, std::string_view reponse) {
        const std::string erreur = membre_texte(lire_corps(reponse), "erreur");
        auto texte = [&](std::string t) { return ErreurStandard{std::move(t), statut}; };
        switch (statut) {
            case 404:
                // A 404 that speaks of "indisponible" means that attachments are not open on this
                // switchboard; any other 404 goes to the general translation below.
                if (erreur.find("indisponible") != std::string::npos)
                    return texte("Les pièces jointes ne sont pas encore ouvertes sur ce standard.");
                break;
            case 408: return texte("L'envoi du fichier a pris trop de temps : réessayez.");
            case 413: return texte(std::string(FICHIER_TROP_LOURD));
            case 415:
                // The switchboard's own reason is quoted when there is one: an "erreur" of "type
                // interdit" gives "Fichier refusé : type interdit."
                if (erreur.empty()) return texte("Ce type de fichier n'est pas accepté.");
                return texte("Fichier refusé : " + erreur + ".");
            case 429: return texte("Trop de fichiers envoyés en une minute : patientez un instant.");
            case 502:
            case 504: return texte("Le standard n'a pas reçu le fichier (connexion coupée en route) : réessayez.");
            default: break;
        }
        return client_standard::traduire_erreur_standard(statut, reponse);
    };
    return envoyer(coeur, *lien, requete, Reprise::Transfert, table, envoi.organisation, pause);
}

// ---- Actions ----

commun::Resultat<void> marquer_messages_lus(coeur::coeur::Coeur& coeur, const std::vector<std::string>& ids) {
    // The groups by organisation to address, each in the kept order.
    std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> groupes;
    {
        std::lock_guard verrou(coeur.verrou);
        for (const auto& message : coeur.etat.lien.messages_poste) {
            // Ids that are not kept, or whose message is already read, are passed over without an
            // error, so asking twice sends nothing the second time.
            if (!pm::est_non_lu(message) || std::find(ids.begin(), ids.end(), message.id) == ids.end()) continue;
            auto organisation = organisation_d_adresse(coeur.etat, message);
            auto groupe = std::find_if(groupes.begin(), groupes.end(),
                                       [&](const auto& g) { return g.first == organisation; });
            // A group is opened at the first message of its organisation. With unread a, b and c,
            // where only b belongs to another organisation "B", the groups are none: a, c and "B":
            // b, hence two requests.
            if (groupe == groupes.end()) groupe = groupes.insert(groupes.end(), {std::move(organisation), {}});
            groupe->second.push_back(message.id);
        }
    }
    // Nothing left to mark is a success, even on a station without a link.
    if (groupes.empty()) return {};
    const auto lien = client_standard::obtenir_lien_poste(coeur);
    if (!lien) return commun::erreur(std::string(client_standard::NON_RELIE));

    std::optional<std::string> premiere_erreur;
    for (auto& [organisation, liste] : groupes) {
        // One request carries at most 200 ids, and only those are marked here: the others stay
        // unread until the switchboard has been told.
        if (liste.size() > LUS_PAR_REQUETE) liste.resize(LUS_PAR_REQUETE);
        Valeur corps = Valeur::object();
        corps["ids"] = liste;
        if (organisation) corps["organisation"] = *organisation;
        auto reponse = poster_json(*lien, false, "/postes/messages/lus", corps);
        std::optional<ErreurStandard> erreur;
        if (!reponse)
            erreur = std::move(reponse).erreur();
        else if (!est_succes(reponse->statut))
            erreur = client_standard::traduire_erreur_standard(reponse->statut, reponse->corps);
        if (erreur) {
            // One refused group does not hold back the others: the first error is kept for the end
            // and the loop goes on, leaving this group's messages unread.
            if (!premiere_erreur) premiere_erreur = std::move(erreur->texte);
            continue;
        }
        // Taken only after the switchboard has accepted this group, and released at the end of the
        // turn, so it is not held during the next request. The messages are searched again by id
        // because the list may have changed during the request.
        std::lock_guard verrou(coeur.verrou);
        for (auto& message : coeur.etat.lien.messages_poste)
            if (std::find(liste.begin(), liste.end(), message.id) != liste.end()) {
                message.lu = true;
                message.octets_page = 0;
            }
        ++coeur.etat.lien.revision_messages_poste;
    }
    // Published once for all groups and before the error is returned, since some groups may have
    // been marked although another failed.
    coeur::etat_interface::publier_etat(coeur);
    if (premiere_erreur) return commun::erreur(std::move(*premiere_erreur));
    return {};
}

std::string nom_du_preneur(coeur::coeur::Coeur& coeur, std::string_view poste) {
    // Takes the lock itself, so it must not be called from code that holds it, such as a `changer`
    // callback. The directory is searched first, by target, then the presence list, by id; a
    // station found in neither gets a generic wording.
    std::lock_guard verrou(coeur.verrou);
    if (const auto& annuaire = coeur.etat.lien.annuaire)
        for (const auto& cabinet : annuaire->cabinets)
            for (const auto& p : cabinet.postes)
                if (p.cible == poste) return p.nom;
    if (const auto& presence = coeur.etat.lien.presence)
        for (const auto& p : presence->postes)
            if (p.id == poste) return p.libelle;
    return "un autre poste";
}

commun::Resultat<std::string> prendre_message(coeur::coeur::Coeur& coeur, std::string_view id) {
    std::optional<std::string> organisation;
    {
        std::lock_guard verrou(coeur.verrou);
        const auto* message = message_garde(coeur.etat, id);
        if (message == nullptr) return commun::erreur(std::string(MESSAGE_INCONNU));
        // Only a message with an action can be taken; the others are refused without a request.
        if (!message->action) return commun::erreur(std::string("Ce message n'a rien à prendre."));
        organisation = organisation_d_adresse(coeur.etat, *message);
    }
    const auto lien = client_standard::obtenir_lien_poste(coeur);
    if (!lien) return commun::erreur(std::string(client_standard::NON_RELIE));
    Valeur corps = Valeur::object();
    corps["id"] = std::string(id);
    if (organisation) corps["organisation"] = *organisation;
    auto reponse = poster_json(*lien, false, "/postes/messages/prendre", corps);
    if (!reponse) return commun::erreur(std::move(reponse).erreur().texte);

    // Read before the status is looked at, because the body matters on a refusal too: a 409 can
    // say who has already taken the item.
    const auto valeur = lire_corps(reponse->corps);
    const auto prise = valeur ? pm::lire_prise(*valeur) : std::nullopt;
    const std::string motif = membre_texte(valeur, "motif");
    bool par_moi = false;
    if (est_succes(reponse->statut)) {
        if (!prise) return commun::erreur(std::string(REPONSE_ILLISIBLE));
        par_moi = true;
    } else if (reponse->statut == 404) {
        return commun::erreur(
            std::string("Élément introuvable : message inconnu, plus adressé à ce poste, ou sans élément à traiter."));
    } else if (reponse->statut == 409 && motif == "confiee") {
        return commun::erreur(std::string("Déjà confié à un membre du cabinet."));
    } else if (reponse->statut == 409 && motif == "traitee") {
        return commun::erreur(std::string("Déjà traité."));
    } else if (reponse->statut == 409 && motif == "prise_ailleurs") {
        // Without details of who took it there is nothing to record, so the kept message stays as
        // it is.
        if (!prise) return commun::erreur(std::string("Déjà pris par un autre poste."));
    } else {
        return commun::erreur(client_standard::traduire_erreur_standard(reponse->statut, reponse->corps).texte);
    }
    // Two cases reach this point, taken by this station or already taken by another one, and
    // `prise` is set in both; the dereferences below rely on it.
    std::string phrase = std::string(VOUS_VOUS_EN_OCCUPEZ);
    if (!par_moi) {
        const bool nommee = prise->libelle && !texte::rogner(*prise->libelle).empty();
        // The phrase is composed before the kept message is changed, because nom_du_preneur takes
        // the lock that changer_message_garde holds during its callback. A missing or blank label
        // falls back on that lookup.
        phrase = "Déjà pris par " + (nommee ? *prise->libelle : nom_du_preneur(coeur, prise->poste)) + ".";
    }
    changer_message_garde(coeur, id, [&](MessagePoste& message) {
        // Checked again, since a poll may have replaced the message during the request.
        if (!message.action) return;
        message.action->prise = *prise;
        message.action->parMoi = par_moi;
    });
    // Taken elsewhere is an error for the user, but it comes after the update, so the kept message
    // already shows who has the item.
    if (!par_moi) return commun::erreur(std::move(phrase));
    return phrase;
}

commun::Resultat<void> reagir_message(coeur::coeur::Coeur& coeur, std::string_view id, std::string_view emoji, bool ajouter) {
    if (!pm::est_emoji_valide(emoji)) return commun::erreur(std::string("Réaction illisible : un seul émoji."));
    auto trouve = trouver_message(coeur, id);
    if (!trouve) return commun::erreur(std::move(trouve).erreur());
    if (trouve->message.supprime) return commun::erreur(std::string("Ce message a été supprimé."));
    const auto lien = client_standard::obtenir_lien_poste(coeur);
    if (!lien) return commun::erreur(std::string(client_standard::NON_RELIE));
    Valeur corps = Valeur::object();
    corps["action"] = ajouter ? "ajouter" : "retirer";
    corps["emoji"] = std::string(emoji);
    corps["id"] = std::string(id);
    auto fait = poster_action_message(*lien, "messages/reactions", std::move(corps), trouve->organisation);
    (void)occupant::terminer_session_occupant(coeur);
    if (!fait) return commun::erreur(std::move(fait).erreur().texte);
    // The kept copy changes only once the switchboard has accepted the reaction; a refusal leaves
    // it untouched.
    changer_message_garde(coeur, id,
                          [&](MessagePoste& message) { pm::basculer_ma_reaction(message.reactions, emoji, ajouter); });
    // Wakes the link task so that its next poll starts without waiting out the current delay.
    coeur.signal_lien_standard.reveiller();
    return {};
}

commun::Resultat<void> modifier_message(coeur::coeur::Coeur& coeur, std::string_view id, std::string_view brut) {
    auto trouve = trouver_message(coeur, id);
    if (!trouve) return commun::erreur(std::move(trouve).erreur());
    // The right to edit comes with the message, and its absence counts as a no. It can have lapsed
    // since the message was read, in which case the switchboard's 409 gives the reason.
    if (!trouve->message.peut || !trouve->message.peut->modifier)
        return commun::erreur(std::string("Ce message ne se modifie plus."));
    const std::string texte(texte::rogner(brut));
    if (texte.empty()) return commun::erreur(std::string(MESSAGE_VIDE));
    if (pm::nombre_caracteres(texte) > TEXTE_MAX) return commun::erreur(std::string(MESSAGE_TROP_LONG));
    const auto lien = client_standard::obtenir_lien_poste(coeur);
    if (!lien) return commun::erreur(std::string(client_standard::NON_RELIE));
    Valeur corps = Valeur::object();
    corps["id"] = std::string(id);
    corps["texte"] = texte;
    auto fait = poster_action_message(*lien, "messages/modifier", std::move(corps), trouve->organisation);
    (void)occupant::terminer_session_occupant(coeur);
    if (!fait) return commun::erreur(std::move(fait).erreur().texte);
    // The time of the edit comes from the core's clock, not from the switchboard's reply. If the
    // clock value cannot be converted, the time is left empty and the edit still shows.
    const auto instant = commun::temps::depuis_unix_millisecondes(coeur.horloge->horodatage_ms());
    const std::string le = instant ? coeur::appel::horodater_rfc3339(*instant) : std::string();
    changer_message_garde(coeur, id, [&](MessagePoste& message) {
        message.texte = texte;
        message.modifie = true;
        message.modifieLe = le;
    });
    coeur.signal_lien_standard.reveiller();
    return {};
}

commun::Resultat<void> supprimer_message(coeur::coeur::Coeur& coeur, std::string_view id) {
    auto trouve = trouver_message(coeur, id);
    if (!trouve) return commun::erreur(std::move(trouve).erreur());
    const auto& message = trouve->message;
    // A message already marked deleted is sent again: the switchboard may not have it yet.
    if (!message.supprime && (!message.peut || !message.peut->supprimer))
        return commun::erreur(std::string("Seul l'auteur peut supprimer ce message."));
    const auto lien = client_standard::obtenir_lien_poste(coeur);
    if (!lien) return commun::erreur(std::string(client_standard::NON_RELIE));
    Valeur corps = Valeur::object();
    corps["id"] = std::string(id);
    auto fait = poster_action_message(*lien, "messages/supprimer", std::move(corps), trouve->organisation);
    (void)occupant::terminer_session_occupant(coeur);
    if (!fait) return commun::erreur(std::move(fait).erreur().texte);
    // The message stays in the kept list and is marked there rather than removed.
    changer_message_garde(coeur, id, pm::marquer_message_supprime);
    coeur.signal_lien_standard.reveiller();
    return {};
}

// ---- SMS ----

commun::Resultat<std::string> sms_patient(coeur::coeur::Coeur& coeur, std::string_view id, std::string_view brut) {
    auto trouve = trouver_message(coeur, id);
    if (!trouve) return commun::erreur(std::move(trouve).erreur());
    const auto& appel = trouve->message.appel;
    // Writing to the patient is possible only from a message tied to a call that offers SMS. When
    // the offer exists but is closed, its own reason is shown if it has one.
    if (!appel || !appel->sms) return commun::erreur(std::string("Ce message ne permet pas d'écrire au patient."));
    if (!appel->sms->disponible) return commun::erreur(appel->sms->raison.value_or("SMS indisponible."));
    // The limit applies to the cleaned text, which is the one sent; a text that cleaning leaves
    // empty is refused like one of 321 characters.
    const std::string texte = pm::nettoyer_texte_sms(brut);
    const std::size_t longueur = pm::nombre_caracteres(texte);
    if (longueur == 0 || longueur > SMS_MAX) return commun::erreur(std::string("SMS : 1 à 320 caractères."));
    const auto lien = client_standard::obtenir_lien_poste(coeur);
    if (!lien) return commun::erreur(std::string(client_standard::NON_RELIE));

    Valeur corps = Valeur::object();
    corps["message"] = trouve->message.id;
    if (trouve->organisation) corps["organisation"] = *trouve->organisation;
    corps["texte"] = texte;
    // Sent once, without the retry loop of the messages: a repeat after an unclear failure could
    // reach the patient twice.
    auto reponse = poster_json(*lien, true, "/postes/messages/sms", corps);
    (void)occupant::terminer_session_occupant(coeur);
    if (!reponse) return commun::erreur(std::move(reponse).erreur().texte);

    const auto valeur = lire_corps(reponse->corps);
    const std::string motif = membre_texte(valeur, "motif");
    const std::string erreur(texte::rogner(membre_texte(valeur, "erreur")));
    // The switchboard's own words win over the built-in sentence, unless they are missing or
    // blank.
    auto erreur_ou = [&](std::string_view defaut) { return erreur.empty() ? std::string(defaut) : erreur; };
    switch (reponse->statut) {
        case 202:
            // An uncertain SMS is returned as a success carrying a warning, not as an error, and
            // the user is left to check. A 202 with another motif, or none, goes on to the plain
            // success below.
            if (motif == "incertain") return erreur_ou("Envoi incertain : vérifiez avant de le renvoyer.");
            break;
        case 400: return commun::erreur(std::string("SMS refusé : 1 à 320 caractères."));
        case 404: return commun::erreur(std::string("Ce message ne permet plus d'écrire au patient."));
        case 409:
        case 502: return commun::erreur(erreur_ou("Le SMS n'est pas parti."));
        case 429: return commun::erreur(std::string("Trop d'essais : réessayez dans une minute."));
        default: break;
    }
    // Reached by statuses without a sentence of their own: any other 2xx counts as sent, the rest
    // take the general translation.
    if (est_succes(reponse->statut)) return std::string("SMS envoyé.");
    return commun::erreur(client_standard::traduire_erreur_standard(reponse->statut, reponse->corps).texte);
}

}  // namespace quorlin::standard::messagerie_poste
