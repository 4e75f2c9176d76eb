// The pairing, the station's state, the events and the notes.

#include "cabinet.hpp"

#include <algorithm>
#include <utility>

namespace quorlin::faux::velmorand {
namespace {

// Takes JSON posted by a station, checks its shape, then updates or reads the cabinet under the
// office's lock. Pairing comes first: it swaps a code for its prepared reply and records the
// station's key from it. Events and notes are then stored for later inspection, and an event's
// answer is chosen by its type. The body helper gives nothing for another content type or
// unparsable text, but lets through any valid JSON, so callers test for an object themselves.
std::optional<Json> corps_json(const RequeteRecue& r) {
    if (r.entete("content-type") != "application/json") return std::nullopt;
    auto valeur = Json::parse(r.corps, nullptr, false);
    if (valeur.is_discarded()) return std::nullopt;
    return valeur;
}

}  // namespace

void enregistrer_appairage(ServeurHttps& serveur, standard::Bureau& bureau, Cabinet& cabinet) {
    // Open access, since a station has no key before it is paired; for the same reason a request
    // that already carries a signature header is refused with 400.
    standard::ajouter_point(
        serveur, bureau, "POST", std::string(BASE) + "/appairage", standard::Acces::Libre,
        [&cabinet](standard::Bureau& b, const RequeteRecue& r, const std::string&) {
            const auto corps = corps_json(r);
            if (!corps || !corps->is_object() || !corps->contains("code") || !corps->at("code").is_string() ||
                r.entete("x-telephonie-signature"))
                return standard::json(400, Json{{"error", "demande illisible"}});
            std::lock_guard garde(b.verrou);
            const auto trouve = cabinet.appairages.find(corps->at("code").get<std::string>());
            if (trouve == cabinet.appairages.end()) return standard::json(404, Json{{"error", "code inconnu"}});
            // A copy, because the erase below destroys the stored reply while its body and status
            // are still needed.
            const Json reponse = trouve->second;
            cabinet.appairages.erase(trouve);  // a code serves once
            const Json& c = reponse.at("corps");
            // A reply lacking either string, such as a scripted refusal, pairs nothing but is
            // still sent as it stands. The test looks at the body alone, not at the status.
            if (c.is_object() && c.contains("identifiant") && c.contains("cle") && c.at("identifiant").is_string() &&
                c.at("cle").is_string())
                cabinet.postes[c.at("identifiant").get<std::string>()] = c.at("cle").get<std::string>();
            return standard::json(reponse.at("statut").get<int>(), c);
        });
    ajouter_point_poste(serveur, bureau, cabinet, "GET", "/etat", [&bureau](Cabinet& c, const RequeteRecue&, const std::string&) {
        std::lock_guard garde(bureau.verrou);
        return standard::json(200, c.etat);
    });
    ajouter_point_poste(serveur, bureau, cabinet, "POST", "/notes",
                        [&bureau](Cabinet& c, const RequeteRecue& r, const std::string&) {
                            // Parsed before the lock is taken, so a bad body is refused without
                            // touching the shared state.
                            const auto corps = corps_json(r);
                            if (!corps || !corps->is_object()) return standard::json(400, Json{{"error", "note illisible"}});
                            std::lock_guard garde(bureau.verrou);
                            c.notes.push_back(*corps);
                            // The service's answer to a note carries nothing the station reads.
                            return standard::json(200, Json::object());
                        });
}

void enregistrer_evenements(ServeurHttps& serveur, standard::Bureau& bureau, Cabinet& cabinet) {
    ajouter_point_poste(serveur, bureau, cabinet, "POST", "/evenements",
                        [&bureau](Cabinet& c, const RequeteRecue& r, const std::string&) {
                            const auto corps = corps_json(r);
                            if (!corps || !corps->is_object() || !corps->contains("idEvenement"))
                                return standard::json(400, Json{{"error", "événement illisible"}});
                            std::lock_guard garde(bureau.verrou);
                            // Ids are compared as JSON values, so the number 7 and the text "7"
                            // are two different events.
                            const bool connu = std::any_of(c.evenements.begin(), c.evenements.end(), [&](const Json& e) {
                                return e.at("idEvenement") == corps->at("idEvenement");
                            });
                            // A repeat is counted, not stored, and still gets the full answer
                            // below: the same id sent three times leaves one event and adds two to
                            // doublons.
                            if (connu) ++c.doublons;
                            else c.evenements.push_back(*corps);
                            const auto type = corps->value("type", "");
                            // A type with no prepared reply, or an event with no type and none set
                            // for the empty one, gets the neutral OK with its other members false
                            // or null.
                            const auto reponse = c.reponses.find(type);
                            auto reponse_http = standard::json(
                                200, reponse != c.reponses.end() ? reponse->second
                                                                 : Json{{"resultat", "OK"},
                                                                        {"ouvrirFiche", false},
                                                                        {"fiche", nullptr},
                                                                        {"contact", nullptr},
                                                                        {"enregistrement", nullptr}});
                            // Reading the delay also resets it, so it serves one answer: with 500
                            // ms set, this reply carries 500 and the next one 0. A duplicate uses
                            // it up too, and the event is already recorded by then.
                            reponse_http.delai = std::exchange(c.retard, std::chrono::milliseconds(0));
                            return reponse_http;
                        });
}

}  // namespace quorlin::faux::velmorand
