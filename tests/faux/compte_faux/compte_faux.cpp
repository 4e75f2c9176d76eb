// The fake account service of the maker: a program of its own, started by the tests, serving
// HTTPS on 127.0.0.1 (a port the system picks, a certificate made at start). It keeps its state
// as the real service would: accounts by phone number, SMS codes, sessions and their bearer
// tokens, device public keys and their challenges, one data export a day; and it checks what it
// receives with its own code (OpenSSL directly): bearer tokens, Basic credentials of the
// switchboard's version-2 paths, and device-key signatures against the registered public key.
//
// Its first line on stdout is {"port": N, "ac": "<PEM file to trust>"}. Then it reads control
// commands on stdin, one JSON object a line, and answers each with one JSON line:
//   compte    {telephone, compte}          an account and its phone number
//   code      {telephone}                  the last SMS code sent to that number: {code}
//   poste     {utilisateur, motDePasse}    the switchboard account the /postes/v2/ paths accept
//   piece     {id, mime?, donnees}         an attachment served at /v2/piece/{id}
//   requetes                               every request received so far
//
// Endpoints (JSON bodies):
//   POST /comptes/v2/sms            {telephone}          sends a code; 404 for an unknown number
//   POST /comptes/v2/verifier       {telephone, code}    {jeton, compte}; 401 {code: "CODE_INVALIDE"}
//   GET  /comptes/v2/moi            bearer               {compte, telephone}; 401 {erreur: "session"}
//   POST /comptes/v2/appareil/cle   bearer {clePublique} registers the device key: {cleId}
//   POST /comptes/v2/appareil/defi  {compte}             {defi}
//   POST /comptes/v2/appareil/connexion {compte, defi, signature}  {jeton, compte} when the
//                                   signature verifies; 401 {erreur: "signature"} otherwise
//   POST /comptes/v2/compte/export  bearer               {lien}; 429 the second time
//   GET  /comptes/v2/compte/export/telecharger?jeton=…   bearer; the archive
//   GET  /v2/piece/{id}             bearer, or Basic     the attachment (Basic: as the station's
//                                                        relay serves the station's attachments)
//   GET  /postes/v2/{…}             Basic                {chemin, utilisateur}

#include "faux/ecdsa_openssl.hpp"
#include "faux/serveur_https.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace quorlin::faux;
using Json = nlohmann::ordered_json;

std::string aleatoire_b64url(std::size_t octets) {
    std::vector<unsigned char> brut(octets);
    RAND_bytes(brut.data(), static_cast<int>(brut.size()));
    std::string b64(4 * ((octets + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), brut.data(), static_cast<int>(octets));
    b64.resize(static_cast<std::size_t>(n));
    for (auto& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    return b64;
}

std::optional<std::vector<unsigned char>> decoder_b64(const std::string& texte) {
    if (texte.empty() || texte.size() % 4 != 0) return std::nullopt;
    std::vector<unsigned char> sortie(texte.size() / 4 * 3);
    const int n = EVP_DecodeBlock(sortie.data(), reinterpret_cast<const unsigned char*>(texte.data()),
                                  static_cast<int>(texte.size()));
    if (n < 0) return std::nullopt;
    std::size_t taille = static_cast<std::size_t>(n);
    if (texte.ends_with("==")) taille -= 2;
    else if (texte.ends_with("=")) taille -= 1;
    sortie.resize(taille);
    return sortie;
}

std::string hex_sha256(const std::vector<unsigned char>& donnees) {
    unsigned char empreinte[32];
    unsigned int n = 0;
    EVP_Digest(donnees.data(), donnees.size(), empreinte, &n, EVP_sha256(), nullptr);
    static const char* chiffres = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < 16; ++i) {
        hex += chiffres[empreinte[i] >> 4];
        hex += chiffres[empreinte[i] & 15];
    }
    return hex;
}

ReponseScriptee json(int statut, const Json& corps) {
    return {.statut = statut, .entetes = {{"Content-Type", "application/json"}}, .corps = corps.dump(),
            .delai = {}, .retenue = false, .morceaux = false, .couper = false};
}

struct Service {
    std::mutex verrou;
    std::map<std::string, std::string> comptes;         // telephone → compte
    std::map<std::string, std::string> codes;           // telephone → dernier code
    std::map<std::string, std::string> sessions;        // jeton → compte
    std::map<std::string, std::vector<unsigned char>> cles;  // compte → SPKI
    std::map<std::string, std::string> defis;           // compte → défi en cours
    std::map<std::string, std::string> exports;         // jeton d'export → compte
    std::map<std::string, bool> export_fait;            // compte → déjà exporté aujourd'hui
    std::map<std::string, std::pair<std::string, std::string>> pieces;  // id → (mime, octets)
    std::optional<std::pair<std::string, std::string>> poste;

    std::optional<std::string> session(const RequeteRecue& r) {
        const auto valeur = r.entete("authorization");
        if (!valeur || !valeur->starts_with("Bearer ")) return std::nullopt;
        const auto it = sessions.find(valeur->substr(7));
        if (it == sessions.end()) return std::nullopt;
        return it->second;
    }

    std::string ouvrir_session(const std::string& compte) {
        const auto jeton = aleatoire_b64url(32);
        sessions[jeton] = compte;
        return jeton;
    }

    // Basic credentials decoded here, compared with the switchboard account.
    bool basic_valide(const RequeteRecue& r) {
        const auto valeur = r.entete("authorization");
        if (!poste || !valeur || !valeur->starts_with("Basic ")) return false;
        const auto decode = decoder_b64(valeur->substr(6));
        if (!decode) return false;
        return std::string(decode->begin(), decode->end()) == poste->first + ":" + poste->second;
    }
};

Json corps_de(const RequeteRecue& r) {
    auto j = Json::parse(r.corps, nullptr, false);
    return j.is_object() ? j : Json::object();
}

std::string texte(const Json& j, const char* cle) {
    const auto it = j.find(cle);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

int main() {
    ServeurHttps serveur;
    Service s;
    const auto refus_session = [] { return json(401, {{"erreur", "session"}}); };

    serveur.traiter("POST", "/comptes/v2/sms", [&](const RequeteRecue& r) {
        std::lock_guard g(s.verrou);
        const auto tel = texte(corps_de(r), "telephone");
        if (!s.comptes.count(tel)) return json(404, {{"erreur", "numero inconnu"}});
        unsigned char n[4];
        RAND_bytes(n, 4);
        s.codes[tel] = std::to_string(100000 + (n[0] | n[1] << 8 | n[2] << 16) % 900000);
        return json(200, {{"envoye", true}});
    });
    serveur.traiter("POST", "/comptes/v2/verifier", [&](const RequeteRecue& r) {
        std::lock_guard g(s.verrou);
        const auto corps = corps_de(r);
        const auto tel = texte(corps, "telephone");
        const auto it = s.codes.find(tel);
        if (it == s.codes.end() || it->second != texte(corps, "code")) return json(401, {{"code", "CODE_INVALIDE"}});
        s.codes.erase(it);
        const auto compte = s.comptes.at(tel);
        return json(200, {{"jeton", s.ouvrir_session(compte)}, {"compte", compte}});
    });
    serveur.traiter("GET", "/comptes/v2/moi", [&](const RequeteRecue& r) {
        std::lock_guard g(s.verrou);
        const auto compte = s.session(r);
        if (!compte) return refus_session();
        return json(200, {{"compte", *compte}});
    });
    serveur.traiter("POST", "/comptes/v2/appareil/cle", [&](const RequeteRecue& r) {
        std::lock_guard g(s.verrou);
        const auto compte = s.session(r);
        if (!compte) return refus_session();
        const auto spki = decoder_b64(texte(corps_de(r), "clePublique"));
        if (!spki || spki->size() != 91) return json(400, {{"erreur", "cle"}});
        s.cles[*compte] = *spki;
        return json(200, {{"cleId", hex_sha256(*spki)}});
    });
    serveur.traiter("POST", "/comptes/v2/appareil/defi", [&](const RequeteRecue& r) {
        std::lock_guard g(s.verrou);
        const auto compte = texte(corps_de(r), "compte");
        if (!s.cles.count(compte)) return json(404, {{"erreur", "aucune cle"}});
        return json(200, {{"defi", s.defis[compte] = aleatoire_b64url(24)}});
    });
    serveur.traiter("POST", "/comptes/v2/appareil/connexion", [&](const RequeteRecue& r) {
        std::lock_guard g(s.verrou);
        const auto corps = corps_de(r);
        const auto compte = texte(corps, "compte");
        const auto defi = s.defis.find(compte);
        const auto signature = decoder_b64(texte(corps, "signature"));
        if (defi == s.defis.end() || defi->second != texte(corps, "defi") || !signature ||
            !verifier_ecdsa_sha256(s.cles.at(compte), "repondeur-appareil.v1." + defi->second, *signature))
            return json(401, {{"erreur", "signature"}});
        s.defis.erase(defi);
        return json(200, {{"jeton", s.ouvrir_session(compte)}, {"compte", compte}});
    });
    serveur.traiter("POST", "/comptes/v2/compte/export", [&](const RequeteRecue& r) {
        std::lock_guard g(s.verrou);
        const auto compte = s.session(r);
        if (!compte) return refus_session();
        if (s.export_fait[*compte]) return json(429, {{"erreur", "un export par jour"}});
        s.export_fait[*compte] = true;
        const auto jeton = aleatoire_b64url(16);
        s.exports[jeton] = *compte;
        return json(200, {{"lien", "/comptes/v2/compte/export/telecharger?jeton=" + jeton}});
    });
    serveur.traiter("GET", "/comptes/v2/compte/export/telecharger", [&](const RequeteRecue& r) {
        std::lock_guard g(s.verrou);
        const auto compte = s.session(r);
        if (!compte) return refus_session();
        const auto jeton = r.parametre("jeton");
        const auto it = jeton ? s.exports.find(*jeton) : s.exports.end();
        if (it == s.exports.end() || it->second != *compte) return json(410, {{"erreur", "lien expire"}});
        return json(200, {{"compte", *compte}, {"donnees", {{"messages", Json::array()}}}});
    });
    serveur.traiter_par_defaut([&](const RequeteRecue& r) {
        std::lock_guard g(s.verrou);
        if (r.methode == "GET" && r.chemin.starts_with("/v2/piece/")) {
            if (!s.session(r) && !s.basic_valide(r)) return refus_session();
            const auto it = s.pieces.find(r.chemin.substr(10));
            if (it == s.pieces.end()) return json(404, {{"erreur", "piece"}});
            return ReponseScriptee{.statut = 200, .entetes = {{"Content-Type", it->second.first}},
                                   .corps = it->second.second, .delai = {}, .retenue = false,
                                   .morceaux = false, .couper = false};
        }
        if (r.chemin.starts_with("/postes/v2/")) {
            if (!s.basic_valide(r)) return json(401, {{"erreur", "identifiants"}});
            return json(200, {{"chemin", r.chemin}, {"utilisateur", s.poste->first}});
        }
        return json(404, {{"erreur", "chemin inconnu"}});
    });

    std::cout << Json{{"port", serveur.port()}, {"ac", serveur.fichier_ac()}}.dump() << std::endl;
    std::string ligne;
    while (std::getline(std::cin, ligne)) {
        Json reponse = Json::object();
        try {
            const auto c = Json::parse(ligne);
            const auto commande = c.at("commande").get<std::string>();
            std::lock_guard g(s.verrou);
            if (commande == "compte") {
                s.comptes[c.at("telephone").get<std::string>()] = c.at("compte").get<std::string>();
            } else if (commande == "code") {
                reponse["code"] = s.codes.at(c.at("telephone").get<std::string>());
            } else if (commande == "poste") {
                s.poste = {c.at("utilisateur").get<std::string>(), c.at("motDePasse").get<std::string>()};
            } else if (commande == "piece") {
                s.pieces[c.at("id").get<std::string>()] = {c.value("mime", std::string()), c.at("donnees").get<std::string>()};
            } else if (commande == "requetes") {
                reponse = Json::array();
                for (const auto& r : serveur.requetes()) {
                    Json entetes = Json::object();
                    for (const auto& [nom, valeur] : r.entetes) entetes[nom] = valeur;
                    reponse.push_back({{"methode", r.methode}, {"chemin", r.chemin}, {"requete", r.requete},
                                       {"entetes", entetes}, {"corps", r.corps}});
                }
            } else {
                reponse = Json{{"erreur", "commande inconnue"}};
            }
        } catch (const std::exception& e) {
            reponse = Json{{"erreur", e.what()}};
        }
        std::cout << reponse.dump() << std::endl;
    }
    std::error_code ignoree;
    std::filesystem::remove_all(std::filesystem::path(serveur.fichier_ac()).parent_path(), ignoree);
    std::fflush(stdout);
    _exit(0);
}
