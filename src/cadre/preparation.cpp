#include "cadre/preparation.hpp"

#include "cadre/application.hpp"
#include "cadre/configuration.hpp"
#include "cadre/entrees_bureau.hpp"
#include "cadre/liens.hpp"
#include "cadre/plateau.hpp"
#include "cadre/pont.hpp"
#include "cadre/raccourcis.hpp"
#include "cadre/rafraichissement.hpp"
#include "coeur/construction.hpp"
#include "coeur/entretien.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/evenements.hpp"
#include "coeur/ne_pas_deranger.hpp"
#include "coeur/superviseur.hpp"
#include "coeur/surveillance.hpp"
#include "coffre/coffre.hpp"
#include "coffre/comptes.hpp"
#include "commun/journaliseur.hpp"
#include "commun/taches.hpp"
#include "commun/texte.hpp"
#include "e2e/etat.hpp"
#include "moteur/orphelins.hpp"
#include "natif/services_linux.hpp"
#include "natif/services_natifs.hpp"
#include "securite/requetes_v2.hpp"
#include "standard/annuaire_standard.hpp"
#include "standard/appairage.hpp"
#include "standard/branchement_standard.hpp"
#include "standard/client_standard.hpp"
#include "standard/lien_standard.hpp"
#include "standard/presence.hpp"
#include "standard/visio.hpp"
#include "velmorand/file.hpp"
#include "velmorand/service_cabinet.hpp"
#include "velmorand/televersement.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace quorlin::cadre::preparation {
namespace {

// The stopped orphans are the core's news: its target carries the line.
constexpr std::string_view CIBLE = "quorlin_ruziz_lib::coeur";

// The engine stand-in's file name beside the program: it drives the platform's baresip.
constexpr std::string_view NOM_MOTEUR = "baresip-quorlin";

// Until the housekeeping task takes them with its issue: once a second, a timed do-not-disturb
// pause that has reached its end is switched off, and the tray's mark follows. One of the core's
// tasks: the orderly stop ends it and waits for it before the application goes.
void surveiller_fin_pause(application::Application& application, std::shared_ptr<coeur::coeur::Coeur> noyau) {
    for (;;) {
        if (noyau->taches.attendre_arret(std::chrono::seconds(1))) return;
        if (!coeur::ne_pas_deranger::terminer_pause_echue(*noyau)) continue;
        try {
            commun::taches::sur_fil_principal([&application] { application.bureau().cocher("npd", false); });
        } catch (const std::logic_error&) {
            return;   // the main loop has ended
        }
    }
}

}  // namespace

commun::Resultat<std::filesystem::path> dossier_donnees(const char* xdg_data_home, const char* home) {
    std::filesystem::path base;
    if (xdg_data_home != nullptr && std::filesystem::path(xdg_data_home).is_absolute())
        base = xdg_data_home;
    else if (home != nullptr && std::filesystem::path(home).is_absolute())
        base = std::filesystem::path(home) / ".local" / "share";
    else
        return commun::erreur("Le dossier des données est introuvable : ni XDG_DATA_HOME ni HOME.");
    return base / std::string(configuration::IDENTIFIANT);
}

std::filesystem::path chemin_moteur(const char* variable,
                                    std::optional<std::filesystem::path> executable) {
    if (variable != nullptr && commun::texte::utf8_valide(variable)) return variable;
    if (executable && executable->has_parent_path())
        return executable->parent_path() / std::string(NOM_MOTEUR);
    return std::string(NOM_MOTEUR);
}

bool demande_minimise(const std::vector<std::string>& arguments) {
    return std::find(arguments.begin(), arguments.end(), "--minimise") != arguments.end();
}

commun::Resultat<void> preparer_application(application::Application& application,
                                            const std::vector<std::string>& arguments) {
    // 1. The data folder (the core creates it).
    auto dossier = dossier_donnees(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
    if (!dossier) return commun::erreur(dossier.erreur());
    application.dossier_donnees = *dossier;

    // 2. The vault, one object for the core and the end-to-end store.
    application.coffre = std::make_shared<coffre::coffre::CoffreSysteme>();

    // 3. The native-services state: the platform's services over the vault.
    application.natif = std::make_shared<natif::services_natifs::EtatNatif>();
    application.natif->services = std::make_shared<natif::services_linux::ServicesNatifsLinux>(
        application.coffre, natif::services_linux::ConfigurationNatif{});

    // 4. The end-to-end store over the folder "e2e" (created by its first write).
    application.e2e = std::make_shared<e2e::etat::EtatE2e>(*dossier / "e2e", application.coffre);

    // 5. The engine the core will start.
    application.chemin_moteur = chemin_moteur(std::getenv("QUORLIN_BARESIP"), entrees_bureau::programme_courant());

    // 6. The page bridge: it can emit from now on.
    application.pont = std::make_shared<pont::PontApplication>(application);

    // The core reaches the switchboard link through what the link installs, from its first task on.
    standard::branchement_standard::brancher_acces_standard();

    // 7. The core, from the data folder, the engine path, the office service, the vault and the
    //    bridge.
    auto cree = coeur::construction::creer_coeur(
        {*dossier, application.chemin_moteur, std::nullopt, std::make_shared<velmorand::service_cabinet::ServiceVelmorand>()},
        application.coffre, application.pont);
    if (!cree) return commun::erreur(cree.erreur());
    const auto noyau = *cree;
    application.coeur = noyau;
    // The end-to-end client reaches the account service where the station was paired.
    securite::requetes_v2::installer_coeur_compte(noyau);

    // 8. The wipe hooks, in this order: the local end-to-end state, then the device key.
    coeur::coeur::ajouter_effacement(*noyau, [e2e = application.e2e]() { return e2e::etat::e2e_effacer_local(*e2e); });
    coeur::coeur::ajouter_effacement(*noyau, [&application]() -> commun::Resultat<void> {
        auto services = natif::services_natifs::obtenir_services_natifs(application.natif);
        if (!services) return commun::erreur(std::move(services).erreur());
        return (*services)->effacer_cle_appareil();
    });

    // 9. An engine left running by an earlier run of the program is stopped.
    const std::size_t orphelins = moteur::orphelins::arreter_moteurs_orphelins(*dossier / "moteur", 1);
    if (orphelins > 0)
        commun::journaliseur::journal_avert(
            CIBLE, "{} moteur(s) SIP orphelin(s) d'une session précédente arrêté(s)", orphelins);

    // A shared station's occupant session survives a restart of the program.
    if (const auto compte = coffre::comptes::lire_compte_standard(*application.coffre))
        if (auto jeton = application.coffre->lire(coffre::coffre::entrees::OCCUPANT_POSTE); jeton && *jeton)
            standard::client_standard::definir_jeton_occupant(compte->utilisateur, std::move(**jeton));

    // 10. The engine supervisor, the core's event loop, and the other background tasks; the end
    //     of a timed do-not-disturb pause is watched by the frame's own task.
    coeur::evenements::definir_relecture_annuaire(standard::annuaire_standard::relire_annuaire);
    coeur::surveillance::definir_actualisation_presence(
        [](const std::shared_ptr<coeur::coeur::Coeur>& c) { return standard::presence::actualiser_presence(c).ok(); });
    standard::appairage::definir_installation_annuaire(
        [](const std::shared_ptr<coeur::coeur::Coeur>& c, standard::modeles::annuaire::AnnuairePostes annuaire) {
            standard::annuaire_standard::appliquer_annuaire(c, std::move(annuaire), std::nullopt);
        });
    coeur::superviseur::lancer_superviseur(noyau);
    noyau->taches.lancer([noyau] { coeur::entretien::tache_entretien(noyau); });
    noyau->taches.lancer([noyau] { standard::lien_standard::tache_lien_standard(noyau); });
    noyau->taches.lancer([noyau] { standard::visio::surveiller_visio(noyau); });
    noyau->taches.lancer([noyau] { coeur::surveillance::surveiller_inscription(noyau); });
    noyau->taches.lancer([noyau] { rafraichissement::boucle_rafraichissement(noyau); });
    noyau->taches.lancer([noyau] { velmorand::file::envoyer_file_velmorand(noyau); });
    noyau->taches.lancer([noyau] { velmorand::televersement::televerser_enregistrements(noyau); });
    noyau->taches.lancer([&application, noyau] { surveiller_fin_pause(application, noyau); });
    // 13. The audio devices, listed once at start so that the page can offer them before any
    //     account exists (the engine supervisor lists them again at each engine start).
    noyau->taches.lancer([noyau] { coeur::construction::lister_peripheriques_demarrage(noyau); });

    // 14. The program is the user's handler of its links, made so at every start (another
    //     program may have taken them meanwhile). The desktop's tools are waited for away from the
    //     main thread; a failure changes nothing else.
    if (auto programme = entrees_bureau::programme_courant())
        commun::taches::lancer_tache(
            [programme = *programme] { (void)entrees_bureau::installer_gestionnaire_liens(programme); });

    // 16.
    const bool minimise = demande_minimise(arguments);

    // 17. Launch at log-on, the global shortcuts and the mini window follow the settings.
    coffre::reglages::Reglages reglages;
    {
        std::lock_guard verrou(noyau->verrou);
        reglages = noyau->etat.reglages;
    }
    raccourcis::enregistrer_raccourcis(application, nullptr, reglages);

    // 18. The links among the start-up arguments.
    for (std::size_t i = 1; i < arguments.size(); ++i)
        if (!arguments[i].starts_with("--")) liens::traiter_lien(application, arguments[i]);

    // 19. The tray, its do-not-disturb mark from the state.
    const bool ne_pas_deranger = coeur::etat_interface::construire_etat_interface(*noyau).ne_pas_deranger;
    if (auto plateau = plateau::construire_plateau(application, ne_pas_deranger); !plateau)
        return commun::erreur(plateau.erreur());

    // 20. Hidden first when started with "--minimise", then closing only hides it.
    auto& bureau = application.bureau();
    if (bureau.existe("main")) {
        if (minimise) (void)bureau.cacher("main");
        bureau.sur_evenement("main", [&application](plateforme::bureau::EvenementFenetre e) {
            return plateau::sur_evenement_fenetre_principale(application, e);
        });
    }
    return {};
}

}  // namespace quorlin::cadre::preparation
