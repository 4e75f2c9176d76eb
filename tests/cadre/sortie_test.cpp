// The orderly stop at exit: the core's tasks are told to stop and are waited for before the
// window host and the application go, and the page bridge then does nothing any more.

#include "cadre/sortie.hpp"

#include "cadre/pont.hpp"
#include "coeur/construction.hpp"
#include "faux/application_faux.hpp"
#include "faux/coffre_memoire.hpp"
#include "faux/dossier_temporaire.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace quorlin::cadre::sortie {
namespace {

using namespace std::chrono_literals;

TEST(Sortie, LesTachesDuCoeurFinissentAvantLApplication) {
    faux::DossierTemporaire racine;
    auto page = std::make_unique<faux::ApplicationFaux>();
    auto& application = page->application;
    application.pont = std::make_shared<pont::PontApplication>(application);
    auto cree = coeur::construction::creer_coeur({racine / "donnees", "/nulle/part/baresip", std::nullopt},
                                                std::make_shared<faux::CoffreMemoire>(), application.pont);
    ASSERT_TRUE(cree.ok()) << cree.erreur();
    auto noyau = *cree;
    application.coeur = noyau;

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

}  // namespace
}  // namespace quorlin::cadre::sortie
