// The office's presence feed as the relay serves it ("presence": the feed of the station's own
// office; "presences": {organisation: feed} for the other organisations), and the station's
// status push, which the relay checks (a JSON object of text members, written compactly with its
// members in ascending order) and shows back in the feed's "moi": the short form {"etat"} sets the
// state alone, the status form {"jusqua"?, "note"?, "statut"} the state with its note and end.

#include "bureau.hpp"

#include <algorithm>
#include <vector>

namespace quorlin::faux::standard {
namespace {

ReponseScriptee lire_presence(Bureau& bureau, const RequeteRecue& requete, const std::string&) {
    std::lock_guard garde(bureau.verrou);
    if (const auto organisation = requete.parametre("organisation")) {
        const auto& autres = bureau.donnees.contains("presences") ? bureau.donnees.at("presences") : Json::object();
        if (!autres.contains(*organisation)) return json(404, Json{{"erreur", "organisation inconnue"}});
        return json(200, autres.at(*organisation));
    }
    return json(200, bureau.donnees.contains("presence") ? bureau.donnees.at("presence") : Json::object());
}

// The members of a push, in the order written; none when the body is not a compact object of
// text members in ascending order.
std::optional<Json> lire_push(const RequeteRecue& requete) {
    if (requete.entete("content-type") != "application/json") return std::nullopt;
    auto corps = Json::parse(requete.corps, nullptr, false);
    if (corps.is_discarded() || !corps.is_object() || corps.dump() != requete.corps) return std::nullopt;
    std::vector<std::string> cles;
    for (const auto& [cle, valeur] : corps.items()) {
        if (!valeur.is_string()) return std::nullopt;
        cles.push_back(cle);
    }
    if (!std::is_sorted(cles.begin(), cles.end())) return std::nullopt;
    return corps;
}

ReponseScriptee recevoir_presence(Bureau& bureau, const RequeteRecue& requete, const std::string&) {
    const auto corps = lire_push(requete);
    if (!corps) return json(400, Json{{"erreur", "présence illisible"}});
    const bool court = corps->contains("etat");
    if (court ? corps->size() != 1 : !corps->contains("statut")) return json(400, Json{{"erreur", "présence illisible"}});
    for (const auto& [cle, valeur] : corps->items())
        if (cle != "etat" && cle != "statut" && cle != "note" && cle != "jusqua")
            return json(400, Json{{"erreur", "présence illisible"}});
    {
        std::lock_guard garde(bureau.verrou);
        bureau.donnees["presence_recue"] = *corps;
        auto& feed = bureau.donnees["presence"];
        if (!feed.is_object()) feed = Json::object();
        if (!feed.contains("moi") || !feed["moi"].is_object()) feed["moi"] = Json{{"id", "poste"}};
        auto& moi = feed["moi"];
        const auto etat = court ? corps->at("etat") : corps->at("statut");
        moi["etat"] = etat;
        moi["statut"] = etat;
        moi["note"] = corps->contains("note") ? corps->at("note") : Json(nullptr);
        moi["jusqua"] = corps->contains("jusqua") ? corps->at("jusqua") : Json(nullptr);
    }
    bureau.changer();
    return json(200, Json::object());
}

}  // namespace

void enregistrer_presence(ServeurHttps& serveur, Bureau& bureau) {
    ajouter_point(serveur, bureau, "GET", "/postes/presence", Acces::Poste, lire_presence);
    ajouter_point(serveur, bureau, "PUT", "/postes/presence", Acces::Poste, recevoir_presence);
}

}  // namespace quorlin::faux::standard
