#include "cadre/demarrage.hpp"

#include "cadre/aiguillage.hpp"
#include "cadre/application.hpp"
#include "cadre/entrees_bureau.hpp"
#include "cadre/instance_unique.hpp"
#include "cadre/liens.hpp"
#include "cadre/preparation.hpp"
#include "cadre/raccourcis.hpp"
#include "cadre/sortie.hpp"
#include "commun/journaliseur.hpp"
#include "commun/taches.hpp"
#include "plateforme/bureau.hpp"
#include "plateforme/mise_a_jour.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace quorlin::cadre::demarrage {
namespace {

constexpr std::size_t PILE_CONTEXTE = 8 * 1024 * 1024;

// An unrecoverable error: its line on standard error, and the process ends at once, without
// unwinding and without the exit handling.
[[noreturn]] void fatal(const std::string& message, int code = 1) {
    const std::string ligne = message + "\n";
    (void)!::write(2, ligne.data(), ligne.size());
    std::_Exit(code);
}

constexpr std::string_view ECHEC_DEMARRAGE = "Quorlin Ruziz n'a pas pu démarrer";

// A failure once the desktop is up: its line on standard error, and, for a user who started the
// program from the desktop's menu, the same in a window with what to do; then the process ends.
[[noreturn]] void fatal_affiche(const std::string& erreur) {
    const std::string ligne = std::string(ECHEC_DEMARRAGE) + " : " + erreur + "\n";
    (void)!::write(2, ligne.data(), ligne.size());
    plateforme::bureau::montrer_echec_demarrage(ECHEC_DEMARRAGE, erreur, conseil_echec_demarrage(erreur));
    std::_Exit(1);
}

struct TravailContexte {
    std::optional<configuration::ContexteApplication> contexte;
};

void* construire(void* donnees) {
    auto* travail = static_cast<TravailContexte*>(donnees);
    try {
        travail->contexte = configuration::construire_contexte(fichiers_page::table_page());
    } catch (const std::exception&) {
        travail->contexte.reset();
    }
    return nullptr;
}

}  // namespace

std::string_view conseil_echec_demarrage(std::string_view erreur) {
    if (erreur.find("secure storage") != std::string_view::npos || erreur.find("Secret Service") != std::string_view::npos ||
        erreur.find("coffre") != std::string_view::npos)
        return "Quorlin Ruziz garde ses clés et ses mots de passe dans le trousseau de votre session, qui est "
               "fermé ou absent. Ouvrez votre session avec son mot de passe (le trousseau s'ouvre avec elle) ou "
               "déverrouillez le trousseau « Connexion » dans « Mots de passe et clés », puis relancez Quorlin Ruziz.";
    return "Relancez Quorlin Ruziz. Si l'erreur revient, lancez-le depuis un terminal pour lire son journal et "
           "transmettez ce message à votre support.";
}

std::optional<configuration::ContexteApplication> construire_contexte_sur_fil() {
    TravailContexte travail;
    pthread_attr_t attributs;
    pthread_attr_init(&attributs);
    pthread_attr_setstacksize(&attributs, PILE_CONTEXTE);
    pthread_t fil;
    const int cree = pthread_create(&fil, &attributs, &construire, &travail);
    pthread_attr_destroy(&attributs);
    if (cree != 0) fatal("Quorlin Ruziz : le fil du contexte de l'application n'a pas pu être créé");
    pthread_join(fil, nullptr);
    return std::move(travail.contexte);
}

int demarrer_application(int argc, char** argv) {
    commun::journaliseur::installer_journaliseur();
    const std::vector<std::string> arguments(argv, argv + argc);
    // A second run of the program for this user hands its arguments to the first and ends here.
    const auto instance = instance_unique::garder_instance_unique(arguments);
    commun::taches::initialiser_runtime();

    // The version that ran before an update is kept until this one starts; now it can go.
    if (const auto& installation = plateforme::mise_a_jour::dossier_installation_par_defaut())
        if (const auto programme = entrees_bureau::programme_courant())
            plateforme::mise_a_jour::retirer_anciennes_versions(*installation, *programme);

    auto construit = construire_contexte_sur_fil();
    if (!construit) fatal("Quorlin Ruziz : le contexte généré a échoué pendant sa création", 101);
    auto contexte = std::make_unique<configuration::ContexteApplication>(std::move(*construit));

    application::Application* application = nullptr;
    auto bureau = plateforme::bureau::creer_bureau(
        {[&contexte](std::string_view chemin) {
             return fichiers_page::servir(*contexte->fichiers_page, chemin);
         },
         [&application](plateforme::bureau::AppelPage appel,
                        std::shared_ptr<plateforme::bureau::Reponse> reponse) {
             aiguillage::traiter_appel_page(*application, std::move(appel), std::move(reponse));
         }});
    if (!bureau) fatal("Quorlin Ruziz n'a pas pu démarrer : " + bureau.erreur());

    auto app = std::make_unique<application::Application>(**bureau, *contexte);
    application = app.get();
    commun::taches::definir_fil_principal(
        [&b = **bureau](std::function<void()> f) { b.poster(std::move(f)); });

    // When the loop turns: the declared window, then the set-up step.
    (*bureau)->poster([&app = *app, &arguments] {
        if (auto f = app.bureau().creer_fenetre(app.contexte().fenetre); !f) fatal_affiche(f.erreur());
        if (auto p = preparation::preparer_application(app, arguments); !p) {
            (void)app.bureau().cacher("main");
            fatal_affiche(p.erreur());
        }
    });
    // A second start's arguments wait in the main loop's queue behind the set-up step.
    std::optional<instance_unique::EcouteInstance> ecoute;
    if (const auto prise = instance.prise())
        ecoute.emplace(*prise, [&b = **bureau, &app = *app](std::vector<std::string> recus) {
            b.poster([&app, recus = std::move(recus)] { liens::sur_seconde_instance(app, recus); });
        });
    (*bureau)->sur_raccourci([&app = *app](std::uint32_t identifiant, bool presse) {
        raccourcis::sur_raccourci(app, identifiant, presse);
    });
    const int code = (*bureau)->executer();
    ecoute.reset();
    const bool arretee = sortie::sur_sortie_application(*app);
    const auto relance = app->relance;
    // No task reaches the window host through the main-thread hand-off any more: waits for it
    // now answer their error at once.
    commun::taches::definir_fil_principal(nullptr);
    if (!arretee) {
        // A task outlived its bound and may still hold the application or reach the window host:
        // both stay, with the context they read, until the process ends.
        (void)app.release();
        (void)bureau->release();
        (void)contexte.release();
    }
    if (relance) {
        // The links of this start were handled already: the new program starts without them.
        const std::string echec = "Quorlin Ruziz n'a pas pu redémarrer : " + plateforme::mise_a_jour::relancer(*relance) + "\n";
        (void)!::write(2, echec.data(), echec.size());
    }
    return code;
}

}  // namespace quorlin::cadre::demarrage
