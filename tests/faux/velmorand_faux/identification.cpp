// The caller-identification API (bearer key) and the station API's cards and contacts.

#include "cabinet.hpp"

namespace quorlin::faux::velmorand {
namespace {

// Answers four GET routes under one prefix and two station routes with replies kept in the
// cabinet. The four check the bearer key themselves, then branch on their suffix, while the card
// and contact handlers send what is stored. Handlers read the cabinet under the office's lock, and
// scriptee turns a stored reply into an HTTP one.
constexpr std::string_view API = "/api/caller-id";

// The reply a test set, {statut, corps}, as an HTTP reply; a text body goes out as it is.
ReponseScriptee scriptee(const Json& reponse) {
    const auto& corps = reponse.at("corps");
    ReponseScriptee r;
    // Without "statut" the reply is a 200, but "corps" has to be there.
    r.statut = reponse.value("statut", 200);
    r.entetes = {{"content-type", "application/json"}};
    // dump() would put a text in quotes, so sending it raw lets a test give a body that isn't
    // valid JSON under a JSON header.
    r.corps = corps.is_string() ? corps.get<std::string>() : corps.dump();
    return r;
}

}  // namespace

void enregistrer_identification(ServeurHttps& serveur, standard::Bureau& bureau, Cabinet& cabinet) {
    for (const std::string suite : {"", "/recherche", "/fil", "/membres"}) {
        // The handler outlives this turn of the loop, so it copies suite; the cabinet is held by
        // reference and must outlive the handler.
        standard::ajouter_point(
            serveur, bureau, "GET", std::string(API) + suite, standard::Acces::Libre,
            [&cabinet, suite](standard::Bureau& b, const RequeteRecue& r, const std::string&) {
                std::lock_guard garde(b.verrou);
                // While no key is set, every request gets 401, whatever it carries.
                if (!cabinet.cle_api || r.entete("authorization") != "Bearer " + *cabinet.cle_api)
                    return standard::json(401, Json{{"error", "clé refusée"}});
                if (r.entete("accept") != "application/json") return standard::json(406, Json{{"error", "json seulement"}});
                if (suite.empty()) {
                    const auto numero = r.parametre("numero").value_or("");
                    const auto trouve = cabinet.identifications.find(numero);
                    // Wrapped without "statut", so known and unknown numbers both answer 200.
                    return scriptee(Json{{"corps", trouve != cabinet.identifications.end() ? trouve->second
                                                                                            : Json{{"trouve", false}}}});
                }
                const auto reponse = cabinet.api.find(suite);
                if (reponse == cabinet.api.end()) return standard::json(200, Json::array());
                return scriptee(reponse->second);
            });
    }
    ajouter_point_poste(serveur, bureau, cabinet, "GET", "/fiche", [&bureau](Cabinet& c, const RequeteRecue&, const std::string&) {
        std::lock_guard garde(bureau.verrou);
        return scriptee(c.fiche);
    });
    ajouter_point_poste(serveur, bureau, cabinet, "GET", "/contact",
                        [&bureau](Cabinet& c, const RequeteRecue&, const std::string&) {
                            std::lock_guard garde(bureau.verrou);
                            return scriptee(c.contact);
                        });
}

}  // namespace quorlin::faux::velmorand
