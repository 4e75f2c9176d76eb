#include "commun/http.hpp"

#include "commun/taches.hpp"
#include "faux/attente.hpp"
#include "faux/serveur_https.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace quorlin::commun::http {
namespace {

using namespace std::chrono_literals;
using faux::ReponseScriptee;
using faux::ServeurHttps;
using Genre = ErreurHttp::Genre;
using Horloge = std::chrono::steady_clock;

Octets octets(std::string_view texte) { return {texte.begin(), texte.end()}; }

sockaddr_in adresse_boucle(int port) {
    sockaddr_in adresse{};
    adresse.sin_family = AF_INET;
    adresse.sin_port = htons(static_cast<uint16_t>(port));
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return adresse;
}

int port_de(int fd) {
    sockaddr_in adresse{};
    socklen_t longueur = sizeof adresse;
    getsockname(fd, reinterpret_cast<sockaddr*>(&adresse), &longueur);
    return ntohs(adresse.sin_port);
}

// A loopback port nobody listens on any more: connecting to it is refused.
int port_ferme() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    auto adresse = adresse_boucle(0);
    bind(fd, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse);
    const int port = port_de(fd);
    close(fd);
    return port;
}

// A loopback listener with a backlog of 0 that never accepts, its queue filled by earlier
// connections: the kernel drops any further SYN, so a new connection hangs without an answer.
class FileSaturee {
public:
    FileSaturee() : ecoute_(socket(AF_INET, SOCK_STREAM, 0)) {
        auto adresse = adresse_boucle(0);
        bind(ecoute_, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse);
        listen(ecoute_, 0);
        port_ = port_de(ecoute_);
        adresse = adresse_boucle(port_);
        for (int i = 0; i < 3; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(fd, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse);
            clients_.push_back(fd);
        }
        std::this_thread::sleep_for(50ms);   // lets the first handshake fill the queue
    }
    ~FileSaturee() {
        for (int fd : clients_) close(fd);
        close(ecoute_);
    }
    int port() const { return port_; }

private:
    int ecoute_;
    int port_ = 0;
    std::vector<int> clients_;
};

// Sets proxy variables for one test and puts the previous environment back afterwards.
class Environnement {
public:
    Environnement() {
        for (const char* nom : NOMS) {
            if (const char* valeur = std::getenv(nom)) anciennes_[nom] = valeur;
            unsetenv(nom);
        }
    }
    ~Environnement() {
        for (const char* nom : NOMS) {
            const auto ancienne = anciennes_.find(nom);
            if (ancienne != anciennes_.end())
                setenv(nom, ancienne->second.c_str(), 1);
            else
                unsetenv(nom);
        }
    }
    void definir(const std::map<std::string, std::string>& variables) {
        for (const auto& [nom, valeur] : variables) setenv(nom.c_str(), valeur.c_str(), 1);
    }

private:
    static constexpr const char* NOMS[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                           "no_proxy",    "NO_PROXY",   "REQUEST_METHOD"};
    std::map<std::string, std::string> anciennes_;
};

class Http : public ::testing::Test {
protected:
    // A client that trusts the fake server, with the settings the test changes.
    std::shared_ptr<Client> client(const std::function<void(ConfigurationClient&)>& regler = {}) {
        ConfigurationClient configuration;
        configuration.delai_connexion = 5s;
        configuration.delai_total = 20s;
        configuration.agent_utilisateur = "Quorlin-Ruziz/essai";
        configuration.fichier_ac = serveur_.fichier_ac();
        if (regler) regler(configuration);
        auto cree = Client::creer(std::move(configuration));
        EXPECT_TRUE(cree.ok());
        return cree.valeur();
    }

    Requete requete(std::string methode, std::string chemin) {
        Requete r;
        r.methode = std::move(methode);
        r.url = serveur_.origine() + chemin;
        return r;
    }

    Environnement environnement_;   // no proxy from the machine running the tests
    ServeurHttps serveur_;
};

TEST_F(Http, RequetesEtReponsesCompletes) {
    serveur_.repondre("GET", "/postes/annuaire",
                      {.statut = 200,
                       .entetes = {{"ETag", "W/\"v1\""}, {"Content-Type", "application/json"}},
                       .corps = "[1,2]"});
    serveur_.repondre_par_defaut({.statut = 201, .corps = "ok"});
    auto http = client();

    auto get = requete("GET", "/postes/annuaire?organisation=A%26B&attendre=25");
    get.entetes.ajouter("Authorization", "Basic dXRpbGlzYXRldXI6c2VjcmV0");
    auto reponse = http->executer(std::move(get));
    ASSERT_TRUE(reponse.ok()) << reponse.erreur().message;
    EXPECT_EQ(reponse->statut, 200);
    EXPECT_EQ(reponse->entete("etag"), "W/\"v1\"");
    EXPECT_EQ(reponse->entete("CONTENT-TYPE"), "application/json");
    EXPECT_EQ(reponse->entete("x-absent"), std::nullopt);
    EXPECT_EQ(reponse->texte(), "[1,2]");

    struct Cas {
        std::string methode;
        std::string corps;
        std::optional<std::string> type;
    };
    const Cas cas[] = {
        {"POST", "{\"code\":\"123\"}", "application/json"},
        {"POST", "", std::nullopt},
        {"PUT", std::string("\x00\xff\r\n octets", 10), "application/octet-stream"},
        {"PATCH", "x", std::nullopt},
        {"DELETE", "", std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.methode + " " + c.corps);
        auto r = requete(c.methode, "/postes/occupant");
        r.corps = octets(c.corps);
        if (c.type) r.entetes.ajouter("content-type", *c.type);
        auto envoi = http->executer(std::move(r));
        ASSERT_TRUE(envoi.ok()) << envoi.erreur().message;
        EXPECT_EQ(envoi->statut, 201);
        const auto recue = serveur_.requetes().back();
        EXPECT_EQ(recue.methode, c.methode);
        EXPECT_EQ(recue.corps, c.corps);
        // Only the caller's type, never a form type of the library's, and no 100-continue wait.
        EXPECT_EQ(recue.entete("content-type"), c.type);
        EXPECT_EQ(recue.entete("expect"), std::nullopt);
    }

    const auto recue = serveur_.requetes().front();
    EXPECT_EQ(recue.methode, "GET");
    EXPECT_EQ(recue.chemin, "/postes/annuaire");
    EXPECT_EQ(recue.requete, "organisation=A%26B&attendre=25");
    EXPECT_EQ(recue.parametre("organisation"), "A&B");
    EXPECT_EQ(recue.entete("authorization"), "Basic dXRpbGlzYXRldXI6c2VjcmV0");
    EXPECT_EQ(recue.entete("user-agent"), "Quorlin-Ruziz/essai");
    EXPECT_EQ(recue.corps, "");
}

TEST_F(Http, ConnexionsGardeesOuNon) {
    serveur_.repondre_par_defaut({.statut = 200});
    for (const bool garder : {true, false}) {
        SCOPED_TRACE(garder);
        auto http = client([&](ConfigurationClient& c) { c.garder_connexions = garder; });
        const auto avant = serveur_.requetes().size();
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(http->executer(requete("GET", "/")).ok());
        const auto recues = serveur_.requetes();
        const auto premier = recues[avant].port_client;
        for (auto i = avant + 1; i < recues.size(); ++i)
            EXPECT_EQ(recues[i].port_client == premier, garder) << i;
    }
}

TEST_F(Http, EchecsDeTransport) {
    serveur_.repondre("GET", "/lent", {.statut = 200, .delai = 3s});
    FileSaturee file_saturee;
    struct Cas {
        std::string nom;
        std::string url;
        std::function<void(ConfigurationClient&)> regler;
        Genre attendu;
        std::string entete = "Bearer jeton-secret";
    };
    const std::string ferme = "https://127.0.0.1:" + std::to_string(port_ferme());
    const std::string sature = "https://127.0.0.1:" + std::to_string(file_saturee.port());
    const Cas cas[] = {
        {"port fermé", ferme + "/?jeton=jeton-secret", {}, Genre::Connexion},
        {"délai de connexion", sature + "/?jeton=jeton-secret",
         [](ConfigurationClient& c) { c.delai_connexion = 300ms; }, Genre::Delai},
        {"délai total", serveur_.origine() + "/lent?jeton=jeton-secret",
         [](ConfigurationClient& c) { c.delai_total = 300ms; }, Genre::Delai},
        {"sans l'autorité du serveur", serveur_.origine() + "/?jeton=jeton-secret",
         [](ConfigurationClient& c) { c.fichier_ac.reset(); }, Genre::Tls},
        {"http refusé", "http://127.0.0.1:" + std::to_string(serveur_.port()) + "/",
         [](ConfigurationClient& c) { c.https_seulement = true; }, Genre::Autre},
        {"sans schéma", "127.0.0.1:" + std::to_string(serveur_.port()) + "/", {}, Genre::Autre},
        {"en-tête coupé", serveur_.origine() + "/", {}, Genre::Autre,
         "jeton-secret\r\nX-Injecte: 1"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        auto http = client(c.regler);
        Requete r;
        r.url = c.url;
        r.entetes.ajouter("Authorization", c.entete);
        const auto debut = Horloge::now();
        auto reponse = http->executer(std::move(r));
        ASSERT_FALSE(reponse.ok());
        EXPECT_EQ(reponse.erreur().genre, c.attendu) << reponse.erreur().message;
        EXPECT_LT(Horloge::now() - debut, 10s);   // the 20 s limit never had to act
        EXPECT_FALSE(reponse.erreur().message.empty());
        EXPECT_EQ(reponse.erreur().message.find("jeton"), std::string::npos);
        EXPECT_EQ(reponse.erreur().message.find("127.0.0.1"), std::string::npos);
        // The message reaches the user: French, never libcurl's English.
        for (const char* anglais : {"Couldn't", "Timeout", "SSL", "rror", "ailed", "not "})
            EXPECT_EQ(reponse.erreur().message.find(anglais), std::string::npos) << reponse.erreur().message;
    }
    // Nothing reached the server but the slow request: no header was ever split into two.
    ASSERT_EQ(serveur_.requetes().size(), 1u);
    EXPECT_EQ(serveur_.requetes()[0].chemin, "/lent");
}

TEST_F(Http, RedirectionRendueOuSuivie) {
    serveur_.repondre("GET", "/ancien", {.statut = 302, .entetes = {{"Location", "/nouveau"}}});
    serveur_.repondre("GET", "/nouveau", {.statut = 200, .corps = "arrivé"});
    for (const bool suivre : {false, true}) {
        SCOPED_TRACE(suivre);
        auto http = client([&](ConfigurationClient& c) { c.suivre_redirections = suivre; });
        const auto avant = serveur_.requetes().size();
        auto reponse = http->executer(requete("GET", "/ancien"));
        ASSERT_TRUE(reponse.ok()) << reponse.erreur().message;
        EXPECT_EQ(reponse->statut, suivre ? 200 : 302);
        EXPECT_EQ(reponse->entete("location"),
                  suivre ? std::nullopt : std::optional<std::string_view>("/nouveau"));
        EXPECT_EQ(reponse->texte(), suivre ? "arrivé" : "");
        EXPECT_EQ(serveur_.requetes().size() - avant, suivre ? 2u : 1u);
    }
}

TEST_F(Http, AnnulationAbandonneUneAttenteRetenue) {
    serveur_.repondre("GET", "/postes/messages", {.statut = 200, .retenue = true});
    serveur_.repondre("GET", "/rapide", {.statut = 204});
    auto http = client([](ConfigurationClient& c) { c.delai_total = 60s; });

    taches::Annulation annulation;
    auto retenue = requete("GET", "/postes/messages");
    retenue.annulation = &annulation;
    const auto debut = Horloge::now();
    auto attente = std::async(std::launch::async,
                              [&] { return http->executer(std::move(retenue)); });
    ASSERT_TRUE(serveur_.attendre_requetes(1));

    // The client's one engine keeps serving other requests while the long-poll is held.
    auto rapide = http->executer(requete("GET", "/rapide"));
    ASSERT_TRUE(rapide.ok()) << rapide.erreur().message;
    EXPECT_EQ(rapide->statut, 204);

    std::thread([&] { annulation.annuler(); }).join();
    ASSERT_EQ(attente.wait_for(essais::ATTENTE_MAX), std::future_status::ready);
    auto reponse = attente.get();
    ASSERT_FALSE(reponse.ok());
    EXPECT_EQ(reponse.erreur().genre, Genre::Annulee);
    EXPECT_LT(Horloge::now() - debut, 5s);

    // Already cancelled: nothing is sent.
    auto deja = requete("GET", "/rapide");
    deja.annulation = &annulation;
    auto refusee = http->executer(std::move(deja));
    ASSERT_FALSE(refusee.ok());
    EXPECT_EQ(refusee.erreur().genre, Genre::Annulee);
    EXPECT_EQ(serveur_.requetes().size(), 2u);

    // A released long-poll answers normally.
    taches::Annulation autre;
    auto seconde = requete("GET", "/postes/messages");
    seconde.annulation = &autre;
    auto liberee = std::async(std::launch::async,
                              [&] { return http->executer(std::move(seconde)); });
    ASSERT_TRUE(serveur_.attendre_requetes(3));
    serveur_.liberer();
    auto fin = liberee.get();
    ASSERT_TRUE(fin.ok()) << fin.erreur().message;
    EXPECT_EQ(fin->statut, 200);
}

TEST_F(Http, RequetesSimultaneesSurUnClient) {
    serveur_.traiter("POST", "/echo", [](const faux::RequeteRecue& r) {
        return ReponseScriptee{.statut = 200, .corps = r.corps, .delai = 50ms};
    });
    auto http = client();
    std::vector<std::future<Resultat<Reponse, ErreurHttp>>> reponses;
    for (int i = 0; i < 12; ++i)
        reponses.push_back(std::async(std::launch::async, [&, i] {
            auto r = requete("POST", "/echo");
            r.corps_texte("message " + std::to_string(i));
            return http->executer(std::move(r));
        }));
    for (int i = 0; i < 12; ++i) {
        auto reponse = reponses[static_cast<size_t>(i)].get();
        ASSERT_TRUE(reponse.ok()) << reponse.erreur().message;
        EXPECT_EQ(reponse->texte(), "message " + std::to_string(i));
    }
}

TEST_F(Http, ReponseAuDelaDeLaLimite) {
    const std::string corps(5000, 'a');
    serveur_.repondre("GET", "/annonce", {.statut = 200, .corps = corps});
    // No announced length, and the reply then stalls: only stopping at the cap ends it early.
    serveur_.repondre("GET", "/flux", {.statut = 200, .corps = corps, .retenue = true,
                                       .morceaux = true});
    serveur_.repondre("GET", "/flux-fini", {.statut = 200, .corps = corps, .morceaux = true});
    struct Cas {
        std::string chemin;
        std::size_t limite_client;
        std::optional<std::size_t> limite_requete;
        bool accepte;
    };
    const Cas cas[] = {
        {"/annonce", 4999, std::nullopt, false},
        {"/annonce", 5000, std::nullopt, true},
        {"/flux", 4999, std::nullopt, false},
        {"/flux-fini", 5000, std::nullopt, true},
        {"/flux-fini", 4999, std::nullopt, false},
        {"/annonce", 100, 5000, true},
        {"/flux", 1 << 20, 100, false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.chemin + " " + std::to_string(c.limite_client));
        auto http = client([&](ConfigurationClient& conf) {
            conf.taille_max_reponse = c.limite_client;
            conf.delai_total = 60s;
        });
        auto r = requete("GET", c.chemin);
        r.taille_max_reponse = c.limite_requete;
        const auto debut = Horloge::now();
        auto reponse = http->executer(std::move(r));
        EXPECT_LT(Horloge::now() - debut, 5s);
        if (c.accepte) {
            ASSERT_TRUE(reponse.ok()) << reponse.erreur().message;
            EXPECT_EQ(reponse->texte(), corps);
        } else {
            ASSERT_FALSE(reponse.ok());
            EXPECT_EQ(reponse.erreur().genre, Genre::TropVolumineuse) << reponse.erreur().message;
        }
    }
}

TEST(HttpProxy, ProxyPrisDansLEnvironnement) {
    ServeurHttps proxy(ServeurHttps::Mode::Clair);
    ServeurHttps cible(ServeurHttps::Mode::Clair);
    proxy.repondre_par_defaut({.statut = 200, .corps = "par le proxy"});
    cible.repondre_par_defaut({.statut = 200, .corps = "en direct"});
    const std::string adresse_proxy = proxy.origine();
    const std::string url = cible.origine() + "/postes/presence?x=1";

    struct Cas {
        std::string nom;
        std::map<std::string, std::string> variables;
        bool par_le_proxy;
    };
    const Cas cas[] = {
        {"HTTP_PROXY", {{"HTTP_PROXY", adresse_proxy}}, true},
        {"http_proxy", {{"http_proxy", adresse_proxy}}, true},
        {"minuscule d'abord", {{"http_proxy", adresse_proxy}, {"HTTP_PROXY", "http://127.0.0.1:1"}},
         true},
        {"NO_PROXY", {{"HTTP_PROXY", adresse_proxy}, {"NO_PROXY", "127.0.0.1"}}, false},
        {"no_proxy", {{"HTTP_PROXY", adresse_proxy}, {"no_proxy", "localhost,127.0.0.1"}}, false},
        // Under CGI, HTTP_PROXY comes from a request's "Proxy:" header: never trusted.
        {"CGI", {{"HTTP_PROXY", adresse_proxy}, {"REQUEST_METHOD", "GET"}}, false},
        {"aucun", {}, false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        Environnement environnement;
        environnement.definir(c.variables);
        auto http = Client::creer({}).valeur();
        const auto avant_proxy = proxy.requetes().size();
        Requete r;
        r.url = url;
        auto reponse = http->executer(std::move(r));
        ASSERT_TRUE(reponse.ok()) << reponse.erreur().message;
        EXPECT_EQ(reponse->texte(), c.par_le_proxy ? "par le proxy" : "en direct");
        if (c.par_le_proxy) {
            ASSERT_EQ(proxy.requetes().size(), avant_proxy + 1);
            EXPECT_EQ(proxy.requetes().back().chemin, cible.origine() + "/postes/presence");
            EXPECT_EQ(proxy.requetes().back().requete, "x=1");
        }
    }
}

}  // namespace
}  // namespace quorlin::commun::http
