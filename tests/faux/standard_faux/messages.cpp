// The station's message feed as the relay serves it: the messages of each organisation
// ("messages": {organisation: [message, …]}, the station's own under ""), each with its
// "curseur", answered after the cursor the station names, at most "limite" of them, held open up
// to "attendre" seconds while nothing new is there. And the comfort settings the station pushes
// ("confort": the last body received).

#include "bureau.hpp"

#include <algorithm>

namespace quorlin::faux::standard {
namespace {

// The messages after `apres`, in the order of their cursors.
Json nouveaux(Bureau& bureau, const std::string& organisation, const std::optional<std::string>& apres, long limite) {
    Json trouves = Json::array();
    if (!bureau.donnees.contains("messages")) return trouves;
    const auto& parOrganisation = bureau.donnees.at("messages");
    if (!parOrganisation.contains(organisation)) return trouves;
    std::vector<Json> liste;
    for (const auto& m : parOrganisation.at(organisation)) {
        const std::string curseur = m.value("curseur", "");
        if (!apres || curseur > *apres) liste.push_back(m);
    }
    std::stable_sort(liste.begin(), liste.end(),
                     [](const Json& a, const Json& b) { return a.value("curseur", "") < b.value("curseur", ""); });
    for (const auto& m : liste) {
        if (static_cast<long>(trouves.size()) == limite) break;
        trouves.push_back(m);
    }
    return trouves;
}

ReponseScriptee relever_messages(Bureau& bureau, const RequeteRecue& requete, const std::string&) {
    const auto attendre = nombre_positif(requete.parametre("attendre"));
    const auto limite = nombre_positif(requete.parametre("limite"));
    // The relay holds a poll 25 s at most and sends 200 messages at most.
    if (!attendre || *attendre > 25 || !limite || *limite > 200) return json(400, Json{{"erreur", "demande illisible"}});
    const auto apres = requete.parametre("apres");
    const std::string organisation = requete.parametre("organisation").value_or("");
    auto repondre = [&](const Json& messages) {
        Json reponse = Json::object();
        reponse["curseur"] = messages.empty() ? (apres ? Json(*apres) : Json(nullptr)) : messages.back().at("curseur");
        reponse["messages"] = messages;
        reponse["nonLus"] = messages.size();
        reponse["organisation"] = organisation.empty() ? Json("org-poste") : Json(organisation);
        return json(200, reponse);
    };
    return tenir(
        bureau, *attendre,
        [&]() -> std::optional<ReponseScriptee> {
            const auto messages = nouveaux(bureau, organisation, apres, *limite);
            if (messages.empty()) return std::nullopt;
            return repondre(messages);
        },
        [&] { return repondre(nouveaux(bureau, organisation, apres, *limite)); });
}

ReponseScriptee recevoir_confort(Bureau& bureau, const RequeteRecue& requete, const std::string&) {
    const auto corps = corps_compose(requete);
    if (!corps) return json(400, Json{{"erreur", "réglage illisible"}});
    std::lock_guard garde(bureau.verrou);
    bureau.donnees["confort"] = *corps;
    return json(200, Json::object());
}

}  // namespace

void enregistrer_messages(ServeurHttps& serveur, Bureau& bureau) {
    ajouter_point(serveur, bureau, "GET", "/postes/messages", Acces::Poste, relever_messages);
    ajouter_point(serveur, bureau, "PUT", "/postes/confort", Acces::Compte, recevoir_confort);
}

}  // namespace quorlin::faux::standard
