// The recording uploads: an opening per call (the upload already begun is found again with what
// it holds), chunks written at the offset the fake holds, the finish checked against the
// fingerprint. The test may have the connection dropped once the fake holds a given number of
// bytes (the chunk's first bytes kept, as a real server keeps what it received).

#include "cabinet.hpp"

namespace quorlin::faux::velmorand {
namespace {

// The upload id in "/enregistrements/{id}" or "/enregistrements/{id}/terminer".
std::string identifiant(const RequeteRecue& r) {
    const std::string debut = std::string(BASE) + "/enregistrements/";
    std::string reste = r.chemin.substr(debut.size());
    if (const auto barre = reste.find('/'); barre != std::string::npos) reste.resize(barre);
    return reste;
}

// The answer to an opening, every member given: "statut" only once the whole recording is held
// (any other value would mean nothing to the station), the chunk size and the deletion wish null
// when the office sets none.
Json ouverture(const Cabinet& c, const std::string& id, const Televersement& t, bool deja) {
    Json reponse{{"id", id}, {"recu", t.octets.size()}};
    if (t.termine) reponse["statut"] = "TERMINE";
    reponse["morceauMax"] = c.morceau_max ? Json(*c.morceau_max) : Json(nullptr);
    reponse["supprimerLocal"] = t.termine && c.terminer.contains("supprimerLocal") ? c.terminer.at("supprimerLocal")
                                                                                  : Json(nullptr);
    reponse["deja"] = deja;
    return reponse;
}

ReponseScriptee ouvrir(standard::Bureau& bureau, Cabinet& c, const RequeteRecue& r) {
    const auto corps = Json::parse(r.corps, nullptr, false);
    if (corps.is_discarded() || !corps.is_object() || !corps.contains("idAppel") || !corps.contains("empreinte") ||
        !corps.contains("taille") || !corps.at("taille").is_number_unsigned())
        return standard::json(400, Json{{"error", "ouverture illisible"}});
    std::lock_guard garde(bureau.verrou);
    for (const auto& [id, t] : c.televersements) {
        if (t.idAppel != corps.at("idAppel").get<std::string>()) continue;
        return standard::json(200, ouverture(c, id, t, true));
    }
    const std::string id = "t-" + std::to_string(c.televersements.size() + 1);
    c.televersements[id] = Televersement{corps.at("idAppel").get<std::string>(), corps.at("empreinte").get<std::string>(),
                                         corps.at("taille").get<std::uint64_t>(), {}, false};
    return standard::json(200, ouverture(c, id, c.televersements[id], false));
}

ReponseScriptee morceau(standard::Bureau& bureau, Cabinet& c, const RequeteRecue& r) {
    std::lock_guard garde(bureau.verrou);
    const auto trouve = c.televersements.find(identifiant(r));
    if (trouve == c.televersements.end()) return standard::json(404, Json{{"error", "téléversement inconnu"}});
    auto& t = trouve->second;
    const ReponseScriptee coupee{.statut = 200, .entetes = {}, .corps = {}, .delai = {}, .retenue = false,
                                 .morceaux = false, .couper = true};
    if (c.coupures > 0) {
        --c.coupures;
        return coupee;
    }
    const auto debut = r.parametre("debut");
    if (r.entete("content-type") != "application/octet-stream" || !debut)
        return standard::json(400, Json{{"error", "morceau illisible"}});
    if (std::stoull(*debut) != t.octets.size())
        return standard::json(409, Json{{"error", "décalage"}, {"recu", t.octets.size()}});
    if (t.octets.size() + r.corps.size() > t.taille) return standard::json(413, Json{{"error", "trop de données"}});
    if (c.couper_a && t.octets.size() + r.corps.size() >= *c.couper_a) {
        t.octets += r.corps.substr(0, static_cast<std::size_t>(*c.couper_a - t.octets.size()));
        c.couper_a.reset();
        c.coupures = 1;  // the client's retry of the same chunk on a new connection
        return coupee;
    }
    t.octets += r.corps;
    return standard::json(200, Json{{"recu", t.octets.size()}});
}

ReponseScriptee terminer(standard::Bureau& bureau, Cabinet& c, const RequeteRecue& r) {
    std::lock_guard garde(bureau.verrou);
    const auto trouve = c.televersements.find(identifiant(r));
    if (trouve == c.televersements.end()) return standard::json(404, Json{{"error", "téléversement inconnu"}});
    auto& t = trouve->second;
    if (t.octets.size() != t.taille || sha256_hex(t.octets) != t.empreinte) {
        t.octets.clear();  // the whole recording is asked for again
        return standard::json(422, Json{{"error", "empreinte différente"}});
    }
    t.termine = true;
    return standard::json(200, c.terminer);
}

}  // namespace

void enregistrer_enregistrements(ServeurHttps& serveur, standard::Bureau& bureau, Cabinet& cabinet) {
    ajouter_point_poste(serveur, bureau, cabinet, "POST", "/enregistrements",
                        [&bureau](Cabinet& c, const RequeteRecue& r, const std::string&) { return ouvrir(bureau, c, r); });
    ajouter_prefixe_poste(serveur, bureau, cabinet, "PUT", "/enregistrements/",
                          [&bureau](Cabinet& c, const RequeteRecue& r, const std::string&) { return morceau(bureau, c, r); });
    ajouter_prefixe_poste(serveur, bureau, cabinet, "POST", "/enregistrements/",
                          [&bureau](Cabinet& c, const RequeteRecue& r, const std::string&) {
                              if (!r.chemin.ends_with("/terminer")) return standard::json(404, Json{{"error", "chemin inconnu"}});
                              return terminer(bureau, c, r);
                          });
}

}  // namespace quorlin::faux::velmorand
