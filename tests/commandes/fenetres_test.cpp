#include "commandes/fenetres.hpp"

#include "cadre/aiguillage.hpp"
#include "cadre/configuration.hpp"
#include "faux/application_faux.hpp"
#include "faux/coeur_essai.hpp"
#include "faux/dossier_temporaire.hpp"
#include "faux/serveur_https.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

using namespace quorlin;
using namespace quorlin::commandes::fenetres;

namespace {

struct CommandesEssai : ::testing::Test, faux::ApplicationFaux {
    static Reponse nul() { return resolu("null"); }
};

TEST(Fenetres, AdressesExternes) {
    struct Cas { std::string_view adresse; bool permise; };
    const Cas cas[] = {
        {"tel:112", true},
        {"tel:+262692123456#*", true},
        {"tel:12", false},
        {"tel:0692a", false},
        {"TEL:0692123456", false},
        {"tel:1234567890123456789012", false},   // 24 bytes and more
        {"tel:123456789012345678901", false},
        {"tel:12345678901234567890", true},
        {"https://velmorand.fr/aide", true},
        {"https://cabinet.velmorand.fr/", true},
        {"https://tile.openstreetmap.org/1/2/3.png", true},
        {"https://evilvelmorand.fr/", false},
        {"https://velmorand.fr.evil.com/", false},
        {"https://moi@velmorand.fr/", false},
        {"https://moi:secret@velmorand.fr/", false},
        {"https://@velmorand.fr/", false},
        {"http://velmorand.fr/", false},
        {"mailto:contact@velmorand.fr", false},
        {"javascript:alert(1)", false},
    };
    for (const auto& c : cas) EXPECT_EQ(adresse_externe_permise(c.adresse), c.permise) << c.adresse;
    EXPECT_TRUE(hote_autorise("quorlin.re"));
    EXPECT_FALSE(hote_autorise("xquorlin.re"));
}

TEST_F(CommandesEssai, OuvrirExterneEtMaj) {
    EXPECT_EQ(commande("ouvrir_externe", R"({"url":"tel:112"})"), nul());
    EXPECT_EQ(commande("ouvrir_externe", R"({"url":"tel:12"})"), rejet("Adresse refusée."));
    bureau.faire_echouer_ouverture("aucun programme pour tel:");
    EXPECT_EQ(commande("ouvrir_externe", R"({"url":"tel:0692123456"})"),
              rejet("L'adresse ne s'ouvre pas."));

    const std::string dossier(cadre::configuration::DOSSIER_MAJ);
    const std::string page(cadre::configuration::PAGE_APPLICATION);
    EXPECT_EQ(commande("ouvrir_maj", R"({"url":")" + dossier + R"("})"), nul());
    EXPECT_EQ(commande("ouvrir_maj", R"({"url":")" + page + R"("})"), nul());
    EXPECT_EQ(commande("ouvrir_maj", R"({"url":")" + page + R"(/x"})"), rejet(TEXTE_REFUS_MAJ));
    EXPECT_EQ(commande("ouvrir_maj", R"({"url":")" + dossier.substr(0, dossier.size() - 1) + R"("})"),
              rejet(TEXTE_REFUS_MAJ));
    bureau.faire_echouer_ouverture("navigateur absent");
    EXPECT_EQ(commande("ouvrir_maj", R"({"url":")" + dossier + R"(v1"})"), rejet("navigateur absent"));
    EXPECT_EQ(bureau.adresses_ouvertes(), (std::vector<std::string>{"tel:112", dossier, page}));

    EXPECT_EQ(commande("installer_maj", R"({"url":")" + dossier + R"(x.deb"})"),
              rejet(TEXTE_MAJ_ANDROID));
    EXPECT_EQ(commande("installer_maj", R"({"url":")" + page + R"("})"), rejet(TEXTE_REFUS_MAJ));
    EXPECT_EQ(commande("version_appli"), resolu("\"0.2.12\""));
}

TEST(Fenetres, AdressesDuCabinet) {
    const std::string_view cabinet = "https://cabinet.velmorand.fr";
    struct Cas { std::string_view adresse; bool permise; };
    const Cas cas[] = {
        {"https://cabinet.velmorand.fr", true},
        {"https://cabinet.velmorand.fr/", true},
        {"https://cabinet.velmorand.fr/fiche?id=3#notes", true},
        {"https://cabinet.velmorand.frevil.com/", false},
        {"https://cabinet.velmorand.fr.evil.com/", false},
        {"https://cabinet.velmorand.fr?x=1", false},
        {"https://cabinet.velmorand.fr:443/fiche", false},
        {"https://CABINET.velmorand.fr/fiche", false},
        {"http://cabinet.velmorand.fr/fiche", false},
        // Starting like the office's address is not enough: the whole address must read as one.
        {"https://cabinet.velmorand.fr/fi che", false},
        {"https://cabinet.velmorand.fr/\n--help", false},
        {"https://cabinet.velmorand.fr/%zz", false},
        {"", false},
    };
    for (const auto& c : cas) EXPECT_EQ(adresse_du_cabinet(c.adresse, cabinet), c.permise) << c.adresse;
    EXPECT_TRUE(adresse_du_cabinet("https://127.0.0.1:8443/fiche", "https://127.0.0.1:8443"));
    EXPECT_FALSE(adresse_du_cabinet("https://127.0.0.1:8443@evil.com/", "https://127.0.0.1:8443"));
    EXPECT_FALSE(adresse_du_cabinet("https://x/", ""));
}

TEST_F(CommandesEssai, OuvrirUrlDuCabinetAppaire) {
    faux::CoeurEssai banc;
    application.coeur = banc.coeur;
    EXPECT_EQ(commande("ouvrir_url", R"({"url":"https://cabinet.velmorand.fr/fiche"})"),
              rejet(NON_APPAIRE_VELMORAND));
    {
        std::lock_guard verrou(banc.coeur->verrou);
        banc.coeur->etat.velmorand.velmorand_origine = "https://cabinet.velmorand.fr";
    }
    EXPECT_EQ(commande("ouvrir_url", R"({"url":"https://cabinet.velmorand.fr"})"), nul());
    EXPECT_EQ(commande("ouvrir_url", R"({"url":"https://cabinet.velmorand.fr/fiche"})"), nul());
    EXPECT_EQ(commande("ouvrir_url", R"({"url":"https://cabinet.velmorand.frevil"})"), rejet(HORS_DU_CABINET));
    EXPECT_EQ(commande("ouvrir_url", R"({"url":"https://velmorand.fr/"})"), rejet(HORS_DU_CABINET));
    bureau.faire_echouer_ouverture("aucun navigateur");
    EXPECT_EQ(commande("ouvrir_url", R"({"url":"https://cabinet.velmorand.fr/x"})"), rejet("aucun navigateur"));
    EXPECT_EQ(bureau.adresses_ouvertes(), (std::vector<std::string>{"https://cabinet.velmorand.fr",
                                                                    "https://cabinet.velmorand.fr/fiche"}));
}

TEST_F(CommandesEssai, MiniFenetre) {
    ASSERT_TRUE(bureau.creer_fenetre(cadre::configuration::fenetre_principale()).ok());
    EXPECT_EQ(commande("mini_fenetre", R"({"active":true})"), nul());
    EXPECT_EQ(commande("mini_fenetre", R"({"active":true})"), nul());
    EXPECT_EQ(commande("mini_fenetre", R"({"active":false})"), nul());
    EXPECT_EQ(commande("mini_fenetre", R"({"active":true})"), nul());
    EXPECT_EQ(bureau.operations(),
              (std::vector<std::string>{"creer main", "creer mini", "cacher main", "montrer mini",
                                        "cacher main", "fermer mini", "detruite mini",
                                        "deminimiser main", "montrer main", "focaliser main",
                                        "creer mini", "cacher main"}));
    const auto mini = bureau.fenetres_creees().back();
    EXPECT_EQ(mini.etiquette, "mini");
    EXPECT_EQ(mini.titre, "Quorlin Ruziz — appel en cours");
    EXPECT_EQ(mini.adresse, "index.html?vue=mini");
    EXPECT_EQ(std::pair(mini.largeur, mini.hauteur), std::pair(320, 72));
    EXPECT_FALSE(mini.redimensionnable || mini.decoree || mini.barre_taches);
    EXPECT_TRUE(mini.toujours_dessus);
    EXPECT_TRUE(mini.page_propre);
}

TEST(Fenetres, TexteDuJournal) {
    struct Cas { std::string entree, attendu; };
    const Cas cas[] = {
        {"a\nb", "a | b"},
        {"a\tb\rc\x7f" "d", "abcd"},
        {"é\u0085\u009fê", "éê"},
        {std::string(5000, 'x'), std::string(4000, 'x')},
        // Counted in characters, a line feed counting as one.
        {std::string(3999, 'x') + "\né", std::string(3999, 'x') + " | "},
        {std::string(4000, 'x') + "é", std::string(4000, 'x')},
        {std::string(3999, 'x') + "éé", std::string(3999, 'x') + "é"},
    };
    for (const auto& c : cas) EXPECT_EQ(nettoyer_texte_journal(c.entree), c.attendu);

    using namespace std::chrono;
    const commun::temps::Instant t{sys_days{2026y / March / 1} + 8h + 5min + 3s + 250ms};
    EXPECT_EQ(ligne_journal(t, "a | b"), "2026-03-01T08:05:03.250+00:00 [interface] a | b\n");
    EXPECT_EQ(ligne_journal(commun::temps::Instant{sys_days{2026y / March / 1}}, ""),
              "2026-03-01T00:00:00+00:00 [interface] \n");
}

TEST(Fenetres, ReductionDuJournal) {
    EXPECT_EQ(reduire_journal(std::string(64'000, 'a')).size(), 64'000u);
    std::string long_ = std::string(32'001, 'b') + std::string(32'000, 'c');
    EXPECT_EQ(reduire_journal(long_), std::string(32'000, 'c'));
    // The cut falls inside "é" (two bytes): it moves back to its first byte.
    std::string coupe = std::string(32'000, 'x') + "é" + std::string(31'999, 'y');
    EXPECT_EQ(reduire_journal(coupe), "é" + std::string(31'999, 'y'));
    EXPECT_EQ(reduire_journal("ok\xff"), "");
    EXPECT_EQ(reduire_journal("\xc3"), "");
    EXPECT_EQ(reduire_journal("\xed\xa0\x80"), "");   // a surrogate
    EXPECT_EQ(reduire_journal("déjà\n"), "déjà\n");
}

TEST_F(CommandesEssai, JournaliserErreurEcritLaLigne) {
    faux::DossierTemporaire dossier;
    application.dossier_donnees = dossier / "donnees";
    const auto fichier = dossier / "donnees" / "erreurs-interface.log";
    {
        std::filesystem::create_directories(dossier / "donnees");
        std::ofstream(fichier) << std::string(64'001, 'v');
    }
    EXPECT_EQ(commande("journaliser_erreur", R"({"texte":"TypeError: x\nligne 2"})"), nul());
    EXPECT_EQ(commande("journaliser_erreur", R"({"texte":"deuxième"})"), nul());
    std::ifstream flux(fichier);
    std::string contenu((std::istreambuf_iterator<char>(flux)), std::istreambuf_iterator<char>());
    ASSERT_GT(contenu.size(), 32'000u);
    EXPECT_EQ(contenu.substr(0, 32'000), std::string(32'000, 'v'));
    const std::string lignes = contenu.substr(32'000);
    EXPECT_NE(lignes.find("+00:00 [interface] TypeError: x | ligne 2\n"), std::string::npos);
    EXPECT_TRUE(lignes.ends_with("+00:00 [interface] deuxième\n"));
    EXPECT_EQ(std::count(lignes.begin(), lignes.end(), '\n'), 2);
}

// A journal that cannot be written fails the command with the system's words; one that is not a
// regular file is never read (a pipe would hold the page's call for ever) and is started afresh.
TEST_F(CommandesEssai, JournaliserErreurSansAttenteNiSucces) {
    faux::DossierTemporaire dossier;
    application.dossier_donnees = dossier / "donnees";
    const auto fichier = dossier / "donnees" / "erreurs-interface.log";
    std::filesystem::create_directories(fichier / "dedans");
    EXPECT_EQ(commande("journaliser_erreur", R"({"texte":"perdue"})"), rejet("Is a directory (os error 21)"));

    std::filesystem::remove_all(fichier);
    ASSERT_EQ(::mkfifo(fichier.c_str(), 0600), 0);
    EXPECT_EQ(commande("journaliser_erreur", R"({"texte":"gardée"})"), nul());
    std::ifstream flux(fichier);
    std::string contenu((std::istreambuf_iterator<char>(flux)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(contenu.ends_with("+00:00 [interface] gardée\n")) << contenu;
}

TEST(Fenetres, Manifeste) {
    faux::ServeurHttps serveur;
    serveur.repondre("GET", "/maj/latest.json", {.corps = R"({"version":"0.3.0","notes":"x"})"});
    serveur.repondre("GET", "/absent.json", {.statut = 404, .corps = "introuvable"});
    serveur.repondre("GET", "/texte.json", {.corps = "pas du JSON"});
    auto lire = [&](std::string chemin) {
        return lire_manifeste(serveur.origine() + chemin, "0.2.12", serveur.fichier_ac());
    };
    auto bon = lire("/maj/latest.json");
    ASSERT_TRUE(bon.ok()) << bon.erreur();
    EXPECT_EQ(commun::json::ecrire(*bon),
              R"({"manifeste":{"version":"0.3.0","notes":"x"},"versionLocale":"0.2.12"})");
    EXPECT_EQ(serveur.requetes()[0].entete("user-agent"), "Quorlin-Ruziz/0.2.12");
    auto absent = lire("/absent.json");
    ASSERT_FALSE(absent.ok());
    EXPECT_EQ(absent.erreur(), "Le serveur a répondu 404.");
    auto texte = lire("/texte.json");
    ASSERT_FALSE(texte.ok());
    EXPECT_TRUE(texte.erreur().starts_with("Réponse illisible : ")) << texte.erreur();
}

}  // namespace
