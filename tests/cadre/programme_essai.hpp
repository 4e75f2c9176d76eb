#pragma once
// The program's frame over a test's page table, built as set-up builds it: the desktop whose page
// calls go to the command dispatcher, and the application on it with its data folder and page
// bridge. Page tests then add their own core and open the main window.

#include "cadre/aiguillage.hpp"
#include "cadre/application.hpp"
#include "cadre/configuration.hpp"
#include "cadre/fichiers_page.hpp"
#include "cadre/pont.hpp"
#include "commandes/table.hpp"
#include "outils_bureau.hpp"
#include "plateforme/bureau.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quorlin::essais {

struct ProgrammeEssai {
    std::optional<cadre::configuration::ContexteApplication> contexte;
    std::unique_ptr<plateforme::bureau::Bureau> fenetres;
    std::unique_ptr<cadre::application::Application> application;
    // The web view's simulated camera and microphone (for the video room's page).
    bool capture_simulee = false;

    ProgrammeEssai() = default;
    ProgrammeEssai(const ProgrammeEssai&) = delete;
    ProgrammeEssai& operator=(const ProgrammeEssai&) = delete;
    // As the exit does before the application goes: a core task still running reaches nothing.
    ~ProgrammeEssai() {
        if (!application) return;
        if (auto pont = std::dynamic_pointer_cast<cadre::pont::PontApplication>(application->pont)) pont->fermer();
    }

    // The table must outlive the frame: the desktop serves the page from it. Answers the desktop's
    // error text, or an empty text once everything is built.
    std::string monter(TableEssai& table, const std::filesystem::path& donnees) {
        commandes::table::brancher_commandes();
        contexte = cadre::configuration::construire_contexte(table.table());
        auto bureau = plateforme::bureau::creer_bureau(
            {[&table](std::string_view chemin) { return cadre::fichiers_page::servir(table.table(), chemin); },
             [this](plateforme::bureau::AppelPage appel, std::shared_ptr<plateforme::bureau::Reponse> reponse) {
                 cadre::aiguillage::traiter_appel_page(*application, std::move(appel), std::move(reponse));
             },
             false, capture_simulee});
        if (!bureau.ok()) return bureau.erreur();
        fenetres = std::move(bureau).valeur();
        application = std::make_unique<cadre::application::Application>(*fenetres, *contexte);
        application->dossier_donnees = donnees;
        application->pont = std::make_shared<cadre::pont::PontApplication>(*application);
        return {};
    }
};

}  // namespace quorlin::essais
