#pragma once
// The personal messaging view under the test display: the real page files, with a driver script
// beside them, in the real window host and dispatcher, over Alice's personal space, while Bob's
// installation, in this process, talks to her through the fake relay over HTTPS. The driver
// notes its steps in the page-error journal, which the test waits on.

#include "banc.hpp"

#include "cadre/application.hpp"
#include "cadre/outils_bureau.hpp"
#include "cadre/programme_essai.hpp"
#include "faux/coeur_essai.hpp"
#include "faux/environnement.hpp"
#include "faux/polkit_faux.hpp"
#include "natif/services_linux.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

namespace quorlin::e2e::essais {

inline std::string lire_texte(const std::filesystem::path& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// What zbarimg, a reader independent of the program, reads in a screenshot of captures/: its exit
// status and the code's text followed by a new line.
inline std::pair<int, std::string> lire_qr_capture(const std::string& capture) {
    return quorlin::essais::executer_programme(
        {"/usr/bin/zbarimg", "--raw", "-q", (std::filesystem::path(QR_BINAIRES) / "captures" / (capture + ".png")).string()});
}

class BancPage : public BancRelais {
protected:
    explicit BancPage(std::string pilote) : pilote_(std::move(pilote)) {}

    faux::VariableEnvironnement webkit{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"};
    std::optional<faux::CoeurEssai> essai;
    quorlin::essais::TableEssai table;
    quorlin::essais::ProgrammeEssai programme;
    Installation bob;
    // Moves the long synchronisation's clock forward, in seconds.
    std::shared_ptr<std::atomic<int>> decalage = std::make_shared<std::atomic<int>>(0);

    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "pas d'affichage";
        BancRelais::SetUp();
        quorlin::essais::ajouter_page_programme(table, pilote_);
        essai.emplace();
        ASSERT_EQ(programme.monter(table, essai->racine / "donnees"), "");
        essai->coeur->pont = programme.application->pont;
        programme.application->coeur = essai->coeur;
        programme.application->coffre = essai->coffre;
        programme.application->e2e = std::make_shared<etat::EtatE2e>(essai->racine / "donnees" / "e2e", essai->coffre);
        programme.application->e2e->horloge = [d = decalage] {
            return std::chrono::steady_clock::now() + std::chrono::seconds(d->load());
        };
        // Alice's account session, verified by the account service.
        essai->coffre->poser(entrees::SESSION_MOBILE, R"({"jeton":"jeton-de-alice-0123456789","compteId":"alice"})");
        essai->coffre->poser(entrees::COMPTE_TITULAIRE, "alice");
        relais.accepter_jeton("jeton-de-alice-0123456789", "alice");
        ouvrir_pret(bob, "bob");
        ASSERT_NO_FATAL_FAILURE(avant_fenetre());
        ASSERT_TRUE(programme.fenetres->creer_fenetre(programme.contexte->fenetre).ok());
    }

    // What a test sets up before the page starts (other installations, native services).
    virtual void avant_fenetre() {}
    // The page's identity confirmations are asked of `polkit`, which grants them.
    void confirmer_par(faux::PolkitFaux& polkit) {
        polkit.autoriser({std::string(natif::services_linux::ACTION_POLKIT)});
        programme.application->natif = std::make_shared<natif::services_natifs::EtatNatif>();
        programme.application->natif->services = std::make_shared<natif::services_linux::ServicesNatifsLinux>(
            essai->coffre, natif::services_linux::ConfigurationNatif{.module_pkcs11 = std::nullopt,
                                                                     .etiquette_jeton = std::nullopt,
                                                                     .adresse_bus_polkit = polkit.adresse(),
                                                                     .telechargements = std::nullopt});
    }

    std::string journal() const { return lire_texte(essai->chemin("erreurs-interface.log")); }
    // Screenshots of the personal view `nom` in both themes at 1,280 × 800 and 1,024 × 640, each
    // with nothing a user would find wrong in it.
    void capturer_perso(const std::string& nom) {
        GtkWindow* principale = quorlin::essais::trouver_fenetre(programme.contexte->fenetre.titre);
        ASSERT_NE(principale, nullptr);
        for (const auto& [largeur, hauteur] : {std::pair{1280, 800}, std::pair{1024, 640}})
            for (const std::string theme : {"clair", "sombre"})
                EXPECT_EQ(quorlin::essais::capturer_vue(*programme.fenetres, principale, essai->chemin("erreurs-interface.log"),
                                                        largeur, hauteur, nom + "-" + theme + "-" + std::to_string(largeur),
                                                        "perso", theme),
                          "rien à redire");
    }
    bool attendre_journal(const std::string& ligne) {
        return quorlin::essais::attendre_journal(essai->chemin("erreurs-interface.log"), ligne);
    }

private:
    std::string pilote_;
};

}  // namespace quorlin::e2e::essais
