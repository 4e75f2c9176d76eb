// The update offer as a user meets it: the real page files (with a small driver beside them) in
// the real window host and dispatcher, checking the fake update server from Réglages › Mise à
// jour. The page looks by itself once it has the phone's state: when the user keeps the choice
// the offer is shown and nothing installs until asked; the offer is pictured in both themes at
// both sizes; an archive that does not match its signature is refused on the page with the
// program's words and nothing installed; the good one installs, and the page asks for the restart
// into it. When the program may update itself it installs and restarts unasked, but only once no
// call is open.

#include "cadre/application.hpp"
#include "cadre/outils_bureau.hpp"
#include "cadre/programme_essai.hpp"
#include "coeur/etat_interface.hpp"
#include "commun/base64.hpp"
#include "faux/coeur_essai.hpp"
#include "faux/environnement.hpp"
#include "faux/serveur_maj.hpp"
#include "plateforme/mise_a_jour.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace quorlin::cadre {
namespace {

namespace maj = plateforme::mise_a_jour;
namespace fs = std::filesystem;

std::string lire_fichier_page_maj(const fs::path& chemin) {
    std::ifstream flux(chemin, std::ios::binary);
    return {std::istreambuf_iterator<char>(flux), std::istreambuf_iterator<char>()};
}

const std::string PILOTE_MAJ = essais::PRELUDE_PILOTE + R"(
const $ = (s) => document.querySelector(s);
const bouton = (t) => [...document.querySelectorAll(".maj button")].find((b) => b.textContent === t && !b.disabled);
const suite = () => new Promise((r) => { const fin = ecouter("essai_suite", () => { fin(); r(); }); });

document.querySelector(".navigation button[data-vue='reglages']").click();
document.querySelector(".sections button[data-section='maj']").click();
await attendre(() => $("#maj-version").textContent.endsWith("0.2.12"), "version");
await noter("version " + $("#maj-version").textContent);
await attendre(() => visible($(".offre-maj")), "offre d'elle-même");
await noter("offre d'elle-même " + $(".offre-maj h3").textContent);
const regardee = suite();
await noter("rien d'installé ?");
await regardee;
bouton("Rechercher une mise à jour").click();
await attendre(() => visible($(".offre-maj")), "offre");
await noter("offre " + $(".offre-maj h3").textContent + " / " + $(".offre-maj .notes-maj").textContent);
const capture = suite();
await noter("prêt pour la capture");
await capture;
document.querySelector(".navigation button[data-vue='reglages']").click();
document.querySelector(".sections button[data-section='maj']").click();

bouton("Installer et redémarrer").click();
await attendre(() => bouton("Installer et redémarrer"), "refus");
await noter("refus " + $("#maj-etat").textContent);
const corrigee = suite();
await noter("attente archive");
await corrigee;
bouton("Installer et redémarrer").click();
await attendre(() => $("#maj-etat").textContent.startsWith("Version"), "installée");
await noter("installée " + $("#maj-etat").textContent);
)";

// Unasked: notes the wait for a call to end when there is one, then the installation.
const std::string PILOTE_MAJ_AUTO = essais::PRELUDE_PILOTE + R"(
const texte = () => document.querySelector("#maj-etat").textContent;
await attendre(() => texte(), "décision");
if (texte().includes("fin de l’appel")) await noter("attente " + texte());
await attendre(() => texte().startsWith("Version"), "installée");
await noter("installée " + texte());
)";

struct PageMaj : ::testing::Test {
    faux::VariableEnvironnement webkit{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"};
    faux::ServeurMaj serveur;
    std::optional<faux::CoeurEssai> essai;
    essais::TableEssai table;
    essais::ProgrammeEssai programme;
    fs::path installation;
    std::string bonne, alteree, signature;

    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "pas d'affichage";
        essai.emplace();
        const fs::path racine = essai->racine.chemin();
        installation = racine / "installation";
        auto minisign = [](std::vector<std::string> arguments) {
            arguments.insert(arguments.begin(), "/usr/bin/minisign");
            return essais::executer_programme(arguments).first == 0;
        };
        ASSERT_TRUE(minisign({"-G", "-W", "-p", (racine / "cle.pub").string(), "-s", (racine / "cle.sec").string()}));
        fs::create_directories(racine / "paquet");
        {
            std::ofstream(racine / "paquet" / "quorlin-ruziz") << "#!/bin/sh\n";
        }
        fs::permissions(racine / "paquet" / "quorlin-ruziz", fs::perms::owner_all);
        ASSERT_EQ(essais::executer_programme({"/bin/tar", "-czf", (racine / "a.tar.gz").string(), "-C",
                                              (racine / "paquet").string(), "."})
                      .first,
                  0);
        ASSERT_TRUE(minisign({"-S", "-s", (racine / "cle.sec").string(), "-m", (racine / "a.tar.gz").string(), "-t",
                              "file:a.tar.gz\tversion:0.2.13"}));
        bonne = lire_fichier_page_maj(racine / "a.tar.gz");
        signature = lire_fichier_page_maj(racine / "a.tar.gz.minisig");
        alteree = bonne;
        alteree[alteree.size() / 2] ^= 0x01;
    }

    // Opens the page with `pilote`, the user's choice of unasked updates, and a call in progress
    // or not.
    void ouvrir(const std::string& pilote, bool auto_maj, bool en_appel) {
        const fs::path racine = essai->racine.chemin();
        {
            std::lock_guard verrou(essai->coeur->verrou);
            essai->coeur->etat.reglages.miseAJourAuto = auto_maj;
            if (en_appel) {
                coeur::appel::Appel a;
                a.id = "a1";
                a.numero = "0612345678";
                a.phase = coeur::appel::PhaseAppel::EnCours;
                essai->coeur->etat.appels.push_back(std::move(a));
            }
        }
        essais::ajouter_page_programme(table, pilote);
        const auto echec = programme.monter(table, racine / "donnees");
        ASSERT_TRUE(echec.empty()) << echec;
        auto& application = *programme.application;
        essai->coeur->pont = application.pont;
        application.coeur = essai->coeur;
        application.reglages_maj.manifeste = serveur.adresse_manifeste();
        application.reglages_maj.fichier_ac = serveur.fichier_ac();
        application.reglages_maj.cle_publique = commun::base64::encoder_base64(lire_fichier_page_maj(racine / "cle.pub"));
        application.reglages_maj.dossier_installation = installation;
        // The running version, installed as the README's steps leave it.
        fs::create_directories(maj::dossier_version(installation, "0.2.12"));
        fs::copy_file(racine / "paquet" / "quorlin-ruziz", maj::dossier_version(installation, "0.2.12") / "quorlin-ruziz");
        fs::create_directory_symlink("versions/0.2.12", maj::lien_courant(installation));
        application.reglages_maj.programme = maj::programme_courant_installe(installation);
        ASSERT_TRUE(programme.fenetres->creer_fenetre(programme.contexte->fenetre).ok());
    }

    fs::path journal_page() { return essai->racine / "donnees" / "erreurs-interface.log"; }
    std::string journal() { return lire_fichier_page_maj(journal_page()); }
    bool attendre_journal(const std::string& ligne) { return essais::attendre_journal(journal_page(), ligne); }
};

TEST_F(PageMaj, OffreRefusPuisInstallation) {
    serveur.publier("0.2.13", alteree, signature, "Appels plus stables.\nNouvelle sonnerie.");
    ASSERT_NO_FATAL_FAILURE(ouvrir(PILOTE_MAJ, false, false));
    GtkWindow* principale = essais::trouver_fenetre(programme.contexte->fenetre.titre);
    ASSERT_NE(principale, nullptr);
    ASSERT_TRUE(attendre_journal("version Version installée : 0.2.12")) << journal();
    // Found by the page itself, and only offered: the user chooses the moment.
    ASSERT_TRUE(attendre_journal("offre d'elle-même Quorlin Ruziz 0.2.13 est disponible")) << journal();
    ASSERT_TRUE(attendre_journal("rien d'installé ?")) << journal();
    EXPECT_EQ(serveur.telechargements(), 0u);
    EXPECT_FALSE(programme.application->relance.has_value());
    programme.fenetres->emettre("essai_suite", "null");
    ASSERT_TRUE(attendre_journal("offre Quorlin Ruziz 0.2.13 est disponible / Appels plus stables. | Nouvelle sonnerie."))
        << journal();
    ASSERT_TRUE(attendre_journal("prêt pour la capture")) << journal();
    for (const auto& [largeur, hauteur] : {std::pair{1280, 800}, std::pair{1024, 640}})
        for (const std::string theme : {"clair", "sombre"})
            EXPECT_EQ(essais::capturer_vue(*programme.fenetres, principale, journal_page(), largeur, hauteur,
                                           "maj-" + theme + "-" + std::to_string(largeur), "", theme),
                      "rien à redire");
    programme.fenetres->emettre("essai_suite", "null");

    ASSERT_TRUE(attendre_journal("refus " + std::string(maj::ARCHIVE_ALTEREE))) << journal();
    EXPECT_FALSE(fs::exists(installation / "versions" / "0.2.13"));
    EXPECT_FALSE(programme.application->relance.has_value());
    ASSERT_TRUE(attendre_journal("attente archive")) << journal();
    serveur.publier("0.2.13", bonne, signature, "Appels plus stables.");
    programme.fenetres->emettre("essai_suite", "null");

    ASSERT_TRUE(attendre_journal("installée Version 0.2.13 installée : Quorlin Ruziz redémarre…")) << journal();
    EXPECT_EQ(fs::read_symlink(maj::lien_courant(installation)), fs::path("versions/0.2.13"));
    ASSERT_TRUE(essais::iterer_jusqua([&] { return programme.application->relance.has_value(); }));
    EXPECT_EQ(*programme.application->relance, maj::programme_courant_installe(installation));
    EXPECT_EQ(journal().find("échec"), std::string::npos) << journal();
}

// Unasked, with no call: the page installs the published version and restarts into it.
TEST_F(PageMaj, InstalleeSansDemanderHorsAppel) {
    serveur.publier("0.2.13", bonne, signature);
    ASSERT_NO_FATAL_FAILURE(ouvrir(PILOTE_MAJ_AUTO, true, false));
    ASSERT_TRUE(attendre_journal("installée Version 0.2.13 installée : Quorlin Ruziz redémarre…")) << journal();
    ASSERT_TRUE(essais::iterer_jusqua([&] { return programme.application->relance.has_value(); }));
    EXPECT_EQ(fs::read_symlink(maj::lien_courant(installation)), fs::path("versions/0.2.13"));
    EXPECT_EQ(journal().find("attente"), std::string::npos) << journal();
}

// Unasked, during a call: nothing is downloaded while the call lasts; once it ends, the page
// installs and restarts.
TEST_F(PageMaj, InstalleeSansDemanderApresLAppel) {
    serveur.publier("0.2.13", bonne, signature);
    ASSERT_NO_FATAL_FAILURE(ouvrir(PILOTE_MAJ_AUTO, true, true));
    ASSERT_TRUE(attendre_journal("attente Quorlin Ruziz 0.2.13 sera installé dès la fin de l’appel en cours."))
        << journal();
    EXPECT_EQ(serveur.telechargements(), 0u);
    EXPECT_FALSE(fs::exists(installation / "versions" / "0.2.13"));
    EXPECT_FALSE(programme.application->relance.has_value());

    {
        std::lock_guard verrou(essai->coeur->verrou);
        essai->coeur->etat.appels.clear();
    }
    coeur::etat_interface::publier_etat(*essai->coeur);
    ASSERT_TRUE(attendre_journal("installée Version 0.2.13 installée : Quorlin Ruziz redémarre…")) << journal();
    ASSERT_TRUE(essais::iterer_jusqua([&] { return programme.application->relance.has_value(); }));
    EXPECT_EQ(fs::read_symlink(maj::lien_courant(installation)), fs::path("versions/0.2.13"));
    EXPECT_EQ(serveur.telechargements(), 1u);
}

}  // namespace
}  // namespace quorlin::cadre
