// The switchboard's messaging beyond the feed: texts, voice messages and files sent by the
// station (a repeated "idClient" is the same message), signed download links and the downloads
// they open (HMAC-SHA256 over the part and its expiry, checked with OpenSSL), marking read,
// taking charge, reactions, edits, deletions and SMS to the caller of a message.
//
// Messages live in the office's data "messages" ({organisation: [message, …]}); every change
// gives the message a new cursor and wakes the held polls, so the feed carries it back. The bytes
// of voice messages and files stay here, by part id. Other data read:
//   "pieces_fermees": true        a file send answers 404 "pièces jointes indisponibles"
//   "sms_reponse": {statut, corps}  the answer to the next SMS (else 200 {})
//   "lien_expire_s": N            the lifetime of a signed link (else 600 s)
// and written: "sms" (every SMS received), "envois" (how many sends each idClient made).

#include "bureau.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <charconv>
#include <ctime>

namespace quorlin::faux::standard {
namespace {

// One stored part: ouvrir_lien sends `contenu` back unchanged, with `mime` as its content type.
struct Octets {
    std::string mime;
    std::string contenu;
};

// What the JSON data cannot hold: the parts' bytes, the link key, the counter of cursors, and
// the message each "idClient" created (the switchboard's own record: a message carries no such
// member).
struct Depot {
    std::map<std::string, Octets> parts;  // by part id (voice parts: the message id)
    std::map<std::string, std::string> envois;  // idClient -> message id
    // Drawn at random when the depot is built, so a link signed by one run of the program is
    // refused by the next.
    unsigned char cle[32]{};
    // Shared by cursors and message ids, and only ever raised, so neither repeats within a run.
    std::uint64_t compteur = 0;
    Depot() { RAND_bytes(cle, sizeof cle); }
};
// One depot for the process, built on first use and never deleted, so a handler still running at
// exit cannot find it destroyed. `parts`, `envois` and `compteur` are touched only with the main
// lock held; `cle` does not change after construction, which lets ouvrir_lien sign before locking.
Depot& depot() {
    static Depot* d = new Depot;
    return *d;
}

std::int64_t maintenant() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Gives UTC to the second: 0 becomes "1970-01-01T00:00:00Z". gmtime_r writes into the local `tm`,
// so requests served at the same time do not share a buffer.
std::string rfc3339(std::int64_t secondes) {
    const std::time_t t = static_cast<std::time_t>(secondes);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char tampon[32];
    std::strftime(tampon, sizeof tampon, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return tampon;
}

// High half of the byte first: 0x2f gives "2f". The digits are lower case, which matters because
// ouvrir_lien compares signatures as text.
std::string hex(const unsigned char* octets, std::size_t n) {
    static const char* chiffres = "0123456789abcdef";
    std::string sortie;
    for (std::size_t i = 0; i < n; ++i) {
        sortie += chiffres[octets[i] >> 4];
        sortie += chiffres[octets[i] & 15];
    }
    return sortie;
}

// Signs the kind along with the id, so a link to a voice part does not open as an attachment. The
// expiry is signed as the very text placed in the link, so ouvrir_lien can check what it received
// before reading it as a number.
std::string signature(const std::string& genre, const std::string& id, const std::string& expire) {
    const std::string donnee = genre + "|" + id + "|" + expire;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int longueur = 0;
    HMAC(EVP_sha256(), depot().cle, sizeof depot().cle, reinterpret_cast<const unsigned char*>(donnee.data()),
         donnee.size(), mac, &longueur);
    // HMAC sets `longueur` to 32 for SHA-256, so the signature is 64 characters long.
    return hex(mac, longueur);
}

// Percent-encodes a value for a query string, byte by byte: "é" in UTF-8 becomes "%c3%a9". Reading
// the bytes as unsigned char keeps isalnum within the range it accepts.
std::string encoder(const std::string& texte) {
    std::string sortie;
    for (unsigned char c : texte) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            sortie += static_cast<char>(c);
        } else {
            sortie += '%';
            sortie += hex(&c, 1);
        }
    }
    return sortie;
}

// Main lock held: a signed link to one part, and its expiry.
std::pair<std::string, std::string> lien_signe(Bureau& bureau, const std::string& genre, const std::string& id) {
    // A lifetime of 0 or less gives a link that ouvrir_lien already sees as expired, which lets a
    // test reach the 410 without waiting.
    const std::int64_t duree = bureau.donnees.value("lien_expire_s", std::int64_t{600});
    const std::string expire = std::to_string(maintenant() + duree);
    const std::string url = "/postes/messages/" + genre + "/fichier?id=" + encoder(id) + "&exp=" + expire +
                            "&sig=" + signature(genre, id, expire);
    // The link carries its expiry in Unix seconds, while the second value is the same kind of time
    // written as a date for the message's "expire".
    return {url, rfc3339(maintenant() + duree)};
}

// Main lock held: the message with that id in any organisation, or null.
Json* trouver(Bureau& bureau, const std::string& id) {
    // Tested first because operator[] below would otherwise add an empty "messages" to the
    // office's data during a mere search.
    if (!bureau.donnees.contains("messages")) return nullptr;
    // Looks through the lists one by one and stops at the first match. The pointer leads into the
    // data itself, so it holds only while the lock is kept and no message is added to or taken
    // from that list.
    for (auto& [organisation, liste] : bureau.donnees["messages"].items())
        for (auto& m : liste)
            if (m.value("id", "") == id) return &m;
    return nullptr;
}

// Fixed width makes the order of the texts the order of the numbers: 9 gives "s000000000009" and
// 10 gives "s000000000010", which sorts after it. The main lock must be held, as the counter has
// no other protection.
std::string nouveau_curseur() {
    char tampon[24];
    std::snprintf(tampon, sizeof tampon, "s%012llu", static_cast<unsigned long long>(++depot().compteur));
    return tampon;
}

// Main lock held: the message is changed; the feed brings it back with a new cursor.
void retoucher(Json& message) { message["curseur"] = nouveau_curseur(); }

// A member that is absent and one that is not a string both read as empty, so callers need a
// single test to refuse either.
std::string texte_membre(const Json& objet, const char* nom) {
    return objet.contains(nom) && objet.at(nom).is_string() ? objet.at(nom).get<std::string>() : std::string();
}

// The recipient as the station must send it: exactly the members its type takes.
bool destinataire_valide(const Json& d) {
    if (!d.is_object() || !d.contains("type") || !d.at("type").is_string()) return false;
    const std::string type = d.at("type");
    auto seul = [&](const char* membre) {
        // Size 2 means "type" and this one member, nothing else. {"type":"poste","id":"12"}
        // passes; adding "cle" makes three members and is refused.
        return d.size() == 2 && d.contains(membre) && d.at(membre).is_string() && !d.at(membre).get<std::string>().empty();
    };
    if (type == "fil") return seul("cle");
    if (type == "poste" || type == "membre") return seul("id");
    if (type == "agence") return seul("etablissement");
    // The only type that may stand alone; if a second member is present, it must be a non-empty
    // "etablissement".
    if (type == "secretariat") return d.size() == 1 || seul("etablissement");
    return false;
}

// Expects a recipient that destinataire_valide has accepted, since `at` throws on a missing
// member. {"type":"poste","id":"12"} gives "poste-12", and a "secretariat" with no establishment
// gives "secretariat-".
std::string fil_de(const Json& d) {
    const std::string type = d.at("type");
    if (type == "fil") return d.at("cle");
    if (type == "poste" || type == "membre") return type + "-" + d.at("id").get<std::string>();
    return type + "-" + texte_membre(d, "etablissement");
}

// Main lock held: the message a send creates, or the one an earlier send with the same idClient
// created (the station sends again after a lost answer).
Json& creer_message(Bureau& bureau, const std::string& utilisateur, const Json& destinataire, const std::string& idClient,
                    const std::string& organisation) {
    auto& envois = bureau.donnees["envois"];
    if (!envois.is_object()) envois = Json::object();
    // Counted before looking for an earlier send, so a test can see the repeats. The reference is
    // not used after this line: ordered_json keeps its members in a vector, and adding "messages"
    // below may move them.
    envois[idClient] = envois.value(idClient, 0) + 1;
    // If the recorded message is no longer in the data, for instance because the test replaced
    // "messages", the send goes on, creates a new one and overwrites the record.
    if (const auto cree = depot().envois.find(idClient); cree != depot().envois.end())
        if (Json* m = trouver(bureau, cree->second)) return *m;
    Json m = Json::object();
    // Uses the number that nouveau_curseur is about to take: the first message is "m-1" with
    // cursor "s000000000001". Nothing may raise the counter between the two, or a later message
    // could get the same id.
    m["id"] = "m-" + std::to_string(depot().compteur + 1);
    m["fil"] = fil_de(destinataire);
    m["type"] = destinataire.at("type");
    m["auteur"] = Json{{"type", "poste"}, {"id", utilisateur}, {"libelle", "Poste " + utilisateur}, {"moi", true}};
    // Left null for the caller: a text or a file send may fill it in, a voice message keeps it
    // null.
    m["texte"] = nullptr;
    m["envoyeLe"] = rfc3339(maintenant());
    m["lu"] = true;
    m["curseur"] = nouveau_curseur();
    // Reads the id before `m` is moved into the list below.
    depot().envois[idClient] = m["id"].get<std::string>();
    m["peut"] = Json{{"modifier", true}, {"supprimer", true}, {"repondre", true}};
    // Creates the organisation's list on its first message; a send that names no organisation goes
    // under the empty name.
    auto& liste = bureau.donnees["messages"][organisation];
    if (!liste.is_array()) liste = Json::array();
    liste.push_back(std::move(m));
    // The reference is good only under the lock and until the list changes, so callers copy the
    // message before letting the lock go.
    return liste.back();
}

// Main lock held. Three outcomes: none when the send is not a reply, an empty string when the
// quoted message cannot be found, otherwise its id.
std::optional<std::string> citation(Bureau& bureau, const std::optional<std::string>& reponseA) {
    if (!reponseA) return std::nullopt;
    if (trouver(bureau, *reponseA) == nullptr) return std::string();
    return reponseA;
}

ReponseScriptee envoyer_texte(Bureau& bureau, const RequeteRecue& requete, const std::string& utilisateur) {
    const auto corps = corps_compose(requete);
    if (!corps || !corps->contains("destinataire") || !destinataire_valide(corps->at("destinataire")) ||
        texte_membre(*corps, "idClient").empty() || !corps->contains("texte") || !corps->at("texte").is_string())
        return illisible();
    const std::string texte = corps->at("texte");
    if (texte.empty()) return json(400, Json{{"erreur", "texte vide ou illisible"}});
    // Counts bytes, not characters: a text of 4001 "é" takes 8002 bytes in UTF-8 and is refused.
    if (texte.size() > 8000) return json(413, Json{{"erreur", "texte trop long"}});
    Json message;
    {
        std::lock_guard garde(bureau.verrou);
        std::optional<std::string> reponseA;
        if (corps->contains("reponseA")) reponseA = texte_membre(*corps, "reponseA");
        const auto cite = citation(bureau, reponseA);
        // Refused before creer_message, so a reply to an unknown message neither creates anything
        // nor adds to "envois".
        if (cite && cite->empty()) return json(404, Json{{"erreur", "message cité introuvable"}});
        // A repeated idClient gets the earlier message back with its id and cursor unchanged; the
        // text is then written over it again.
        auto& m = creer_message(bureau, utilisateur, corps->at("destinataire"), corps->at("idClient"),
                                texte_membre(*corps, "organisation"));
        m["texte"] = texte;
        if (cite) {
            const Json* q = trouver(bureau, *cite);
            // A message put in by the test may have no author, or a null one; the quoted label is
            // then empty instead of the request failing.
            const Json auteur = q->value("auteur", Json::object());
            m["reponseA"] = Json{{"id", *cite},
                                 {"auteur", auteur.is_object() ? auteur.value("libelle", "") : ""},
                                 {"extrait", texte_membre(*q, "texte")},
                                 {"indisponible", false}};
        }
        // A copy, because the answer is built after the lock is released, when another request may
        // change the original.
        message = m;
    }
    // Outside the block, as changer takes the same lock.
    bureau.changer();
    return json(200, Json{{"message", message}});
}

// Reads the whole text as a number and, unlike nombre_positif, lets negative ones through, so each
// caller checks its own range.
std::optional<long> nombre(const std::optional<std::string>& texte) {
    if (!texte) return std::nullopt;
    long n = 0;
    const auto [fin, ec] = std::from_chars(texte->data(), texte->data() + texte->size(), n);
    if (ec != std::errc() || fin != texte->data() + texte->size()) return std::nullopt;
    return n;
}

ReponseScriptee envoyer_vocal(Bureau& bureau, const RequeteRecue& requete, const std::string& utilisateur) {
    // The body is the sound itself, so the other values come as query parameters, the recipient as
    // JSON text. With exceptions off, a missing or broken one parses to a discarded value, refused
    // below.
    const auto destinataire = Json::parse(requete.parametre("destinataire").value_or(""), nullptr, false);
    const auto duree = nombre(requete.parametre("duree"));
    const auto idClient = requete.parametre("idClient");
    if (destinataire.is_discarded() || !destinataire_valide(destinataire) || !idClient) return illisible();
    const std::string type = requete.entete("content-type").value_or("");
    if (type != "audio/webm" && type != "audio/ogg" && type != "audio/mp4")
        return json(415, Json{{"erreur", "format audio refusé"}});
    // In milliseconds, both ends included: from 0.3 seconds to two minutes. A duration that is
    // missing or not a number gets the same answer.
    if (!duree || *duree < 300 || *duree > 120000) return json(400, Json{{"erreur", "durée refusée"}});
    if (requete.corps.empty() || requete.corps.size() > 1'000'000) return json(413, Json{{"erreur", "trop lourd"}});
    Json ondes = Json::array();
    if (const auto o = requete.parametre("ondes")) {
        std::size_t debut = 0;
        // Reads "0,50,100" as three levels. The test is <= so that the empty piece after a last
        // comma is read too: for "5," `debut` reaches 2, the size of the text, and the empty piece
        // is refused as not a number. An empty "ondes" is refused the same way.
        while (debut <= o->size()) {
            const auto virgule = o->find(',', debut);
            const auto v = nombre(o->substr(debut, virgule == std::string::npos ? std::string::npos : virgule - debut));
            if (!v || *v < 0 || *v > 100) return illisible();
            ondes.push_back(*v);
            if (virgule == std::string::npos) break;
            debut = virgule + 1;
        }
    }
    Json message;
    {
        std::lock_guard garde(bureau.verrou);
        auto& m = creer_message(bureau, utilisateur, destinataire, *idClient, requete.parametre("organisation").value_or(""));
        const std::string id = m["id"];
        // Stored under the message's id, which is what the station later gives to ask for a fresh
        // link. A repeated send stores its bytes and signs its link again under the same id.
        depot().parts[id] = {type, requete.corps};
        const auto [url, expire] = lien_signe(bureau, "vocal", id);
        m["genre"] = "vocal";
        m["vocal"] = Json{{"dureeMs", *duree}, {"mime", type}, {"ondes", ondes}, {"url", url}, {"expire", expire}};
        message = m;
    }
    bureau.changer();
    return json(200, Json{{"message", message}});
}

ReponseScriptee envoyer_piece(Bureau& bureau, const RequeteRecue& requete, const std::string& utilisateur) {
    const auto destinataire = Json::parse(requete.parametre("destinataire").value_or(""), nullptr, false);
    const auto idClient = requete.parametre("idClient");
    const auto nom = requete.parametre("nom");
    if (destinataire.is_discarded() || !destinataire_valide(destinataire) || !idClient || !nom || nom->empty() ||
        requete.entete("content-type") != "application/octet-stream")
        return illisible();
    // That is 20 x 1024 x 1024 bytes, and a file of exactly this size is accepted.
    if (requete.corps.size() > 20'971'520) return json(413, Json{{"erreur", "trop lourd"}});
    if (nom->ends_with(".exe")) return json(415, Json{{"erreur", "programme exécutable"}});
    Json message;
    {
        std::lock_guard garde(bureau.verrou);
        // Tested before creer_message, so a closed service leaves no message and does not count
        // the send.
        if (bureau.donnees.value("pieces_fermees", false))
            return json(404, Json{{"erreur", "pièces jointes indisponibles"}});
        auto& m = creer_message(bureau, utilisateur, destinataire, *idClient, requete.parametre("organisation").value_or(""));
        // A repeated send finds "pieces" in place and keeps the first bytes, text and link. A
        // deleted message has an empty "pieces", so sending it again does not bring its file back.
        if (!m.contains("pieces")) {
            // The prefix keeps attachments apart from voice parts in the same map: message "m-3"
            // holds its file under "p-m-3" and its sound under "m-3".
            const std::string id = "p-" + m["id"].get<std::string>();
            depot().parts[id] = {"application/octet-stream", requete.corps};
            const auto [url, expire] = lien_signe(bureau, "piece", id);
            m["texte"] = requete.parametre("texte") ? Json(*requete.parametre("texte")) : Json(nullptr);
            m["pieces"] = Json::array({Json{{"id", id}, {"nom", *nom}, {"mime", "application/octet-stream"},
                                            {"genre", "fichier"}, {"taille", requete.corps.size()}, {"url", url},
                                            {"expire", expire}}});
        }
        message = m;
    }
    bureau.changer();
    return json(200, Json{{"message", message}});
}

// A fresh signed link for an attachment (by its id) or a voice part (by its message's id).
ReponseScriptee donner_lien(Bureau& bureau, const RequeteRecue& requete, const std::string& genre) {
    const auto id = requete.parametre("id");
    if (!id) return illisible();
    // Held through lien_signe as well, which reads the link lifetime from the office's data.
    std::lock_guard garde(bureau.verrou);
    if (!depot().parts.contains(*id)) return json(404, Json{{"erreur", "élément introuvable"}});
    const auto [url, expire] = lien_signe(bureau, genre, *id);
    return json(200, Json{{"url", url}, {"expire", expire}});
}

// The bytes behind a signed link: 403 for a wrong signature, 410 once expired.
ReponseScriptee ouvrir_lien(Bureau& bureau, const RequeteRecue& requete, const std::string& genre) {
    const auto id = requete.parametre("id"), exp = requete.parametre("exp"), sig = requete.parametre("sig");
    if (!id || !exp || !sig) return json(403, Json{{"erreur", "lien non signé"}});
    // Computed from the values as received, so changing the kind, the id or the expiry gives
    // another signature and a 403. The expiry is looked at only afterwards, which keeps 410 for
    // links that were really signed here.
    const std::string attendue = signature(genre, *id, *exp);
    // The sizes are compared first because CRYPTO_memcmp reads the given length from both sides.
    // Its duration does not depend on where the two differ.
    if (sig->size() != attendue.size() || CRYPTO_memcmp(sig->data(), attendue.data(), attendue.size()) != 0)
        return json(403, Json{{"erreur", "signature refusée"}});
    const auto fin = nombre(exp);
    // A link is already expired during the very second it names.
    if (!fin || *fin <= maintenant()) return json(410, Json{{"erreur", "lien expiré"}});
    std::lock_guard garde(bureau.verrou);
    const auto trouve = depot().parts.find(*id);
    if (trouve == depot().parts.end()) return json(404, Json{{"erreur", "élément introuvable"}});
    return {.statut = 200, .entetes = {{"content-type", trouve->second.mime}}, .corps = trouve->second.contenu,
            .delai = {}, .retenue = false, .morceaux = false, .couper = false};
}

// Runs `changer` on the message the body's "id" names, under the lock; wakes the polls after a
// change. `changer` answers the refusal, or none.
template <class F>
ReponseScriptee agir(Bureau& bureau, const RequeteRecue& requete, F changer) {
    const auto corps = corps_compose(requete);
    if (!corps || texte_membre(*corps, "id").empty()) return illisible();
    // Declared outside the block so that its status can still be read once the lock is gone.
    std::optional<ReponseScriptee> reponse;
    {
        std::lock_guard garde(bureau.verrou);
        Json* m = trouver(bureau, corps->at("id"));
        if (m == nullptr) return json(404, Json{{"erreur", "message introuvable"}});
        // Runs with the lock held, so the callable must not lock again or call Bureau::changer. It
        // must also decide on a refusal before altering the message, since a refused change gets
        // no new cursor and the feed would not show it.
        reponse = changer(*m, *corps);
        if (reponse->statut == 200) retoucher(*m);
    }
    // The lock is released by now, as Bureau::changer needs it; refusals wake nobody.
    if (reponse->statut == 200) bureau.changer();
    return *reponse;
}

bool de(const Json& m, const std::string& utilisateur) {
    // Testing `contains` first is required: operator[] on a const Json must not be given a missing
    // name.
    return m.contains("auteur") && m["auteur"].value("id", "") == utilisateur;
}

// Sending and asking for a new link share a path and differ by method. The two "fichier" paths
// must stay in step with the one lien_signe builds. They are registered as Acces::Poste, so a
// download needs the station's credentials as well as a good signature.
void enregistrer_points(ServeurHttps& serveur, Bureau& bureau) {
    ajouter_point(serveur, bureau, "POST", "/postes/messages", Acces::Poste, envoyer_texte);
    ajouter_point(serveur, bureau, "POST", "/postes/messages/vocal", Acces::Poste, envoyer_vocal);
    ajouter_point(serveur, bureau, "POST", "/postes/messages/piece", Acces::Poste, envoyer_piece);
    ajouter_point(serveur, bureau, "GET", "/postes/messages/piece", Acces::Poste,
                  [](Bureau& b, const RequeteRecue& r, const std::string&) { return donner_lien(b, r, "piece"); });
    ajouter_point(serveur, bureau, "GET", "/postes/messages/vocal", Acces::Poste,
                  [](Bureau& b, const RequeteRecue& r, const std::string&) { return donner_lien(b, r, "vocal"); });
    ajouter_point(serveur, bureau, "GET", "/postes/messages/piece/fichier", Acces::Poste,
                  [](Bureau& b, const RequeteRecue& r, const std::string&) { return ouvrir_lien(b, r, "piece"); });
    ajouter_point(serveur, bureau, "GET", "/postes/messages/vocal/fichier", Acces::Poste,
                  [](Bureau& b, const RequeteRecue& r, const std::string&) { return ouvrir_lien(b, r, "vocal"); });

    ajouter_point(serveur, bureau, "POST", "/postes/messages/lus", Acces::Poste,
                  [](Bureau& b, const RequeteRecue& r, const std::string&) {
                      // Does not go through agir because it handles up to 200 messages at once:
                      // ids that are unknown or not strings are skipped, and the answer stays 200.
                      const auto corps = corps_compose(r);
                      if (!corps || !corps->contains("ids") || !corps->at("ids").is_array() ||
                          corps->at("ids").size() > 200)
                          return illisible();
                      {
                          std::lock_guard garde(b.verrou);
                          for (const auto& id : corps->at("ids"))
                              if (Json* m = id.is_string() ? trouver(b, id) : nullptr) {
                                  (*m)["lu"] = true;
                                  // Each message found gets its own cursor, even if it was already
                                  // read.
                                  retoucher(*m);
                              }
                      }
                      // One wake for the whole list, after the lock is released.
                      b.changer();
                      return json(200, Json{{"nonLus", 0}});
                  });
    ajouter_point(serveur, bureau, "POST", "/postes/messages/prendre", Acces::Poste,
                  [](Bureau& b, const RequeteRecue& r, const std::string& utilisateur) {
                      return agir(b, r, [&](Json& m, const Json&) -> ReponseScriptee {
                          if (!m.contains("action") || !m["action"].is_object())
                              return json(404, Json{{"erreur", "rien à traiter"}});
                          auto& action = m["action"];
                          // The order decides which reason the station gets: an action both
                          // entrusted and already dealt with answers "confiee".
                          if (action.value("confiee", false)) return json(409, Json{{"motif", "confiee"}});
                          if (action.value("traitee", false)) return json(409, Json{{"motif", "traitee"}});
                          // Only another station's hold is refused. The station that already has
                          // it passes, and its time is written again below.
                          if (action.contains("prise") && action["prise"].is_object() &&
                              action["prise"].value("poste", "") != utilisateur)
                              return json(409, Json{{"motif", "prise_ailleurs"}, {"prise", action["prise"]}});
                          action["prise"] = Json{{"poste", utilisateur}, {"le", rfc3339(maintenant())},
                                                 {"libelle", "Poste " + utilisateur}};
                          action["parMoi"] = true;
                          return json(200, Json{{"prise", action["prise"]}});
                      });
                  });
    ajouter_point(serveur, bureau, "POST", "/postes/messages/reactions", Acces::Poste,
                  [](Bureau& b, const RequeteRecue& r, const std::string& utilisateur) {
                      // Works as a set of stations per emoji, so repeating "ajouter" or "retirer"
                      // changes neither the list nor the count.
                      return agir(b, r, [&](Json& m, const Json& corps) -> ReponseScriptee {
                          const std::string emoji = texte_membre(corps, "emoji"), action = texte_membre(corps, "action");
                          if (emoji.empty() || (action != "ajouter" && action != "retirer")) return illisible();
                          if (m.value("supprime", false)) return json(409, Json{{"motif", "supprime"}});
                          if (!m.contains("reactions")) m["reactions"] = Json::array();
                          auto& liste = m["reactions"];
                          Json* reaction = nullptr;
                          for (auto& x : liste)
                              if (x.value("emoji", "") == emoji) reaction = &x;
                          if (reaction == nullptr && action == "ajouter") {
                              // The limit is on different emojis and is tested only for a new one:
                              // with three in place, a fourth is refused, but another station can
                              // still join any of the three.
                              if (liste.size() >= 3) return json(409, Json{{"motif", "trop"}});
                              // Starts with nobody in it; the common steps below add the station
                              // and bring the count to 1.
                              liste.push_back(Json{{"emoji", emoji}, {"nombre", 0}, {"moi", false}, {"par", Json::array()}});
                              reaction = &liste.back();
                          }
                          // Taking back an emoji that the message does not carry is a success with
                          // nothing to do.
                          if (reaction == nullptr) return json(200, Json::object());
                          auto& par = (*reaction)["par"];
                          const Json moi{{"type", "poste"}, {"id", utilisateur}};
                          // Compares whole objects, so an entry counts as this station's only if
                          // it holds exactly these two members with the same values.
                          const auto trouve = std::find(par.begin(), par.end(), moi);
                          if (action == "ajouter" && trouve == par.end()) par.push_back(moi);
                          if (action == "retirer" && trouve != par.end()) par.erase(trouve);
                          (*reaction)["nombre"] = par.size();
                          (*reaction)["moi"] = action == "ajouter";
                          // An emoji with no station left disappears, which also frees its place
                          // among the three. This comes last because `reaction` points into the
                          // list being shortened.
                          if (par.empty())
                              liste.erase(std::find(liste.begin(), liste.end(), *reaction));
                          return json(200, Json::object());
                      });
                  });
    ajouter_point(serveur, bureau, "POST", "/postes/messages/modifier", Acces::Poste,
                  [](Bureau& b, const RequeteRecue& r, const std::string& utilisateur) {
                      return agir(b, r, [&](Json& m, const Json& corps) -> ReponseScriptee {
                          const std::string texte = texte_membre(corps, "texte");
                          if (texte.empty()) return illisible();
                          // The author is checked first, so another station gets 403 whether the
                          // message is deleted or not.
                          if (!de(m, utilisateur)) return json(403, Json{{"motif", "pas_auteur"}});
                          if (m.value("supprime", false)) return json(409, Json{{"motif", "supprime"}});
                          // A voice message has no text to edit and is always answered as if its
                          // time for editing had passed.
                          if (m.contains("vocal")) return json(409, Json{{"motif", "delai_depasse"}});
                          m["texte"] = texte;
                          m["modifie"] = true;
                          m["modifieLe"] = rfc3339(maintenant());
                          return json(200, Json::object());
                      });
                  });
    ajouter_point(serveur, bureau, "POST", "/postes/messages/supprimer", Acces::Poste,
                  [](Bureau& b, const RequeteRecue& r, const std::string& utilisateur) {
                      return agir(b, r, [&](Json& m, const Json&) -> ReponseScriptee {
                          if (!de(m, utilisateur)) return json(403, Json{{"motif", "pas_auteur"}});
                          // The message stays in its list with this mark, so the feed can carry
                          // the deletion to the stations; the mark also makes later edits and
                          // reactions answer 409.
                          m["supprime"] = true;
                          m["texte"] = "Message supprimé";
                          m.erase("vocal");
                          // Emptied rather than erased: envoyer_piece takes the presence of
                          // "pieces" as a sign that the file was already handled.
                          m["pieces"] = Json::array();
                          m["reactions"] = Json::array();
                          m["peut"] = Json{{"modifier", false}, {"supprimer", false}, {"repondre", false}};
                          return json(200, Json::object());
                      });
                  });
    ajouter_point(serveur, bureau, "POST", "/postes/messages/sms", Acces::Poste,
                  [](Bureau& b, const RequeteRecue& r, const std::string&) {
                      const auto corps = corps_compose(r);
                      if (!corps || texte_membre(*corps, "message").empty()) return illisible();
                      const std::string texte = texte_membre(*corps, "texte");
                      // Held to the end, since every step reads or writes the office's data. The
                      // message itself does not change, so it gets no new cursor and no poll is
                      // woken.
                      std::lock_guard garde(b.verrou);
                      const Json* m = trouver(b, corps->at("message"));
                      // Each `contains` protects the read that follows it. Only a message whose
                      // call says that SMS is available goes further.
                      if (m == nullptr || !m->contains("appel") || !(*m)["appel"].contains("sms") ||
                          !(*m)["appel"]["sms"].value("disponible", false))
                          return json(404, Json{{"erreur", "pas de SMS pour ce message"}});
                      // Tested after the message, so an unknown message answers 404 even with an
                      // empty text. The limit is in bytes.
                      if (texte.empty() || texte.size() > 1280) return json(400, Json{{"erreur", "texte refusé"}});
                      if (!b.donnees.contains("sms")) b.donnees["sms"] = Json::array();
                      // Recorded before the answer is chosen, so a test also finds the SMS it
                      // asked to have refused.
                      b.donnees["sms"].push_back(*corps);
                      if (b.donnees.contains("sms_reponse")) {
                          // Copied before being erased, so the prepared answer serves one SMS and
                          // the next one gets the plain 200 again.
                          const Json reponse = b.donnees["sms_reponse"];
                          b.donnees.erase("sms_reponse");
                          return json(reponse.value("statut", 200), reponse.value("corps", Json::object()));
                      }
                      return json(200, Json::object());
                  });
}

}  // namespace

// Gives the function above, private to its unnamed namespace, the name that bureau.hpp declares
// for the other files.
void enregistrer_messagerie(ServeurHttps& serveur, Bureau& bureau) { enregistrer_points(serveur, bureau); }

}  // namespace quorlin::faux::standard
