/*
 * Checks the signature of station requests before handing them to their endpoints, and lets test
 * commands set up or read back the office's state. An endpoint is registered for an exact path or
 * for a prefix; both ways wrap it in the same check, which passes on the identifier of the station
 * that signed. Commands and the check use the same Cabinet under the office's lock, so a key set
 * by a command counts from the next request on. The lock is released before an endpoint runs.
 */
#include "cabinet.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <variant>
#include <vector>

namespace quorlin::faux::velmorand {
namespace {

// Applies in both directions and includes the limit: a time 300 seconds off passes, 301 is
// refused.
constexpr std::int64_t ECART_MAX_S = 300;

// Two digits per byte, high half first, so the byte 10 gives "0a". Signatures are compared as
// text, which makes the lower case part of the format.
std::string hex(const unsigned char* octets, unsigned int taille) {
    static constexpr char CHIFFRES[] = "0123456789abcdef";
    std::string sortie;
    for (unsigned int i = 0; i < taille; ++i) {
        sortie += CHIFFRES[octets[i] >> 4];
        sortie += CHIFFRES[octets[i] & 0x0F];
    }
    return sortie;
}

// Changes ASCII letters only, whatever the locale.
std::string majuscules(std::string texte) {
    for (auto& c : texte)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return texte;
}

// The key is "error" here, whereas the switchboard's endpoints use "erreur".
ReponseScriptee refus(const char* texte) { return standard::json(401, Json{{"error", texte}}); }

// The station that signed the request, or the refusal.
std::variant<std::string, ReponseScriptee> verifier(Cabinet& cabinet, const RequeteRecue& r) {
    // Reads the station keys, so the caller must hold the office's lock. The checks run from the
    // cheapest to the signature, and the first that fails decides the text of the 401.
    const auto poste = r.entete("x-poste-id");
    const auto horodatage = r.entete("x-telephonie-horodatage");
    const auto signature = r.entete("x-telephonie-signature");
    if (!poste || !horodatage || !signature) return refus("en-têtes de signature manquants");
    const auto cle = cabinet.postes.find(*poste);
    if (cle == cabinet.postes.end()) return refus("poste inconnu");
    char* fin = nullptr;
    const long long t = std::strtoll(horodatage->c_str(), &fin, 10);
    const auto maintenant =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // strtoll() stops at the first character that is not part of the number, so anything left at
    // fin, as in "1700000000x", refuses the request. An empty header leaves nothing at fin and is
    // tested separately.
    if (horodatage->empty() || *fin != '\0' || std::llabs(maintenant - t) > ECART_MAX_S) return refus("horodatage périmé");
    // The method of the request line is the one signed: a lower-case one is refused.
    if (r.methode != majuscules(r.methode)) return refus("méthode non canonique");
    // The "?" is signed only when there is a query.
    const std::string chemin = r.requete.empty() ? r.chemin : r.chemin + "?" + r.requete;
    // The signed text is time, method, path and body hash joined by dots, such as
    // "1700000000.GET./chemin." followed by 64 hexadecimal digits. The time goes in exactly as
    // received, not as the parsed number, and an empty body is still hashed.
    const std::string texte = *horodatage + "." + r.methode + "." + chemin + "." + sha256_hex(r.corps);
    if (*signature != "sha256=" + hmac_sha256_hex(cle->second, texte)) return refus("signature invalide");
    return *poste;
}

// An endpoint for paths with a variable part; `prefixe` includes BASE, and `servir` already
// contains the signature check.
struct Prefixe {
    std::string methode;
    std::string prefixe;
    std::function<ReponseScriptee(const RequeteRecue&)> servir;
};
// One list for the whole process, never destroyed, so handlers can use it until the very end. No
// lock guards it: prefixes are to be registered before requests are served.
std::vector<Prefixe>& prefixes() {
    static auto* liste = new std::vector<Prefixe>;
    return *liste;
}

// The returned handler keeps references to the office and the cabinet, so both must outlive the
// server that holds it.
std::function<ReponseScriptee(const RequeteRecue&)> servir_poste(standard::Bureau& bureau, Cabinet& cabinet,
                                                                 PointPoste point) {
    return [&bureau, &cabinet, point = std::move(point)](const RequeteRecue& requete) -> ReponseScriptee {
        std::string poste;
        {
            std::lock_guard garde(bureau.verrou);
            auto verifie = verifier(cabinet, requete);
            if (auto* r = std::get_if<ReponseScriptee>(&verifie)) {
                // Counts every refusal by verifier(), a missing header or an old time as well as a
                // wrong signature.
                ++cabinet.refus_signature;
                return *r;
            }
            poste = std::get<std::string>(verifie);
        }
        // The lock is no longer held here: an endpoint must take it itself before touching the
        // cabinet.
        return point(cabinet, requete, poste);
    };
}

}  // namespace

// OpenSSL sets the length to 32 bytes, which gives 64 digits.
std::string sha256_hex(std::string_view octets) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int taille = 0;
    EVP_Digest(octets.data(), octets.size(), md, &taille, EVP_sha256(), nullptr);
    return hex(md, taille);
}

std::string hmac_sha256_hex(std::string_view cle, std::string_view texte) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int taille = 0;
    HMAC(EVP_sha256(), cle.data(), static_cast<int>(cle.size()), reinterpret_cast<const unsigned char*>(texte.data()),
         texte.size(), md, &taille);
    return hex(md, taille);
}

// Runs one command under the lock from start to end. A required field that is absent makes at()
// throw, and the guard then releases the lock.
std::optional<Json> commander(standard::Bureau& bureau, Cabinet& cabinet, const Json& c) {
    const std::string nom = c.value("commande", "");
    std::lock_guard garde(bureau.verrou);
    if (nom == "poste") {
        // Giving a known identifier again replaces its key.
        cabinet.postes[c.at("identifiant").get<std::string>()] = c.at("cle").get<std::string>();
    } else if (nom == "appairage") {
        cabinet.appairages[c.at("code").get<std::string>()] = Json{{"statut", c.value("statut", 200)}, {"corps", c.at("corps")}};
    } else if (nom == "etat") {
        // The whole state is replaced, not merged: default fields the command leaves out are gone.
        cabinet.etat = c.at("corps");
    } else if (nom == "reponse_evenement") {
        cabinet.reponses[c.at("type").get<std::string>()] = c.at("corps");
    } else if (nom == "couper_televersement") {
        // Without "a", or with a value that is not an unsigned integer, the cut is switched off.
        if (c.contains("a") && c.at("a").is_number_unsigned()) cabinet.couper_a = c.at("a").get<std::uint64_t>();
        else cabinet.couper_a.reset();
    } else if (nom == "retarder") {
        cabinet.retard = std::chrono::milliseconds(c.at("ms").get<int>());
    } else if (nom == "televersement") {
        // The two settings are independent: one that is left out keeps its value.
        if (c.contains("morceauMax")) cabinet.morceau_max = c.at("morceauMax").get<std::uint64_t>();
        if (c.contains("terminer")) cabinet.terminer = c.at("terminer");
    } else if (nom == "cle_api") {
        // Leaving out the key, or giving null, removes it.
        if (c.contains("cle") && c.at("cle").is_string()) cabinet.cle_api = c.at("cle").get<std::string>();
        else cabinet.cle_api.reset();
    } else if (nom == "identification") {
        cabinet.identifications[c.at("numero").get<std::string>()] = c.at("corps");
    } else if (nom == "api") {
        cabinet.api[c.at("chemin").get<std::string>()] = Json{{"statut", c.value("statut", 200)}, {"corps", c.at("corps")}};
    } else if (nom == "fiche" || nom == "contact") {
        (nom == "fiche" ? cabinet.fiche : cabinet.contact) = Json{{"statut", c.value("statut", 200)}, {"corps", c.at("corps")}};
    } else if (nom == "cabinet") {
        Json televersements = Json::object();
        // The bytes themselves are not returned. The count and the hash of what was received stand
        // beside the announced size and fingerprint for comparison: "taille" 1000 with "recu" 400
        // is an upload still short of 600 bytes.
        for (const auto& [id, t] : cabinet.televersements)
            televersements[id] = Json{{"idAppel", t.idAppel}, {"taille", t.taille},       {"recu", t.octets.size()},
                                      {"empreinte", t.empreinte}, {"sha256", sha256_hex(t.octets)}, {"termine", t.termine}};
        return Json{{"evenements", cabinet.evenements}, {"doublons", cabinet.doublons},
                    {"notes", cabinet.notes},           {"televersements", televersements},
                    {"refus_signature", cabinet.refus_signature}};
    } else {
        // Tells the caller that the name belongs to another set of commands; nothing has been
        // changed.
        return std::nullopt;
    }
    return Json{{"ok", true}};
}

void ajouter_point_poste(ServeurHttps& serveur, standard::Bureau& bureau, Cabinet& cabinet, std::string methode,
                         std::string chemin, PointPoste point) {
    // Behind the incidents and the journal of the office, without its Basic credentials.
    standard::ajouter_point(serveur, bureau, std::move(methode), std::string(BASE) + chemin, standard::Acces::Libre,
                            [servir = servir_poste(bureau, cabinet, std::move(point))](
                                standard::Bureau&, const RequeteRecue& r, const std::string&) { return servir(r); });
}

void ajouter_prefixe_poste(ServeurHttps& serveur, standard::Bureau& bureau, Cabinet& cabinet, std::string methode,
                           std::string prefixe, PointPoste point) {
    prefixes().push_back({std::move(methode), std::string(BASE) + prefixe, servir_poste(bureau, cabinet, std::move(point))});
    // This handler searches the whole list rather than the prefix just added, so a single one can
    // serve them all.
    standard::ajouter_point(serveur, bureau, "", "", standard::Acces::Libre,
                            [](standard::Bureau&, const RequeteRecue& r, const std::string&) {
                                // The first match in order of registration wins: "/a" registered
                                // before "/a/b" would also take "/a/b/1", so the longer prefix
                                // must come first.
                                for (const auto& p : prefixes())
                                    if (p.methode == r.methode && r.chemin.starts_with(p.prefixe)) return p.servir(r);
                                // Reached before any signature check, so an unknown path gets 404
                                // and is not counted as a refusal.
                                return standard::json(404, Json{{"error", "chemin inconnu"}});
                            });
}

}  // namespace quorlin::faux::velmorand
