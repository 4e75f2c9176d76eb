// What the relay does for the station's switchboard calls: conference and parking, transfer
// notes, the ringing query, and the per-station data the page reads through the station's proxy.
//
//   conference  POST {appel?, cible} opens "conference" {appel?, cible}; DELETE removes it
//   parquer     POST {appel?, place?} puts the call on that place (the first free one without
//               "place") in the presence feed's "places": {etablissement "ag-1", place, libelle,
//               depuis null, appelant: the "appel" given, else "appel-courant", parPoste: the
//               station, rappel false}
//   parcage     GET: {"places": the feed's places}
//   note        POST {cible, idClient, note} (compact, in that order) is kept in "notes"
//   sonnerie    POST {"transfert":"courant"}: {"noteTransfert": "note_sonnerie"} when the test
//               set one, else 404 ("sonneries" counts the queries); with "sonnerie_retenue" the
//               answer waits (8 s at most) for the test to set the note, as the switchboard
//               matches the ringing call with the transfer that placed it
//   the proxy's read paths answer {"chemin", "requete", "corps"}: what they received.

#include "bureau.hpp"

namespace quorlin::faux::standard {
namespace {

// A compact JSON object whose members come in the order given; none otherwise.
std::optional<Json> objet_ordonne(const RequeteRecue& requete, std::initializer_list<std::string_view> ordre) {
    if (requete.entete("content-type") != "application/json") return std::nullopt;
    auto corps = Json::parse(requete.corps, nullptr, false);
    if (corps.is_discarded() || !corps.is_object() || corps.dump() != requete.corps) return std::nullopt;
    auto attendu = ordre.begin();
    for (const auto& [cle, valeur] : corps.items()) {
        while (attendu != ordre.end() && *attendu != cle) ++attendu;
        if (attendu == ordre.end()) return std::nullopt;
    }
    return corps;
}

ReponseScriptee ouvrir_conference(Bureau& bureau, const RequeteRecue& requete, const std::string&) {
    const auto corps = objet_ordonne(requete, {"appel", "cible"});
    if (!corps || !corps->contains("cible")) return illisible();
    std::lock_guard garde(bureau.verrou);
    bureau.donnees["conference"] = *corps;
    return json(200, Json::object());
}

ReponseScriptee fermer_conference(Bureau& bureau, const RequeteRecue&, const std::string&) {
    std::lock_guard garde(bureau.verrou);
    if (!bureau.donnees.contains("conference")) return json(404, Json{{"erreur", "aucune conférence"}});
    bureau.donnees.erase("conference");
    return json(200, Json::object());
}

ReponseScriptee parquer(Bureau& bureau, const RequeteRecue& requete, const std::string& utilisateur) {
    const auto corps = objet_ordonne(requete, {"appel", "place"});
    if (!corps) return illisible();
    {
        std::lock_guard garde(bureau.verrou);
        auto& presence = bureau.donnees["presence"];
        if (!presence.is_object()) presence = Json::object();
        auto& places = presence["places"];
        if (!places.is_array()) places = Json::array();
        int place = corps->value("place", 0);
        for (int essai = 1; place == 0 && essai <= 9; ++essai) {
            bool prise = false;
            for (const auto& p : places) prise = prise || p.value("place", 0) == essai;
            if (!prise) place = essai;
        }
        for (const auto& p : places)
            if (p.value("place", 0) == place) return json(409, Json{{"erreur", "place prise"}, {"motif", "place_prise"}});
        places.push_back(Json{{"etablissement", "ag-1"},
                              {"place", place},
                              {"libelle", "Place " + std::to_string(place)},
                              {"depuis", nullptr},
                              {"appelant", corps->value("appel", "appel-courant")},
                              {"parPoste", utilisateur},
                              {"rappel", false}});
    }
    bureau.changer();
    return json(200, Json::object());
}

ReponseScriptee lire_parcage(Bureau& bureau, const RequeteRecue&, const std::string&) {
    std::lock_guard garde(bureau.verrou);
    const auto& presence = bureau.donnees.contains("presence") ? bureau.donnees.at("presence") : Json::object();
    return json(200, Json{{"places", presence.value("places", Json::array())}});
}

ReponseScriptee recevoir_note(Bureau& bureau, const RequeteRecue& requete, const std::string&) {
    const auto corps = objet_ordonne(requete, {"cible", "idClient", "note"});
    if (!corps || corps->size() != 3) return illisible();
    std::lock_guard garde(bureau.verrou);
    bureau.donnees["notes"].push_back(*corps);
    return json(200, Json::object());
}

ReponseScriptee sonnerie(Bureau& bureau, const RequeteRecue& requete, const std::string&) {
    if (requete.corps != R"({"transfert":"courant"})") return illisible();
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    for (;;) {
        const auto generation = bureau.generation();
        {
            std::lock_guard garde(bureau.verrou);
            const bool retenue = bureau.donnees.value("sonnerie_retenue", false);
            if (bureau.donnees.contains("note_sonnerie") || !retenue ||
                std::chrono::steady_clock::now() >= fin) {
                bureau.donnees["sonneries"] = bureau.donnees.value("sonneries", 0) + 1;
                if (!bureau.donnees.contains("note_sonnerie")) return json(404, Json{{"erreur", "aucune note"}});
                return json(200, Json{{"noteTransfert", bureau.donnees.at("note_sonnerie")}});
            }
        }
        (void)bureau.attendre_changement(
            generation, std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now()));
    }
}

ReponseScriptee echo(Bureau&, const RequeteRecue& requete, const std::string&) {
    auto corps = Json::parse(requete.corps, nullptr, false);
    return json(200, Json{{"chemin", requete.chemin},
                          {"requete", requete.requete},
                          {"corps", corps.is_discarded() ? Json(nullptr) : corps}});
}

}  // namespace

void enregistrer_appels_standard(ServeurHttps& serveur, Bureau& bureau) {
    ajouter_point(serveur, bureau, "POST", "/postes/appel/conference", Acces::Poste, ouvrir_conference);
    ajouter_point(serveur, bureau, "DELETE", "/postes/appel/conference", Acces::Poste, fermer_conference);
    ajouter_point(serveur, bureau, "POST", "/postes/appel/parquer", Acces::Poste, parquer);
    ajouter_point(serveur, bureau, "GET", "/postes/parcage", Acces::Poste, lire_parcage);
    ajouter_point(serveur, bureau, "POST", "/postes/transferts/note", Acces::Poste, recevoir_note);
    ajouter_point(serveur, bureau, "POST", "/postes/sonnerie", Acces::Poste, sonnerie);
    for (const char* chemin : {"/postes/fiche", "/postes/client", "/postes/repondre", "/postes/historique",
                               "/postes/notes", "/postes/transcription"})
        ajouter_point(serveur, bureau, "GET", chemin, Acces::Poste, echo);
    for (const char* chemin : {"/postes/repondre", "/postes/notes", "/postes/historique/vus"})
        ajouter_point(serveur, bureau, "POST", chemin, Acces::Poste, echo);
}

}  // namespace quorlin::faux::standard
