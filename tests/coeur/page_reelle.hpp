#pragma once
// The real window and page over a core whose engine is the engine stand-in the program ships,
// for tests against real peers (a registrar, a second phone, the fake switchboard): the test
// display, a fresh data folder, the page with the test's driver script, the page-error journal
// the driver writes its steps to, and the orderly exit at the end.

#include "cadre/outils_bureau.hpp"
#include "cadre/programme_essai.hpp"
#include "cadre/sortie.hpp"
#include "coeur/construction.hpp"
#include "coffre/comptes.hpp"
#include "coeur/superviseur.hpp"
#include "faux/coffre_memoire.hpp"
#include "faux/dossier_temporaire.hpp"
#include "faux/environnement.hpp"
#include "faux/registraire.hpp"
#include "moteur/moteur_essai.hpp"
#include "moteur/orphelins.hpp"
#include "velmorand/service_cabinet.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace quorlin::coeur::essai {

inline const std::filesystem::path RELAIS_MOTEUR =
    std::filesystem::path(QR_BINAIRES) / "programmes" / "baresip-quorlin";

// A core over the fake engine playing `scenario`, with the personal account alice@sip.exemple.re.
inline commun::Resultat<std::shared_ptr<coeur::Coeur>> creer_coeur_moteur_faux(
    const std::filesystem::path& dossier, const std::string& scenario, std::shared_ptr<pont::PontInterface> pont) {
    std::filesystem::create_directories(dossier / "moteur");
    moteur::essai::ecrire_texte(dossier / "moteur" / "scenario", scenario);
    auto coffre = std::make_shared<faux::CoffreMemoire>();
    coffre::comptes::CompteSip compte;
    compte.utilisateur = "alice";
    compte.motDePasse = "pw-alice";
    compte.domaine = "sip.exemple.re";
    if (auto ecrit = coffre::comptes::ecrire_compte_sip(*coffre, compte); !ecrit) return commun::erreur(ecrit.erreur());
    return construction::creer_coeur(
        {dossier, moteur::essai::MoteurFaux::executable(), std::nullopt, std::make_shared<::quorlin::velmorand::service_cabinet::ServiceVelmorand>()}, coffre,
        std::move(pont));
}

// The end of a test whose core runs the fake engine: the engine stopped, and any engine process
// still named in the data folder ended.
inline void arreter_moteur_faux(coeur::Coeur& noyau, const std::filesystem::path& dossier) {
    superviseur::MoteurRetire retire;
    {
        std::lock_guard verrou(noyau.verrou);
        retire = superviseur::retirer_moteur(noyau.etat);
    }
    if (retire.pilote) retire.pilote->arreter_moteur_et_attendre(std::chrono::seconds(2));
    moteur::orphelins::arreter_moteurs_orphelins(dossier / "moteur", 0);
}

// What every page test over the real window starts from: the web view's settings for the test
// display, a fresh data folder, the page's files and the program's frame.
struct ProgrammeDansSonDossier {
    faux::VariableEnvironnement webkit{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"};
    faux::DossierTemporaire racine;
    faux::VariableEnvironnement donnees{"XDG_DATA_HOME", racine.chemin().string()};
    std::filesystem::path dossier = racine / "re.quorlin.ruziz";
    essais::TableEssai table;
    essais::ProgrammeEssai programme;
};

struct PageReelle : ::testing::Test, ProgrammeDansSonDossier {
    std::shared_ptr<coeur::Coeur> noyau;

    // Why the test cannot run here (no display, no baresip, kamailio or engine stand-in), or empty.
    static std::string manque() {
        if (std::getenv("DISPLAY") == nullptr) return "pas d'affichage";
        if (!std::filesystem::exists("/usr/bin/baresip") || !faux::Registraire::disponible() ||
            !std::filesystem::exists(RELAIS_MOTEUR))
            return "baresip, kamailio ou baresip-quorlin absent";
        return {};
    }

    // The page with `pilote`, the core over `coffre` reaching the network by loopback, its engine
    // supervisor started when asked, and the main window.
    void monter(const std::string& pilote, std::shared_ptr<faux::CoffreMemoire> coffre, bool superviseur) {
        essais::ajouter_page_programme(table, pilote);
        const auto echec = programme.monter(table, dossier);
        ASSERT_TRUE(echec.empty()) << echec;
        auto cree = construction::creer_coeur(
            {dossier, RELAIS_MOTEUR, std::nullopt, std::make_shared<::quorlin::velmorand::service_cabinet::ServiceVelmorand>()}, std::move(coffre),
            programme.application->pont);
        ASSERT_TRUE(cree.ok()) << cree.erreur();
        noyau = *cree;
        {
            std::lock_guard verrou(noyau->verrou);
            noyau->etat.veille.adresse_reseau = "127.0.0.1";
        }
        programme.application->coeur = noyau;
        if (superviseur) superviseur::lancer_superviseur(noyau);
        ASSERT_TRUE(programme.fenetres->creer_fenetre(programme.contexte->fenetre).ok());
    }

    void TearDown() override {
        if (programme.application) cadre::sortie::sur_sortie_application(*programme.application);
    }

    std::string journal() { return moteur::essai::lire_texte(dossier / "erreurs-interface.log"); }
    bool attendre_journal(const std::string& ligne) {
        return essais::attendre_journal(dossier / "erreurs-interface.log", ligne);
    }
};

}  // namespace quorlin::coeur::essai
