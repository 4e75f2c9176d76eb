// A shared station's occupants as the relay serves them: "occupants" is the reply to the list
// (its "occupant" member is the session in force, written here), "codes" the personal code of
// each member ({membreId: "1234"}). A sign-in with the right code opens a session with a fresh
// token (made with OpenSSL), which the account's requests must carry from then on; a wrong code
// answers 403 "code_faux" with the attempts left ("essais", 3 at first); the sign-out ends it.

#include "bureau.hpp"

#include <openssl/rand.h>

#include <cstdio>

namespace quorlin::faux::standard {
namespace {

std::string jeton_neuf() {
    unsigned char octets[24];
    if (RAND_bytes(octets, sizeof octets) != 1) return "jeton-de-secours-0000000000";
    std::string texte;
    char hexa[3];
    for (const auto o : octets) {
        std::snprintf(hexa, sizeof hexa, "%02x", o);
        texte += hexa;
    }
    return texte;
}

ReponseScriptee lire_occupants(Bureau& bureau, const RequeteRecue&, const std::string&) {
    std::lock_guard garde(bureau.verrou);
    Json reponse = bureau.donnees.contains("occupants") ? bureau.donnees.at("occupants") : Json::object();
    reponse["occupant"] = bureau.donnees.contains("session_occupant") ? bureau.donnees.at("session_occupant") : Json(nullptr);
    return json(200, reponse);
}

ReponseScriptee identifier(Bureau& bureau, const RequeteRecue& requete, const std::string& utilisateur) {
    auto corps = Json::parse(requete.corps, nullptr, false);
    // The station writes {"code", "membreId"} compactly, in that order, with no occupant header.
    if (requete.entete("content-type") != "application/json" || corps.is_discarded() || !corps.is_object() ||
        corps.size() != 2 || corps.begin().key() != "code" || !corps.contains("membreId") || corps.dump() != requete.corps ||
        requete.entete("x-occupant-poste"))
        return json(400, Json{{"erreur", "demande illisible"}});
    const auto code = corps.at("code");
    const auto membre = corps.at("membreId");
    std::lock_guard garde(bureau.verrou);
    const auto& codes = bureau.donnees.contains("codes") ? bureau.donnees.at("codes") : Json::object();
    if (!membre.is_string() || !codes.contains(membre.get<std::string>()))
        return json(404, Json{{"erreur", "membre inconnu"}});
    if (codes.at(membre.get<std::string>()) != code) {
        int essais = bureau.donnees.value("essais", 3) - 1;
        bureau.donnees["essais"] = essais;
        return json(403, Json{{"erreur", "code faux"}, {"motif", "code_faux"}, {"essaisRestants", essais}});
    }
    std::string nom = membre.get<std::string>();
    if (bureau.donnees.contains("occupants"))
        for (const auto& m : bureau.donnees.at("occupants").value("membres", Json::array()))
            if (m.value("id", "") == membre) nom = m.value("nom", nom);
    const auto jeton = jeton_neuf();
    bureau.comptes.at(utilisateur).occupant = jeton;
    const Json occupant{{"id", membre}, {"nom", nom}, {"depuis", "2026-01-01T10:00:00Z"}, {"expireLe", nullptr}};
    bureau.donnees["session_occupant"] = occupant;
    return json(200, Json{{"jeton", jeton}, {"occupant", occupant}});
}

ReponseScriptee sortir(Bureau& bureau, const RequeteRecue&, const std::string& utilisateur) {
    std::lock_guard garde(bureau.verrou);
    bureau.comptes.at(utilisateur).occupant.reset();
    bureau.donnees.erase("session_occupant");
    return json(200, Json::object());
}

}  // namespace

void enregistrer_occupants(ServeurHttps& serveur, Bureau& bureau) {
    ajouter_point(serveur, bureau, "GET", "/postes/occupants", Acces::Poste, lire_occupants);
    ajouter_point(serveur, bureau, "POST", "/postes/occupant", Acces::Compte, identifier);
    ajouter_point(serveur, bureau, "DELETE", "/postes/occupant", Acces::Poste, sortir);
}

}  // namespace quorlin::faux::standard
