#pragma once
// The office the fake switchboard plays: accounts with their passwords and occupant sessions,
// pairing codes, the office's data (directory and its entity tag, messages by organisation,
// presence, lines…) as JSON kept by name, the incidents the test asked for, and every request
// received. Each endpoint is one function registered with `ajouter_point`; endpoint files add
// theirs from an `enregistrer_…` function listed in standard_faux.cpp.
//
// Every request to a station endpoint has its Basic credentials checked (decoded with OpenSSL)
// against the accounts, and its "x-occupant-poste" against the account's occupant session,
// before the endpoint runs; the incidents come first of all.

#include "faux/serveur_https.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorlin::faux::standard {

using Json = nlohmann::ordered_json;

struct Compte {
    std::string motDePasse;
    std::optional<std::string> occupant;  // the session token the switchboard accepts
    Json lignes = Json::array();          // the station's lines, LignePoste objects
};

// What the test asked to happen to the next matching requests.
struct Incident {
    std::string methode;  // empty: any
    std::string chemin;   // empty: any
    int statut = 500;
    std::string corps;
    Champs entetes;
    std::chrono::milliseconds delai{0};
    bool couper = false;          // drop the connection without a reply
    std::size_t taille = 0;       // a body of that many bytes instead of `corps`
    int fois = 1;                 // how many requests it serves; 0: until removed
};

enum class Acces {
    Libre,        // the pairing request: no credentials
    Compte,       // Basic credentials only, never an occupant session (lines, comfort, sign-in)
    Poste,        // Basic credentials and the occupant session
};

class Bureau {
public:
    // The account a request's Basic credentials name, when the password matches.
    std::optional<std::string> authentifier(const RequeteRecue& requete);

    // Raises the office's generation and wakes every held long-poll.
    void changer();
    std::uint64_t generation();
    // Waits until the generation passes `depuis` or `duree` runs out; true when it changed.
    bool attendre_changement(std::uint64_t depuis, std::chrono::milliseconds duree);

    // Answers one control line.
    Json commander(const Json& commande);

    // Every field below is guarded by `verrou`.
    std::mutex verrou;
    std::map<std::string, Compte> comptes;
    std::map<std::string, Json> appairages;  // normalised code -> {statut, corps}
    Json donnees = Json::object();           // the office's data by name
    std::vector<Incident> incidents;
    Json journal = Json::array();

private:
    std::condition_variable changement_;
    std::uint64_t generation_ = 0;
};

// An endpoint: the request, and the account that sent it (empty for Acces::Libre).
using Point = std::function<ReponseScriptee(Bureau&, const RequeteRecue&, const std::string& utilisateur)>;

// Registers `point` on `methode` and `chemin`, behind the incidents and the checks of `acces`.
void ajouter_point(ServeurHttps& serveur, Bureau& bureau, std::string methode, std::string chemin, Acces acces,
                   Point point);

// A JSON reply.
ReponseScriptee json(int statut, const Json& corps, Champs entetes = {});
// A body the station composes member by member, as the relay reads it: a JSON object sent as
// "application/json", written compactly with its members in ascending order of their names at
// every level (a sorted reading writes it back unchanged); none otherwise.
std::optional<Json> corps_compose(const RequeteRecue& requete);
// A request whose body or parameters cannot be read.
inline ReponseScriptee illisible() { return json(400, Json{{"erreur", "demande illisible"}}); }

// A query parameter read as a whole decimal number of at least 0; none for anything else.
std::optional<long> nombre_positif(const std::optional<std::string>& texte);

// Holds a long-poll until `pret` (asked with the main lock held) answers a reply, or `secondes`
// have passed; then answers that reply, or what `sinon` gives (main lock held).
template <class Pret, class Sinon>
ReponseScriptee tenir(Bureau& bureau, long secondes, Pret pret, Sinon sinon) {
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(secondes);
    for (;;) {
        const auto generation = bureau.generation();
        {
            std::lock_guard garde(bureau.verrou);
            if (auto reponse = pret()) return *reponse;
        }
        const auto reste = std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now());
        if (reste.count() <= 0 || !bureau.attendre_changement(generation, reste)) {
            std::lock_guard garde(bureau.verrou);
            return sinon();
        }
    }
}

// The endpoint files.
void enregistrer_appairage(ServeurHttps& serveur, Bureau& bureau);
void enregistrer_annuaire(ServeurHttps& serveur, Bureau& bureau);
void enregistrer_messages(ServeurHttps& serveur, Bureau& bureau);
void enregistrer_messagerie(ServeurHttps& serveur, Bureau& bureau);
void enregistrer_presence(ServeurHttps& serveur, Bureau& bureau);
void enregistrer_occupants(ServeurHttps& serveur, Bureau& bureau);
void enregistrer_appels_standard(ServeurHttps& serveur, Bureau& bureau);
void enregistrer_visio(ServeurHttps& serveur, Bureau& bureau);

// A fake's program once its endpoints are in place: says its port and the PEM file to trust on
// the first line of stdout, answers each control command of stdin (one JSON object a line) with
// `commander`'s one JSON line (bodies received as bytes, not all UTF-8, shown with U+FFFD), and
// ends at once when stdin closes: a stop would wait for the clients' kept connections to time out.
[[noreturn]] void servir_commandes(ServeurHttps& serveur, const std::function<Json(const Json&)>& commander);

}  // namespace quorlin::faux::standard
