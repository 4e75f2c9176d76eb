#pragma once
// A scripted HTTP server for tests, over TLS on 127.0.0.1 with a certificate made at start-up
// (or in clear, to stand in for a proxy). It answers each method and path as the test says,
// records every request it receives, and can hold a reply like a long-poll until the test
// releases it or the client goes away.
//
//   faux::ServeurHttps serveur;
//   serveur.repondre("GET", "/postes/annuaire", {.statut = 200, .corps = "[]"});
//   client configured with serveur.fichier_ac(); request to serveur.origine() + "/postes/annuaire"
//   serveur.requetes()[0].entete("authorization")
//
// Thread-safe: tests may script, release and read while requests are served.

#include "faux/attente.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlin::faux {

using Champs = std::vector<std::pair<std::string, std::string>>;

// Written with designated initializers: {.statut = 302, .entetes = {{"Location", "/ailleurs"}}}.
struct ReponseScriptee {
    int statut = 200;
    Champs entetes{};
    std::string corps{};
    // Waits this long before answering.
    std::chrono::milliseconds delai{0};
    // Held until liberer() or until the client goes away, then answered. With `morceaux`, the
    // head and the body go out at once and only the end of the reply is held.
    bool retenue = false;
    // Sent in chunks, without Content-Length.
    bool morceaux = false;
    // The connection is closed without any reply (TLS mode).
    bool couper = false;
    // The head announces the whole body, half of it goes out, then the connection is closed: a
    // download cut off midway.
    bool interrompre = false;
};

struct RequeteRecue {
    std::string methode;
    std::string chemin;    // as sent, not decoded; the whole address when sent to a proxy
    std::string requete;   // after "?", as sent; empty when none
    Champs parametres;     // the query, decoded
    // As cpp-httplib 0.11 reads them: a field with an empty value is dropped and "%XX" in a
    // value is decoded, so check such values on the client's side.
    Champs entetes;
    std::string corps;
    int port_client = 0;   // the client's TCP port: tells its connections apart

    // First value of that name, letter case aside.
    std::optional<std::string> entete(std::string_view nom) const;
    std::optional<std::string> parametre(std::string_view nom) const;
};

class ServeurHttps {
public:
    enum class Mode { Tls, Clair };
    using Gestionnaire = std::function<ReponseScriptee(const RequeteRecue&)>;

    explicit ServeurHttps(Mode mode = Mode::Tls);
    ~ServeurHttps();
    ServeurHttps(const ServeurHttps&) = delete;
    ServeurHttps& operator=(const ServeurHttps&) = delete;

    int port() const;
    // "https://127.0.0.1:port" (or "http://…" in clear), without a trailing "/".
    std::string origine() const;
    // The PEM file of the certificate to trust (TLS mode; empty in clear).
    std::string fichier_ac() const;

    // The reply to `methode` on exactly `chemin` (no query), replacing an earlier one.
    void repondre(std::string methode, std::string chemin, ReponseScriptee reponse);
    // A reply computed from each request; runs on the server's threads. A `chemin` ending in "*"
    // serves every path that begins with what precedes it, when no exact path serves it (the
    // longest such beginning wins).
    void traiter(std::string methode, std::string chemin, Gestionnaire gestionnaire);
    // The reply to anything not scripted; an empty 404 until set.
    void repondre_par_defaut(ReponseScriptee reponse);
    // The same, computed from each request.
    void traiter_par_defaut(Gestionnaire gestionnaire);

    // Releases the held replies of every request received so far; later ones are held again.
    void liberer();

    std::vector<RequeteRecue> requetes() const;
    // Waits until at least `nombre` requests have arrived; false when `duree` ran out first.
    bool attendre_requetes(std::size_t nombre, std::chrono::milliseconds duree = essais::ATTENTE_MAX) const;

    struct Etat;

private:
    std::unique_ptr<Etat> etat_;
};

}  // namespace quorlin::faux
