// The pairing service (a code gives the station's whole configuration, and the account it names
// can speak to the relay from then on), the station's lines, and the directory with its entity
// tag.

#include "bureau.hpp"

namespace quorlin::faux::standard {
namespace {

// Looks the code up in bureau.appairages and replays the answer stored there, status and body. A
// 2xx answer whose body isn't a string also uses the code up and, when it names an account, writes
// that account into bureau.comptes, where lire_lignes and basculer_ligne later find it.
ReponseScriptee appairer(Bureau& bureau, const RequeteRecue& requete, const std::string&) {
    const auto corps = corps_compose(requete);
    if (!corps || !corps->contains("code") || !corps->at("code").is_string())
        return json(400, Json{{"erreur", "demande illisible"}});
    if (requete.entete("authorization")) return json(400, Json{{"erreur", "appairage sans identifiants"}});
    std::lock_guard garde(bureau.verrou);
    const auto trouve = bureau.appairages.find(corps->at("code").get<std::string>());
    if (trouve == bureau.appairages.end()) return json(404, Json{{"erreur", "code inconnu ou expiré"}});
    // This has to stay a copy: configuration refers into it and is still read after erase(trouve)
    // has destroyed the stored entry.
    const Json reponse = trouve->second;
    const int statut = reponse.at("statut").get<int>();
    const Json& configuration = reponse.at("corps");
    // A stored 200 with an object body works once, and a second try gets 404; a stored 403, or a
    // string body, stays in place and is answered again each time.
    if (!configuration.is_string() && statut >= 200 && statut < 300) {
        // A code serves once; the account it names is the station's from now on.
        if (configuration.is_object() && configuration.contains("identifiant") && configuration.contains("motDePasse") &&
            configuration.at("identifiant").is_string() && configuration.at("motDePasse").is_string()) {
            // Pairing again with a known identifiant reuses its entry: the password is replaced,
            // but the lines are kept when the configuration has no "lignes".
            auto& compte = bureau.comptes[configuration.at("identifiant").get<std::string>()];
            compte.motDePasse = configuration.at("motDePasse").get<std::string>();
            if (configuration.contains("lignes")) compte.lignes = configuration.at("lignes");
        }
        bureau.appairages.erase(trouve);
    }
    // A string body goes out raw as text/html, without the quotes that JSON would put around it.
    if (configuration.is_string())
        return {.statut = statut, .entetes = {{"content-type", "text/html"}}, .corps = configuration.get<std::string>(),
                .delai = {}, .retenue = false, .morceaux = false, .couper = false};
    return json(statut, configuration);
}

ReponseScriptee lire_lignes(Bureau& bureau, const RequeteRecue&, const std::string& utilisateur) {
    std::lock_guard garde(bureau.verrou);
    return json(200, Json{{"lignes", bureau.comptes.at(utilisateur).lignes}});
}

ReponseScriptee basculer_ligne(Bureau& bureau, const RequeteRecue& requete, const std::string& utilisateur) {
    const auto corps = corps_compose(requete);
    if (!corps || !corps->contains("etablissement") || !corps->at("etablissement").is_string() ||
        !corps->contains("active") || !corps->at("active").is_boolean())
        return json(400, Json{{"erreur", "demande illisible"}});
    {
        // The inner block releases the lock before lire_lignes, which takes bureau.verrou itself,
        // is called below. It also bounds the life of ligne, which points into the account's
        // lines.
        std::lock_guard garde(bureau.verrou);
        auto& lignes = bureau.comptes.at(utilisateur).lignes;
        Json* ligne = nullptr;
        // The loop doesn't stop at a match, so if two lines share an etablissement, the last one
        // is switched.
        for (auto& l : lignes)
            if (l.value("etablissement", "") == corps->at("etablissement").get<std::string>()) ligne = &l;
        if (ligne == nullptr) return json(404, Json{{"erreur", "ligne inconnue"}});
        (*ligne)["active"] = corps->at("active");
    }
    bureau.changer();
    // The reply is read afresh under a new lock, so it can also show a change made by another
    // request in between.
    return lire_lignes(bureau, requete, utilisateur);
}

// The directory as the office holds it ("annuaire"), under the entity tag "etag_annuaire".
ReponseScriptee lire_annuaire(Bureau& bureau, const RequeteRecue& requete, const std::string&) {
    std::lock_guard garde(bureau.verrou);
    if (!bureau.donnees.contains("annuaire")) return json(404, Json{{"erreur", "annuaire absent"}});
    Champs entetes;
    if (bureau.donnees.contains("etag_annuaire")) {
        const std::string etag = bureau.donnees.at("etag_annuaire").get<std::string>();
        // The header must equal the whole tag; a list of tags or "*" gets the full directory with
        // 200. Without "etag_annuaire" the header isn't looked at.
        if (requete.entete("if-none-match") == etag)
            return {.statut = 304, .entetes = {{"etag", etag}}, .corps = {}, .delai = {}, .retenue = false,
                    .morceaux = false, .couper = false};
        entetes.emplace_back("etag", etag);
    }
    return json(200, bureau.donnees.at("annuaire"), std::move(entetes));
}

}  // namespace

// appairer refuses a request with an authorization header, so its access can't be one that demands
// credentials.
void enregistrer_appairage(ServeurHttps& serveur, Bureau& bureau) {
    ajouter_point(serveur, bureau, "POST", "/postes/appairage", Acces::Libre, appairer);
    ajouter_point(serveur, bureau, "GET", "/postes/lignes", Acces::Compte, lire_lignes);
    ajouter_point(serveur, bureau, "POST", "/postes/lignes", Acces::Compte, basculer_ligne);
}

void enregistrer_annuaire(ServeurHttps& serveur, Bureau& bureau) {
    ajouter_point(serveur, bureau, "GET", "/postes/annuaire", Acces::Poste, lire_annuaire);
}

}  // namespace quorlin::faux::standard
