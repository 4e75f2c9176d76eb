// What the user types and presses on the call panel, the status form and the lock screen, while
// the program keeps publishing its state: the real window and page over a core whose engine is the
// scripted fake engine, on an X server of the test's own, the pointer and keys moved with xdotool
// as a person would. The page's driver only says where things are and what it shows.

#include "cadre/application.hpp"
#include "cadre/mains_x11.hpp"
#include "cadre/outils_bureau.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/page_reelle.hpp"
#include "coeur/superviseur.hpp"
#include "coffre/coffre.hpp"
#include "faux/affichage_prive.hpp"
#include "securite/code_app.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

namespace quorlin::commandes::page_appel_saisie {
namespace {

using moteur::essai::lire_texte;

const std::string AOR_SAISIE = "sip:alice@sip.exemple.re";

std::string trame_saisie(const std::string& declencheur, const std::string& type, const std::string& suite = "") {
    return declencheur + R"( trame {"event":true,"class":"call","type":")" + type + R"(","accountaor":")" + AOR_SAISIE +
           R"(","id":"c1")" + suite + "}\n";
}

// A call rings when the test says (SIGUSR1); answering establishes it, hanging up closes it.
const std::string SCENARIO_SAISIE =
    "uanew trame {\"event\":true,\"type\":\"REGISTER_OK\",\"accountaor\":\"" + AOR_SAISIE + "\",\"param\":\"200 OK\"}\n" +
    trame_saisie("signal", "CALL_INCOMING",
                 R"(,"direction":"incoming","peeruri":"sip:0692123456@sip.exemple.re","param":"sip:0692123456@sip.exemple.re")") +
    trame_saisie("accept", "CALL_ESTABLISHED") + trame_saisie("hangup", "CALL_CLOSED", R"(,"param":"Connection reset by user")");

// The driver answers two events: "essai_position" (where an element's centre is, once it shows)
// and "essai_attendre" (a named condition, noted "vu {nom}" once it holds).
const std::string PILOTE_SAISIE = essais::PRELUDE_PILOTE + R"(
const trouver = (quoi) => quoi.startsWith("bouton:")
  ? [...document.querySelectorAll("button")].find((b) => b.textContent === quoi.slice(7) && visible(b) && !b.disabled)
  : [...document.querySelectorAll(quoi)].find(visible);
const valeur = (sel) => document.querySelector(sel)?.value;
const CONDITIONS = {
  "champ transfert": () => document.activeElement?.matches("form.transfert input"),
  "moitié": () => valeur("form.transfert input") === "bob@127",
  "thème sombre": () => document.documentElement.dataset.theme === "sombre",
  "thème clair": () => document.documentElement.dataset.theme === "clair",
  "note prête": () => document.activeElement?.id === "statut-note",
  "note saisie": () => valeur("#statut-note") === "Retour 14h30",
  "choix prêt": () => document.activeElement?.id === "statut-choix",
  "statut choisi": () => valeur("#statut-choix") === "en_soin" && valeur("#statut-note") === "Retour 14h30",
  // Sent (this station, not paired, is refused) with the form still as the user left it.
  "statut gardé après envoi": () => CONDITIONS["statut choisi"]() && [...document.querySelectorAll(".avis > div")]
    .some((d) => d.textContent.includes("Ce poste n'est pas relié au standard du cabinet.")),
  "en ligne derrière le verrou": () => [...document.querySelectorAll(".appels-verrou .appel-verrou")]
    .some((l) => visible(l) && l.textContent.includes("En ligne")),
  "plus d'appel derrière le verrou": () => document.querySelector(".appels-verrou")?.hidden,
};
ecouter("essai_position", async (quoi) => {
  await attendre(() => trouver(quoi), quoi);
  const r = trouver(quoi).getBoundingClientRect();
  await noter(`position ${quoi} ${Math.round(r.x + r.width / 2)} ${Math.round(r.y + r.height / 2)}`);
});
ecouter("essai_attendre", async (nom) => {
  await attendre(CONDITIONS[nom], nom);
  await noter("vu " + nom);
});
ecouter("essai_etat", () => noter(`état ${valeur("#statut-choix")} « ${valeur("#statut-note")} » ${nomDe(document.activeElement)}`));
await attendre(() => document.querySelector(".pastille.inscrit"), "inscription");
await noter("prêt");
)";

struct PageAppelSaisie : ::testing::Test, coeur::essai::ProgrammeDansSonDossier {
    std::shared_ptr<coeur::coeur::Coeur> noyau;
    std::string fenetre;   // the main window's X id

    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "pas d'affichage";
        if (!essais::xdotool_present()) GTEST_SKIP() << "xdotool absent";
        const auto affichage = faux::affichage_prive();
        ASSERT_TRUE(affichage.empty()) << affichage;
        essais::ajouter_page_programme(table, PILOTE_SAISIE);
        const auto echec = programme.monter(table, dossier);
        ASSERT_TRUE(echec.empty()) << echec;
        auto cree = coeur::essai::creer_coeur_moteur_faux(dossier, SCENARIO_SAISIE, programme.application->pont);
        ASSERT_TRUE(cree.ok()) << cree.erreur();
        noyau = *cree;
        programme.application->coeur = noyau;
    }
    void ouvrir() {
        coeur::superviseur::lancer_superviseur(noyau);
        ASSERT_TRUE(programme.fenetres->creer_fenetre(programme.contexte->fenetre).ok());
        ASSERT_TRUE(attendre_journal("prêt")) << journal();
        const auto [code, sortie] =
            essais::executer_programme({"/usr/bin/xdotool", "search", "--name", programme.contexte->fenetre.titre});
        ASSERT_EQ(code, 0) << sortie;
        fenetre = sortie.substr(0, sortie.find('\n'));
    }
    void TearDown() override {
        if (noyau) coeur::essai::arreter_moteur_faux(*noyau, dossier);
    }

    std::string journal() { return lire_texte(dossier / "erreurs-interface.log"); }
    bool attendre_journal(const std::string& ligne) {
        return essais::attendre_journal(dossier / "erreurs-interface.log", ligne);
    }
    // Where the page shows `quoi` now, in the window's coordinates.
    std::pair<std::string, std::string> position(const std::string& quoi) {
        const std::string debut = "[interface] position " + quoi + " ";
        const auto compter = [&] {
            const auto texte = journal();
            std::size_t n = 0;
            for (auto p = texte.find(debut); p != std::string::npos; p = texte.find(debut, p + 1)) ++n;
            return n;
        };
        const auto avant = compter();
        programme.fenetres->emettre("essai_position", nlohmann::json(quoi).dump());
        if (!essais::iterer_jusqua([&] { return compter() > avant; })) return {};
        const auto texte = journal();
        const auto i = texte.rfind(debut) + debut.size();
        const auto ligne = texte.substr(i, texte.find('\n', i) - i);
        return {ligne.substr(0, ligne.find(' ')), ligne.substr(ligne.find(' ') + 1)};
    }
    bool voir(const std::string& condition) {
        programme.fenetres->emettre("essai_attendre", nlohmann::json(condition).dump());
        return attendre_journal("vu " + condition);
    }
    void xdotool(std::vector<std::string> arguments) { EXPECT_TRUE(essais::xdotool(std::move(arguments))); }
    void cliquer(const std::string& quoi) {
        const auto [x, y] = position(quoi);
        ASSERT_FALSE(x.empty()) << quoi << "\n" << journal();
        xdotool({"mousemove", "--window", fenetre, x, y, "click", "1"});
    }
    void taper(const std::string& texte) { xdotool({"type", "--delay", "40", texte}); }
    // A state update that shows: the theme the settings hold.
    void publier_theme(const std::string& theme) {
        {
            std::lock_guard verrou(noyau->verrou);
            noyau->etat.reglages.theme = theme == "sombre" ? coffre::reglages::Theme::Sombre : coffre::reglages::Theme::Clair;
        }
        coeur::etat_interface::publier_etat(*noyau);
        ASSERT_TRUE(voir("thème " + theme)) << journal();
    }
    std::vector<std::string> commandes_moteur() {
        std::vector<std::string> lignes;
        for (const auto& [nom, parametre] : moteur::essai::commandes_recues(dossier / "moteur"))
            if (nom == "accept" || nom == "hangup" || nom == "transfer") lignes.push_back(nom + " " + parametre);
        return lignes;
    }
    bool moteur_a_recu(const std::string& ligne) {
        return essais::iterer_jusqua([&] {
            const auto c = commandes_moteur();
            return std::find(c.begin(), c.end(), ligne) != c.end();
        });
    }
    pid_t moteur() {
        const auto pids = moteur::essai::moteurs_lances(dossier / "moteur");
        return pids.empty() ? 0 : pids.back();
    }
};

// The transfer box keeps what is typed into it while the state changes, and sends it whole (an
// address with its port reaches the engine as that address); a press on Raccrocher held across
// an update still hangs up; the status form keeps the status chosen and the note typed while an
// update comes between the press on Enregistrer and its release, and sends them. Pictures of the
// call panel and of the status form, both themes, both sizes.
TEST_F(PageAppelSaisie, LaSaisieEtLesAppuisTiennentPendantLesMisesAJour) {
    ouvrir();
    ASSERT_GT(moteur(), 0);
    ::kill(moteur(), SIGUSR1);
    cliquer("bouton:Décrocher");
    ASSERT_TRUE(moteur_a_recu("accept c1")) << journal();

    // The call as the user sees it, microphone cut and recorded: said in words on the card.
    {
        std::lock_guard verrou(noyau->verrou);
        noyau->etat.appels.front().muet = true;
        noyau->etat.appels.front().enregistre = true;
        noyau->etat.appels.front().fichiersEnregistrement = {
            {dossier / "enregistrements-en-cours" / "dump-c1-enc.wav", coeur::appel::VoieEnregistrement::Enc}};
    }
    coeur::etat_interface::publier_etat(*noyau);
    GtkWindow* principale = essais::trouver_fenetre(programme.contexte->fenetre.titre);
    ASSERT_NE(principale, nullptr);
    for (const auto& [largeur, hauteur] : {std::pair{1280, 800}, std::pair{1024, 640}})
        for (const std::string theme : {"clair", "sombre"})
            for (const std::string vue : {"telephone", "presence"}) {
                const auto nom = "saisie-" + vue + "-" + theme + "-" + std::to_string(largeur);
                EXPECT_EQ(essais::capturer_vue(*programme.fenetres, principale, dossier / "erreurs-interface.log", largeur,
                                               hauteur, nom, vue, theme),
                          "rien à redire")
                    << nom;
            }
    {
        std::lock_guard verrou(noyau->verrou);
        noyau->etat.appels.front().muet = false;
        noyau->etat.appels.front().enregistre = false;
        noyau->etat.appels.front().fichiersEnregistrement.clear();
    }
    publier_theme("clair");

    // Half the address typed, an update, the rest typed, Enter.
    cliquer("bouton:Transférer");
    ASSERT_TRUE(voir("champ transfert")) << journal();
    taper("bob@127");
    ASSERT_TRUE(voir("moitié")) << journal();
    publier_theme("sombre");
    taper(".0.0.1:5070");
    xdotool({"key", "Return"});
    EXPECT_TRUE(moteur_a_recu("transfer sip:bob@127.0.0.1:5070")) << testing::PrintToString(commandes_moteur());

    // Raccrocher pressed, an update, released.
    const auto [x, y] = position("bouton:Raccrocher");
    ASSERT_FALSE(x.empty()) << journal();
    xdotool({"mousemove", "--window", fenetre, x, y, "mousedown", "1"});
    publier_theme("clair");
    xdotool({"mouseup", "1"});
    EXPECT_TRUE(moteur_a_recu("hangup c1")) << testing::PrintToString(commandes_moteur());

    // The status form: a status and a note, Enregistrer pressed, an update, released.
    cliquer(".navigation button[data-vue='presence']");
    cliquer("#statut-note");
    ASSERT_TRUE(voir("note prête")) << journal();
    taper("Retour 14h30");
    ASSERT_TRUE(voir("note saisie")) << journal();
    xdotool({"key", "shift+Tab"});
    ASSERT_TRUE(voir("choix prêt")) << journal();
    taper("e");
    if (!voir("statut choisi")) {
        programme.fenetres->emettre("essai_etat", "null");
        essais::iterer_jusqua([&] { return journal().find("[interface] état ") != std::string::npos; });
        FAIL() << journal();
    }
    const auto [xe, ye] = position(".mon-statut button[type='submit']");
    ASSERT_FALSE(xe.empty()) << journal();
    xdotool({"mousemove", "--window", fenetre, xe, ye, "mousedown", "1"});
    publier_theme("sombre");
    xdotool({"mouseup", "1"});
    EXPECT_TRUE(voir("statut gardé après envoi")) << journal();
    EXPECT_EQ(journal().find("échec"), std::string::npos) << journal();
}

// Behind the lock screen, a call that comes in shows with its caller and can be answered, then
// hung up, there; the rest of the program stays hidden.
TEST_F(PageAppelSaisie, UnAppelSeVoitEtSePrendDerriereLeVerrou) {
    ASSERT_TRUE(noyau->coffre->ecrire(coffre::coffre::entrees::COMPTE_TITULAIRE, "compte-A"));
    ASSERT_TRUE(quorlin::securite::code_app::code_app_definir(*noyau, "2031", std::nullopt));
    ouvrir();
    ASSERT_GT(moteur(), 0);
    ::kill(moteur(), SIGUSR1);
    const auto [x, y] = position("bouton:Décrocher");
    ASSERT_FALSE(x.empty()) << journal();
    GtkWindow* principale = essais::trouver_fenetre(programme.contexte->fenetre.titre);
    ASSERT_NE(principale, nullptr);
    EXPECT_TRUE(essais::capturer_apres_dessin(principale, "verrou-appel-entrant"));
    xdotool({"mousemove", "--window", fenetre, x, y, "click", "1"});
    ASSERT_TRUE(moteur_a_recu("accept c1")) << journal();
    ASSERT_TRUE(voir("en ligne derrière le verrou")) << journal();
    cliquer("bouton:Raccrocher");
    ASSERT_TRUE(moteur_a_recu("hangup c1")) << journal();
    ASSERT_TRUE(voir("plus d'appel derrière le verrou")) << journal();
    EXPECT_EQ(journal().find("échec"), std::string::npos) << journal();
}

}  // namespace
}  // namespace quorlin::commandes::page_appel_saisie
