// The relay's video calls ("visio": {"entrants": [...], "appels": {id: call}}): the calls offered
// to the station, held open up to "attendre" seconds while none is offered; the gestures, which
// move a call to its next state and take it off the offer; a call's state, held while it is in the
// state named by "etat"; a call placed to a colleague (ringing, with a room link on this server);
// the channels and the room for a client. And the room page itself, served at "/v/<32 characters>"
// without credentials, which asks for the camera and the microphone and reports what it got to
// "/v/rapport" (read back with the "requetes" command).

#include "bureau.hpp"

#include <string_view>

namespace quorlin::faux::standard {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view PREFIXE_APPELS = "/postes/visio/appels/";

// Main lock held.
Json& visio(Bureau& bureau) {
    // Reading a missing key with operator[] adds it as null, so the first use ends up here with a
    // null that becomes an empty object. Once this has run, both keys exist and callers can index
    // them without a check. The reference points into bureau.donnees itself, so it is to be used
    // only while the lock is held.
    auto& v = bureau.donnees["visio"];
    if (!v.is_object()) v = Json::object();
    if (!v.contains("entrants")) v["entrants"] = Json::array();
    if (!v.contains("appels")) v["appels"] = Json::object();
    return v;
}

ReponseScriptee entrants(Bureau& bureau, const RequeteRecue& requete, const std::string&) {
    // A wait of 25 seconds is accepted and 26 is refused with 400.
    const auto attendre = nombre_positif(requete.parametre("attendre"));
    if (!attendre || *attendre > 25) return json(400, Json{{"erreur", "demande illisible"}});
    // The first lambda returns none to keep waiting and a response to answer at once; the second
    // builds the answer for when the time runs out, normally an empty list with status 200.
    // Neither takes the lock although visio() needs it, so both count on tenir() to call them with
    // it held.
    return tenir(
        bureau, *attendre,
        [&]() -> std::optional<ReponseScriptee> {
            const auto& liste = visio(bureau)["entrants"];
            if (liste.empty()) return std::nullopt;
            return json(200, Json{{"appels", liste}});
        },
        [&] { return json(200, Json{{"appels", visio(bureau)["entrants"]}}); });
}

// Maps a gesture from the URL to the state it leaves the call in. Any other word, the empty one
// included, gives an empty string, which appel_existant() turns into a 404.
std::string etat_apres(std::string_view geste) {
    if (geste == "accepter") return "accepte";
    if (geste == "refuser") return "refuse";
    if (geste == "occupe") return "occupe";
    if (geste == "annuler") return "annule";
    if (geste == "raccrocher") return "termine";
    return {};
}

// Builds a link back to the host the client itself used. The seed is padded with zeros, then cut,
// so that the key is 32 characters long whatever the seed: "membre" (6 characters) gets 26 zeros,
// and after the prefix "salle" only the first 27 characters of a call id are kept.
std::string lien_salle(const RequeteRecue& requete, const std::string& graine) {
    std::string cle = graine;
    while (cle.size() < 32) cle += "0";
    return "https://" + requete.entete("host").value_or("127.0.0.1") + "/v/" + cle.substr(0, 32);
}

// This station as a party of its calls.
Json participant(const std::string& utilisateur) { return Json{{"nom", "Poste " + utilisateur}, {"poste", utilisateur}}; }

// GET …/appels/<id> and POST …/appels/<id>/<geste>.
ReponseScriptee appel_existant(Bureau& bureau, const RequeteRecue& requete, const std::string& utilisateur) {
    // The routes that lead here are registered with this prefix, so substr() starts within the
    // path. For "/postes/visio/appels/sortant-1/annuler" the rest is "sortant-1/annuler", the id
    // "sortant-1" and the gesture "annuler". Without a slash, find() gives npos and the whole rest
    // is the id.
    const std::string reste = requete.chemin.substr(PREFIXE_APPELS.size());
    const auto barre = reste.find('/');
    const std::string id = reste.substr(0, barre);
    if (requete.methode == "GET") {
        if (barre != std::string::npos) return json(404, Json{{"erreur", "chemin inconnu"}});
        const auto attendre = nombre_positif(requete.parametre("attendre"));
        if (!attendre || *attendre > 25) return json(400, Json{{"erreur", "demande illisible"}});
        // Optional: without it the call's state is returned at once, whatever the wait asked for.
        const auto etat = requete.parametre("etat");
        return tenir(
            bureau, *attendre,
            [&]() -> std::optional<ReponseScriptee> {
                const auto& appels = visio(bureau)["appels"];
                // This test has to come before the reads below, because indexing a const Json with
                // an absent key is not allowed. A call that is only offered has no entry under
                // "appels" until its first gesture, so it is answered 404 here.
                if (!appels.contains(id)) return json(404, Json{{"erreur", "appel inconnu"}});
                // The client names the state it already knows: with etat=sonne the request is held
                // while the call rings, and answered on the first check that finds another state.
                if (etat && appels[id].value("etat", "") == *etat) return std::nullopt;
                return json(200, appels[id]);
            },
            [&] { return json(200, visio(bureau)["appels"][id]); });
    }
    // All that follows the first slash is the gesture, so "annuler/x" is an unknown one and gets
    // 404, as does a POST with no gesture.
    const std::string geste = barre == std::string::npos ? std::string() : reste.substr(barre + 1);
    const std::string etat = etat_apres(geste);
    if (etat.empty()) return json(404, Json{{"erreur", "chemin inconnu"}});
    // The match is exact: a missing content type, one with a charset added, or a body of "{ }" is
    // refused.
    if (requete.entete("content-type") != "application/json" || requete.corps != "{}")
        return json(400, Json{{"erreur", "demande illisible"}});
    Json appel;
    {
        std::lock_guard garde(bureau.verrou);
        auto& v = visio(bureau);
        auto& offerts = v["entrants"];
        // The offers are split into the one for this call and the others, but the shared list is
        // left alone until the gesture is accepted; the 404 and 409 returns below therefore change
        // no offer. If several offers carry the same id, the last one is used and all of them are
        // left out of the rest.
        Json reste_offert = Json::array();
        Json offert;
        for (const auto& e : offerts)
            if (e.value("appel", "") == id)
                offert = e;
            else
                reste_offert.push_back(e);
        // visio() has already created both keys, so this inserts nothing and the reference to the
        // offers stays valid.
        auto& appels = v["appels"];
        // The first gesture on an offered call creates its entry from the offer; later gestures
        // find the entry and no longer need the offer. The state "sonne" set here is replaced a
        // few lines down, before the lock is released.
        if (!appels.contains(id)) {
            if (offert.is_null()) return json(404, Json{{"erreur", "appel inconnu"}});
            appels[id] = Json{{"appel", id},
                              {"etat", "sonne"},
                              {"role", "appele"},
                              {"de", offert.value("de", Json())},
                              {"vers", participant(utilisateur)},
                              {"lien", lien_salle(requete, "salle" + id)},
                              {"expire", offert.value("expire", Json())}};
        }
        // Only "termine" is final: after "raccrocher", any further gesture gets 409 with the call
        // as it stands. A call in "refuse" or "annule" still accepts gestures.
        if (appels[id].value("etat", "") == "termine") return json(409, appels[id]);
        appels[id]["etat"] = etat;
        // Hanging up leaves the list of offers as it was; the four other gestures take the call
        // off it.
        if (geste != "raccrocher") offerts = std::move(reste_offert);
        // Copied under the lock, so the answer can be built after its release without reading
        // shared data.
        appel = appels[id];
    }
    // Called once the guard's scope has ended, with the new state already stored.
    bureau.changer();
    return json(200, appel);
}

// Places a call from this station. The target only has to be a string: it is not looked up, and
// serves as both the name and the station of the called party.
ReponseScriptee appeler(Bureau& bureau, const RequeteRecue& requete, const std::string& utilisateur) {
    const auto lu = corps_compose(requete);
    if (!lu || !lu->contains("cible") || !lu->at("cible").is_string()) return json(400, Json{{"erreur", "demande illisible"}});
    Json corps = *lu;
    Json appel;
    {
        std::lock_guard garde(bureau.verrou);
        auto& appels = visio(bureau)["appels"];
        // The number counts every entry, answered offers included: with one such entry and no call
        // placed yet, the first id is "sortant-2". Counting and storing happen under one lock, so
        // two simultaneous requests cannot take the same number.
        const std::string id = "sortant-" + std::to_string(appels.size() + 1);
        const std::string cible = corps["cible"].get<std::string>();
        appel = Json{{"appel", id},
                     {"etat", "sonne"},
                     {"role", "appelant"},
                     {"de", participant(utilisateur)},
                     {"vers", {{"nom", cible}, {"poste", cible}}},
                     {"lien", lien_salle(requete, "salle" + id)},
                     {"expire", nullptr}};
        appels[id] = appel;
    }
    bureau.changer();
    return json(200, appel);
}

// The answer is fixed: the number must be present, but its value changes nothing.
ReponseScriptee canaux(Bureau&, const RequeteRecue& requete, const std::string&) {
    if (!requete.parametre("numero")) return json(400, Json{{"erreur", "numéro manquant"}});
    return json(200, Json{{"fiche", true}, {"sms", true}, {"email", false}, {"raison", "Aucune adresse de courriel connue."}});
}

// Both links come from fixed seeds, so each request made through the same host gets the same pair.
// Nothing is stored, and the number is only checked for presence.
ReponseScriptee salle_client(Bureau&, const RequeteRecue& requete, const std::string&) {
    const auto corps = corps_compose(requete);
    if (!corps || !corps->contains("numero")) return json(400, Json{{"erreur", "demande illisible"}});
    return json(200, Json{{"lienMembre", lien_salle(requete, "membre")},
                          {"lienInvite", lien_salle(requete, "invite")},
                          {"issue", "simule"},
                          {"message", "Lien de visio simulé."}});
}

// The room: asks for the camera and the microphone, then tries to leave for another origin and
// to open a window, and says how each went.
constexpr std::string_view PAGE_SALLE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Salle</title></head><body><p>Salle</p><script>
const rapport = (texte) => fetch("/v/rapport", {method: "POST", body: texte});
(async () => {
  try {
    const flux = await navigator.mediaDevices.getUserMedia({video: true, audio: true});
    await rapport("media " + location.hash + " video=" + flux.getVideoTracks().length + " audio=" + flux.getAudioTracks().length);
  } catch (e) {
    await rapport("refus " + location.hash + " " + e.name);
  }
  const fenetre = window.open("https://exemple.invalid/", "_blank");
  await rapport("fenetre " + (fenetre ? "ouverte" : "refusee"));
  location.href = "http://exemple.invalid/ailleurs";
  setTimeout(() => rapport("reste " + location.origin), 1500);
})();
</script></body></html>
)";

// Serves the same page whatever key follows "/v/"; the key is not compared with any call.
ReponseScriptee salle(Bureau&, const RequeteRecue&, const std::string&) {
    return {.statut = 200, .entetes = {{"content-type", "text/html; charset=utf-8"}}, .corps = std::string(PAGE_SALLE),
            .delai = {}, .retenue = false, .morceaux = false, .couper = false};
}

// The body is not read here. The page awaits each of its first reports before its next step, so
// this reply is what lets it go on.
ReponseScriptee rapport(Bureau& bureau, const RequeteRecue&, const std::string&) {
    bureau.changer();
    return json(200, Json::object());
}

}  // namespace

// The call routes require the station's access. The two under "/v/" are open, since a browser
// follows the link without the station's credentials.
void enregistrer_visio(ServeurHttps& serveur, Bureau& bureau) {
    ajouter_point(serveur, bureau, "GET", "/postes/visio/entrants", Acces::Poste, entrants);
    ajouter_point(serveur, bureau, "POST", "/postes/visio/appels", Acces::Poste, appeler);
    // One handler serves both methods and tells them apart itself: GET reads or waits, POST
    // applies a gesture.
    ajouter_point(serveur, bureau, "GET", std::string(PREFIXE_APPELS) + "*", Acces::Poste, appel_existant);
    ajouter_point(serveur, bureau, "POST", std::string(PREFIXE_APPELS) + "*", Acces::Poste, appel_existant);
    ajouter_point(serveur, bureau, "GET", "/postes/visio/client", Acces::Poste, canaux);
    ajouter_point(serveur, bureau, "POST", "/postes/visio/client", Acces::Poste, salle_client);
    ajouter_point(serveur, bureau, "POST", "/v/rapport", Acces::Libre, rapport);
    ajouter_point(serveur, bureau, "GET", "/v/*", Acces::Libre, salle);
}

}  // namespace quorlin::faux::standard
