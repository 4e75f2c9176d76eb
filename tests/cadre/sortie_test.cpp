// The orderly stop at exit: the core's tasks are told to stop and are waited for before the
// window host and the application go, and the page bridge then does nothing any more.

#include "cadre/sortie.hpp"

#include "cadre/pont.hpp"
#include "coeur/construction.hpp"
#include "commun/http.hpp"
#include "commun/http_arret.hpp"
#include "faux/application_faux.hpp"
#include "faux/coffre_memoire.hpp"
#include "faux/dossier_temporaire.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace quorlin::cadre::sortie {
namespace {

using namespace std::chrono_literals;

// A page's application with its core, as the set-up step leaves them.
struct ApplicationAvecCoeur {
    faux::DossierTemporaire racine;
    std::unique_ptr<faux::ApplicationFaux> page = std::make_unique<faux::ApplicationFaux>();
    application::Application& application = page->application;
    std::shared_ptr<coeur::coeur::Coeur> noyau;

    ApplicationAvecCoeur() {
        application.pont = std::make_shared<pont::PontApplication>(application);
        auto cree = coeur::construction::creer_coeur({racine / "donnees", "/nulle/part/baresip", std::nullopt},
                                                    std::make_shared<faux::CoffreMemoire>(), application.pont);
        if (!cree.ok()) throw std::runtime_error(cree.erreur());
        noyau = *cree;
        application.coeur = noyau;
    }
};

TEST(Sortie, LesTachesDuCoeurFinissentAvantLApplication) {
    ApplicationAvecCoeur essai;
    auto& page = essai.page;
    auto& application = essai.application;
    auto noyau = essai.noyau;

    // A task of the core that still publishes once told to stop, as a recording job finishing does.
    std::atomic<bool> publie{false};
    noyau->taches.lancer([noyau, &publie] {
        (void)noyau->taches.attendre_arret(1min);
        std::this_thread::sleep_for(300ms);
        noyau->pont->emettre_message("Enregistrement terminé.");
        publie = true;
    });
    EXPECT_TRUE(sur_sortie_application(application));
    EXPECT_TRUE(publie);
    const auto evenements = page->bureau.evenements();
    ASSERT_FALSE(evenements.empty());
    EXPECT_EQ(evenements.back().charge, "\"Enregistrement terminé.\"");

    // Closed: whatever still holds the bridge reaches nothing, and the application may go.
    noyau->pont->emettre_message("Trop tard.");
    EXPECT_EQ(page->bureau.evenements().size(), evenements.size());
    application.coeur.reset();
    page.reset();
    noyau->pont->notifier("Appel entrant", "Trop tard");
}

// A task of the core waiting on a server that accepts and never answers (a long poll, an update
// check): the exit cuts its request, and the task ends within the exit's bound.
TEST(Sortie, LesAttentesDuReseauSontCoupees) {
    ApplicationAvecCoeur essai;
    auto& noyau = essai.noyau;
    const int ecoute = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(ecoute, 0);
    sockaddr_in adresse{};
    adresse.sin_family = AF_INET;
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t longueur = sizeof adresse;
    ASSERT_EQ(::bind(ecoute, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse), 0);
    ASSERT_EQ(::listen(ecoute, 4), 0);
    ASSERT_EQ(::getsockname(ecoute, reinterpret_cast<sockaddr*>(&adresse), &longueur), 0);

    auto client = commun::http::Client::creer({});
    ASSERT_TRUE(client.ok());
    auto issue = std::make_shared<std::promise<std::string>>();
    noyau->taches.lancer([client = *client, issue, port = ntohs(adresse.sin_port)] {
        commun::http::Requete requete;
        requete.url = "http://127.0.0.1:" + std::to_string(port) + "/attente";
        requete.delai_total = std::chrono::minutes(10);
        auto reponse = client->executer(std::move(requete));
        issue->set_value(reponse ? "réponse" : reponse.erreur().message);
    });
    // The request has reached the server.
    const int connexion = ::accept(ecoute, nullptr, nullptr);
    ASSERT_GE(connexion, 0);
    // A task that makes a client of its own once the exit has told it to stop.
    auto tardive = std::make_shared<std::promise<std::string>>();
    noyau->taches.lancer([noyau, tardive, port = ntohs(adresse.sin_port)] {
        (void)noyau->taches.attendre_arret(std::chrono::minutes(10));
        auto client = commun::http::Client::creer({});
        commun::http::Requete requete;
        requete.url = "http://127.0.0.1:" + std::to_string(port) + "/tard";
        requete.delai_total = std::chrono::seconds(10);
        auto reponse = (*client)->executer(std::move(requete));
        tardive->set_value(reponse ? "réponse" : reponse.erreur().message);
    });

    EXPECT_TRUE(sur_sortie_application(essai.application));
    auto fin = issue->get_future();
    ASSERT_EQ(fin.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(fin.get(), "client HTTP arrêté");
    // Later requests are refused at once.
    commun::http::Requete requete;
    requete.url = "http://127.0.0.1:1/";
    auto apres = (*client)->executer(requete);
    ASSERT_FALSE(apres.ok());
    EXPECT_EQ(apres.erreur().message, "client HTTP arrêté");
    ::close(connexion);
    // So are those of the client a task made once told to stop.
    auto fin_tardive = tardive->get_future();
    ASSERT_EQ(fin_tardive.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(fin_tardive.get(), "client HTTP arrêté");

    // The exit over, the process is as it was: a client made now (a later application's, as in a
    // test program run whole) is served.
    essai.application.coeur.reset();
    essai.page.reset();
    auto ensuite = commun::http::Client::creer({});
    ASSERT_TRUE(ensuite.ok());
    std::thread serveur([ecoute] {
        const int c = ::accept(ecoute, nullptr, nullptr);
        if (c < 0) return;
        char tampon[4096];
        (void)::recv(c, tampon, sizeof tampon, 0);
        const std::string_view reponse = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::send(c, reponse.data(), reponse.size(), MSG_NOSIGNAL);
        ::close(c);
    });
    requete.url = "http://127.0.0.1:" + std::to_string(ntohs(adresse.sin_port)) + "/";
    auto servie = (*ensuite)->executer(requete);
    // A refused request never reaches the server: its wait for a connection ends here.
    if (!servie.ok()) ::shutdown(ecoute, SHUT_RDWR);
    serveur.join();
    ASSERT_TRUE(servie.ok()) << servie.erreur().message;
    EXPECT_EQ(servie->statut, 204);
    ::close(ecoute);
}

}  // namespace
}  // namespace quorlin::cadre::sortie
