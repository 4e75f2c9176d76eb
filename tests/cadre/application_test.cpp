// The frame as a whole under the test display: the real window host, dispatcher and set-up step,
// and the program itself driven through its tray.

#include "cadre/aiguillage.hpp"
#include "cadre/application.hpp"
#include "cadre/configuration.hpp"
#include "cadre/pont.hpp"
#include "cadre/preparation.hpp"
#include "faux/bureau_faux.hpp"
#include "faux/dossier_temporaire.hpp"
#include "faux/environnement.hpp"
#include "outils_bureau.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace quorlin;
using namespace quorlin::plateforme::bureau;

namespace {

std::string lire(const std::filesystem::path& chemin) {
    std::ifstream flux(chemin, std::ios::binary);
    std::ostringstream contenu;
    contenu << flux.rdbuf();
    return contenu.str();
}

// Passes the answers on, and notes them.
class ReponseNotee final : public Reponse {
public:
    ReponseNotee(std::shared_ptr<Reponse> vraie, std::string message,
                 std::shared_ptr<std::vector<std::string>> notes)
        : vraie_(std::move(vraie)), message_(std::move(message)), notes_(std::move(notes)) {}
    void resoudre(std::string json) override {
        notes_->push_back(message_ + " -> " + json);
        vraie_->resoudre(std::move(json));
    }
    void rejeter(std::string json) override {
        notes_->push_back(message_ + " !> " + json);
        vraie_->rejeter(std::move(json));
    }

private:
    std::shared_ptr<Reponse> vraie_;
    std::string message_;
    std::shared_ptr<std::vector<std::string>> notes_;
};

struct ApplicationEssai : ::testing::Test {
    faux::DossierTemporaire dossier;
    faux::VariableEnvironnement donnees{"XDG_DATA_HOME", dossier.chemin().string()};
    std::optional<cadre::configuration::ContexteApplication> contexte;
    std::unique_ptr<Bureau> bureau;
    std::unique_ptr<cadre::application::Application> application;
    std::shared_ptr<std::vector<std::string>> reponses = std::make_shared<std::vector<std::string>>();

    void demarrer(const cadre::fichiers_page::TablePage& table, std::vector<std::string> arguments) {
        contexte = cadre::configuration::construire_contexte(table);
        auto b = creer_bureau({[&table](std::string_view chemin) {
                                   return cadre::fichiers_page::servir(table, chemin);
                               },
                               [this](AppelPage appel, std::shared_ptr<Reponse> reponse) {
                                   auto notee = std::make_shared<ReponseNotee>(
                                       std::move(reponse), appel.message, reponses);
                                   cadre::aiguillage::traiter_appel_page(*application, std::move(appel),
                                                                         std::move(notee));
                               }});
        ASSERT_TRUE(b.ok()) << b.erreur();
        bureau = std::move(b).valeur();
        application = std::make_unique<cadre::application::Application>(*bureau, *contexte);
        ASSERT_TRUE(bureau->creer_fenetre(contexte->fenetre).ok());
        auto prete = cadre::preparation::preparer_application(*application, arguments);
        ASSERT_TRUE(prete.ok()) << prete.erreur();
    }

    std::filesystem::path fichier_journal() const {
        return dossier / "re.quorlin.ruziz" / "erreurs-interface.log";
    }
    bool attendre_journal(const std::string& texte) {
        return essais::iterer_jusqua(
            [&] { return lire(fichier_journal()).find(texte) != std::string::npos; });
    }
};

TEST_F(ApplicationEssai, LaVraiePageSAfficheEtObtientSaVersion) {
    demarrer(cadre::fichiers_page::table_page(), {"quorlin-ruziz"});
    GtkWindow* w = essais::trouver_fenetre("Quorlin Ruziz");
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(essais::iterer_jusqua([&] {
        return std::find(reponses->begin(), reponses->end(),
                         R"({"commande":"version_appli","args":{}} -> "0.2.12")") != reponses->end();
    }));
    EXPECT_TRUE(essais::iterer_jusqua([&] { return essais::couleurs_fenetre(w) > 1; }));

    // A state with calls, a message and an incoming video call draw without a page error; the
    // link event makes the page call the program, which marks the end of the run.
    application->pont->emettre_etat(*commun::json::analyser(R"({
        "version": "0.2.12", "inscription": {"etat": "inscrit", "detail": null, "identite": "101"},
        "appels": [
          {"id": "a1", "sens": "entrant", "phase": "sonne", "numero": "0692123456", "nom": null,
           "debut": "2026-03-01T08:00:00Z", "decrocheLe": null, "muet": false},
          {"id": "a2", "sens": "sortant", "phase": "en_cours", "numero": "102", "nom": "Accueil",
           "debut": "2026-03-01T08:00:00Z", "decrocheLe": "2026-03-01T08:00:05Z", "muet": true}],
        "ne_pas_deranger": false})"));
    application->pont->emettre_message("Action refusée par le moteur SIP : occupé");
    application->pont->emettre_visio_entrants(*commun::json::analyser(
        R"([{"appel": "v1", "de": {"nom": "Marie", "poste": "103"}, "depuis": null, "expire": null}])"));
    bureau->emettre("transferer", "null");
    bureau->emettre("lien_v2", R"({"genre":"message","jeton":"x"})");
    const auto lien = std::count(reponses->begin(), reponses->end(),
                                 R"({"commande":"lien_v2_en_attente","args":{}} !> "Cette fonction n'est pas encore disponible.")");
    EXPECT_TRUE(essais::iterer_jusqua([&] {
        return std::count(reponses->begin(), reponses->end(),
                          R"({"commande":"lien_v2_en_attente","args":{}} !> "Cette fonction n'est pas encore disponible.")") > lien;
    }));
    EXPECT_EQ(lire(fichier_journal()), "");

    // The compact call window shows the page's mini view, and the main window steps aside.
    const std::string version = R"({"commande":"version_appli","args":{}} -> "0.2.12")";
    cadre::aiguillage::traiter_appel_page(
        *application, {"main", R"({"commande":"mini_fenetre","args":{"active":true}})"},
        std::make_shared<ReponseNotee>(std::make_shared<faux::ReponseEnregistree>(), "mini", reponses));
    EXPECT_TRUE(essais::iterer_jusqua(
        [&] { return std::count(reponses->begin(), reponses->end(), version) == 2; }));
    EXPECT_TRUE(essais::fenetre_visible("Quorlin Ruziz — appel en cours"));
    EXPECT_FALSE(essais::fenetre_visible("Quorlin Ruziz"));
    EXPECT_EQ(lire(fichier_journal()), "");
}

// A page of the test, over the page's own bridge module, that writes what it gets to the
// program's journal of page errors.
TEST_F(ApplicationEssai, LaPageParleAuProgramme) {
    essais::TableEssai table;
    table.ajouter("/index.html",
                  "<!doctype html><html lang=\"fr\"><head>"
                  "<script type=\"module\" src=\"/essai.js\"></script></head>"
                  "<body><div id=\"racine\"></div></body></html>");
    table.ajouter("/assets/pont.js", lire(std::filesystem::path(QR_SOURCES) / "dist/assets/pont.js"));
    table.ajouter("/essai.js", R"(
        import { invoquer, ecouter } from "/assets/pont.js";
        const noter = (texte) => invoquer("journaliser_erreur", { texte });
        ecouter("message", (m) => noter("reçu " + m));
        invoquer("version_appli").then((v) => noter("version " + v));
        invoquer("plugin:window|set_title", { titre: "x" }).catch((e) => noter("refus " + e));
        invoquer("appeler", {}).catch((e) => noter("refus " + e));
        await noter("prête");
    )");
    demarrer(table.table(), {"quorlin-ruziz"});

    ASSERT_TRUE(attendre_journal("[interface] prête\n"));
    EXPECT_TRUE(attendre_journal("[interface] version 0.2.12\n"));
    EXPECT_TRUE(attendre_journal(
        "[interface] refus Command plugin:window|set_title not allowed by ACL\n"));
    EXPECT_TRUE(attendre_journal("[interface] refus invalid args `numero` for command `appeler`: "
                                 "command appeler missing required key numero\n"));

    application->pont->emettre_message("Bonjour « vous »");
    EXPECT_TRUE(attendre_journal("[interface] reçu Bonjour « vous »\n"));

    // Closing the main window hides it; the page lives on.
    ASSERT_TRUE(essais::fenetre_visible("Quorlin Ruziz"));
    ASSERT_TRUE(bureau->fermer("main").ok());
    EXPECT_TRUE(essais::iterer_jusqua([] { return !essais::fenetre_visible("Quorlin Ruziz"); }));
    EXPECT_TRUE(bureau->existe("main"));
    application->pont->emettre_message("cachée");
    EXPECT_TRUE(attendre_journal("[interface] reçu cachée\n"));
}

// The program itself, on a session bus of its own with a stand-in panel: its tray menu is the
// program's, and choosing "Quitter" there ends it with status 0.
TEST(Programme, QuitterDepuisLeMenuDuPlateau) {
    const auto [code, sortie] = essais::executer_programme(
        {"/usr/bin/python3", std::string(QR_SOURCES) + "/tests/cadre/plateau_quitter.py",
         std::string(QR_BINAIRES) + "/programmes/quorlin-ruziz",
         std::string(QR_SOURCES) + "/tests/cadre/veilleur_plateau.py"});
    EXPECT_EQ(code, 0) << sortie;
    EXPECT_NE(sortie.find("id quorlin\ntitre Quorlin Ruziz\n"), std::string::npos) << sortie;
    EXPECT_NE(sortie.find("menu Afficher Quorlin Ruziz|Ne pas déranger|-|Quitter\ncoche [0]\n"),
              std::string::npos)
        << sortie;
    EXPECT_NE(sortie.find("code 0\n"), std::string::npos) << sortie;
}

TEST(Programme, SansAffichageUneLigneClaire) {
    const auto [code, sortie] = essais::executer_programme(
        {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
         std::string(QR_BINAIRES) + "/programmes/quorlin-ruziz"},
        true);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(sortie,
              "Quorlin Ruziz n'a pas pu démarrer : aucun affichage : ni DISPLAY ni WAYLAND_DISPLAY "
              "ne désigne un écran ouvert\n");
}

}  // namespace
