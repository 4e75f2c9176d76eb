// The fake end-to-end relay over HTTPS, as the messaging client reaches the real one.

#include "faux/relais_e2e.hpp"
#include "faux/serveur_https.hpp"

namespace quorlin::faux {

// Registers the relay as the server's default handler, so it gets only the requests that no
// scripted path takes. The relay is captured by reference and must live as long as the server can
// still serve.
void servir_relais_e2e(ServeurHttps& serveur, RelaisE2e& relais) {
    serveur.traiter_par_defaut([&relais](const RequeteRecue& requete) -> ReponseScriptee {
        using Json = RelaisE2e::Json;
        constexpr std::string_view BASE = "/comptes/v2/e2e";
        // A null body goes out as an empty one; dump() would otherwise send the text "null".
        const auto repondre = [](int statut, const Json& corps) {
            return ReponseScriptee{.statut = statut, .entetes = {{"content-type", "application/json"}},
                                   .corps = corps.is_null() ? std::string() : corps.dump(), .delai = {},
                                   .retenue = false, .morceaux = false, .couper = false};
        };
        const auto autorisation = requete.entete("authorization");
        const auto compte = autorisation && autorisation->starts_with("Bearer ")
                                ? relais.compte_du_jeton(autorisation->substr(7))
                                : std::nullopt;
        // The session is checked before the path: without a known token, even an unknown path gets
        // 401 rather than 404.
        if (!compte) return repondre(401, {{"erreur", "session"}});
        if (!requete.chemin.starts_with(BASE)) return repondre(404, {{"erreur", "chemin inconnu"}});
        Json corps;
        if (!requete.corps.empty()) {
            corps = Json::parse(requete.corps, nullptr, false);
            if (corps.is_discarded()) return repondre(400, {{"erreur", "json"}});
        }
        // The relay sees the path below BASE with its query put back: "/comptes/v2/e2e/x?n=1"
        // becomes "/x?n=1".
        std::string chemin = requete.chemin.substr(BASE.size());
        if (!requete.requete.empty()) chemin += "?" + requete.requete;
        const RelaisE2e::Requete q{*compte, requete.methode, chemin, corps};
        const auto coupure = relais.coupure(q);
        const ReponseScriptee coupee{.statut = 0, .entetes = {}, .corps = {}, .delai = {}, .retenue = false,
                                     .morceaux = false, .couper = true};
        // Cut here, the request never reaches traiter(); cut after it, the relay has handled the
        // request. The client sees the same lost connection in both cases.
        if (coupure == RelaisE2e::Coupure::Avant) return coupee;
        const auto reponse = relais.traiter(q);
        if (coupure == RelaisE2e::Coupure::Apres) return coupee;
        // Asked after traiter(), so the client gets an HTML page for a request the relay has
        // already handled.
        if (const auto statut = relais.reponse_passerelle(q))
            return ReponseScriptee{.statut = *statut, .entetes = {{"content-type", "text/html"}},
                                   .corps = "<html><body><h1>" + std::to_string(*statut) + "</h1></body></html>",
                                   .delai = {}, .retenue = false, .morceaux = false, .couper = false};
        return repondre(reponse.statut, reponse.corps);
    });
}

}  // namespace quorlin::faux
