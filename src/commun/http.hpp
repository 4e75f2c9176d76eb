#pragma once
// The program's HTTP(S) client, on libcurl.
//
// A `Client` is configured once and shared: any thread may send requests through it at the same
// time, and they share one connection cache. Requests block the calling task until the reply is
// in, the time-out passes or the request is cancelled; a held long-poll is abandoned at once when
// its `taches::Annulation` is cancelled from another thread.
//
// Every reply's body is capped in size: a reply over the cap is refused as soon as the cap is
// passed, or before reading when its Content-Length announces more. Header fields have a fixed
// bound of their own (1 MiB).
//
// Proxies come from the environment: libcurl reads http_proxy, HTTPS_PROXY, ALL_PROXY and
// NO_PROXY itself; the upper-case HTTP_PROXY, which libcurl ignores, is applied here to http://
// addresses (NO_PROXY still excludes hosts, and the lower-case form wins when both are set).
//
// Nothing here logs, and an error's message never holds an address, a header or a body: they may
// carry tokens and passwords.

#include "commun/resultat.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlin::commun::taches {
class Annulation;
}

namespace quorlin::commun::http {

using Octets = std::vector<std::uint8_t>;

// Header fields in the order they came; names compare without regard to ASCII case.
class Entetes {
public:
    void ajouter(std::string nom, std::string valeur);
    // The value of the first field of that name, or none.
    std::optional<std::string_view> valeur(std::string_view nom) const;
    const std::vector<std::pair<std::string, std::string>>& liste() const { return champs_; }
    bool vide() const { return champs_.empty(); }

private:
    std::vector<std::pair<std::string, std::string>> champs_;
};

struct ConfigurationClient {
    // Limit for opening the connection (TCP, then TLS and any proxy tunnel).
    std::chrono::milliseconds delai_connexion{10'000};
    // Limit for the whole request, reading the body included; none: no limit.
    std::optional<std::chrono::milliseconds> delai_total;
    // Sent as User-Agent on every request; empty: no User-Agent field.
    std::string agent_utilisateur;
    // Redirections are answered as they are (a 3xx reply) unless asked for.
    bool suivre_redirections = false;
    // Largest reply body accepted, in bytes.
    std::size_t taille_max_reponse = 16 * 1024 * 1024;
    // Certificate authorities to trust instead of the system bundle (a PEM file).
    std::optional<std::string> fichier_ac;
    // Refuse any address, redirections included, that is not https.
    bool https_seulement = false;
    // Keep connections for later requests; false opens a new connection for every request.
    bool garder_connexions = true;
    // An idle kept connection older than this is not reused; none: libcurl's default.
    std::optional<std::chrono::seconds> inactivite_max;
    // TCP keep-alive probes after this much silence, and then at this interval; none: off.
    std::optional<std::chrono::seconds> keepalive_tcp;
};

struct Requete {
    std::string methode = "GET";
    std::string url;
    Entetes entetes;
    Octets corps;
    // Replaces the client's whole-request limit for this request (long-polls).
    std::optional<std::chrono::milliseconds> delai_total;
    // Replaces the client's reply cap for this request (large downloads).
    std::optional<std::size_t> taille_max_reponse;
    // Cancelling it ends the request at once with ErreurHttp::Genre::Annulee.
    taches::Annulation* annulation = nullptr;

    // The body from text (JSON and other text bodies).
    void corps_texte(std::string_view texte) { corps.assign(texte.begin(), texte.end()); }
};

struct Reponse {
    std::uint16_t statut = 0;
    Entetes entetes;
    Octets corps;

    std::optional<std::string_view> entete(std::string_view nom) const {
        return entetes.valeur(nom);
    }
    std::string_view texte() const {
        return {reinterpret_cast<const char*>(corps.data()), corps.size()};
    }
};

struct ErreurHttp {
    enum class Genre {
        Connexion,        // refused, unreachable, name not found
        Delai,            // connection or whole-request time-out
        Annulee,          // cancelled by its Annulation
        TropVolumineuse,  // reply over the cap
        Tls,              // handshake or certificate refused
        Autre,            // anything else: malformed request or address, broken reply…
    };
    Genre genre = Genre::Autre;
    // French, for logs and the user; never an address, a header or a body.
    std::string message;
    // The final status when the reply's head came and its body did not (cut off, too slow, too
    // large); none when no reply came at all.
    std::optional<std::uint16_t> statut_recu;
};

class Client {
public:
    // Sets nothing up: libcurl and the client's thread come with its first request.
    static Resultat<std::shared_ptr<Client>> creer(ConfigurationClient configuration);

    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request and waits for the whole reply, whatever its status.
    Resultat<Reponse, ErreurHttp> executer(Requete requete) const;

    const ConfigurationClient& configuration() const { return configuration_; }

    class Moteur;

private:
    Client(ConfigurationClient configuration, std::shared_ptr<Moteur> moteur);

    ConfigurationClient configuration_;
    std::shared_ptr<Moteur> moteur_;
};

}  // namespace quorlin::commun::http
