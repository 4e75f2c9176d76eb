// Global shortcuts as a user meets them: the program's real window and page over a core whose
// engine is the scripted fake engine, the shortcuts registered as set-up registers them and
// changed from the page's settings, and keys pressed with xdotool on an X server of the test's own while
// another program holds one of the accelerators. Then launch at log-on, switched from the same
// settings form.

#include "cadre/application.hpp"
#include "cadre/outils_bureau.hpp"
#include "cadre/raccourcis.hpp"
#include "coeur/page_reelle.hpp"
#include "coeur/superviseur.hpp"
#include "faux/affichage_prive.hpp"

#include <gtest/gtest.h>
#include <signal.h>

// Last: Xlib's macros (None, Bool, Status) must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace quorlin::commandes {
namespace {

using namespace std::chrono_literals;
using moteur::essai::lire_texte;

const std::string AOR = "sip:alice@sip.exemple.re";

// A call rings when the test says (SIGUSR1); answering establishes it, hanging up closes it.
const std::string SCENARIO =
    "uanew trame {\"event\":true,\"type\":\"REGISTER_OK\",\"accountaor\":\"" + AOR + "\",\"param\":\"200 OK\"}\n" +
    R"(signal trame {"event":true,"class":"call","type":"CALL_INCOMING","accountaor":")" + AOR +
    R"(","id":"c1","direction":"incoming","peeruri":"sip:0692123456@sip.exemple.re","param":"sip:0692123456@sip.exemple.re"})" +
    "\n" + R"(accept trame {"event":true,"class":"call","type":"CALL_ESTABLISHED","accountaor":")" + AOR +
    R"(","id":"c1"})" + "\n" + R"(hangup trame {"event":true,"class":"call","type":"CALL_CLOSED","accountaor":")" +
    AOR + R"(","id":"c1","param":"Connection reset by user"})" + "\n";

// Mute's keys are held by another program.
constexpr std::string_view DECROCHER = "Ctrl+Shift+Alt+F1", RACCROCHER = "Ctrl+Shift+Alt+F2",
                           MUET_PRIS = "Ctrl+Shift+Alt+F8", COMPOSER = "Ctrl+Shift+Alt+F4",
                           TRANSFERER = "Ctrl+Shift+Alt+F5", MUET = "Ctrl+Shift+Alt+F6",
                           DECROCHER_NOUVEAU = "Ctrl+Shift+Alt+F7";

// The driver notes what the page shows after each key the test presses; between keys it says
// when it is ready for the next one.
const std::string PILOTE_RACCOURCIS = essais::PRELUDE_PILOTE + R"(
const bouton = (texte) => [...document.querySelectorAll(".appel button")].find((b) => b.textContent === texte && !b.disabled);
const vue = (nom) => document.querySelector(`.navigation button[data-vue='${nom}']`).click();
const champ = (cle) => document.querySelector("#raccourci-" + cle);
const avis = (texte) => [...document.querySelectorAll(".avis > div")].find((d) => d.textContent.includes(texte));

await attendre(() => document.querySelector(".pastille.inscrit"), "inscription");
vue("reglages");
document.querySelector(".sections button[data-section='systeme']").click();
await attendre(() => champ("muet").value, "raccourcis affichés");
await noter("réglages " + ["decrocher", "raccrocher", "muet", "composer", "transferer"].map((c) => champ(c).value).join(" / "));
await noter("note " + document.querySelector(".section-systeme p.discret").textContent);
vue("telephone");
await noter("prêt");

await attendre(() => bouton("Décrocher"), "sonnerie");
await noter("sonne");
await attendre(() => bouton("Attente"), "décroché");
await noter("décroché");

// The dial pad: from another view, with the focus nowhere.
vue("historique");
document.activeElement?.blur();
await noter("prêt clavier");
await attendre(() => document.activeElement?.id === "numero" && visible(document.querySelector("#numero")), "clavier");
await noter("clavier ouvert");
await attendre(() => document.querySelector("form.transfert"), "transfert");
await noter("transfert ouvert pour " + document.querySelector("form.transfert").closest(".appel").querySelector(".qui").textContent);

// The user moves answering and muting to other keys.
vue("reglages");
for (const [cle, valeur] of [["decrocher", ")" + std::string(DECROCHER_NOUVEAU) + R"("], ["muet", ")" + std::string(MUET) + R"("]]) {
  champ(cle).value = valeur;
  champ(cle).dispatchEvent(new Event("input", { bubbles: true }));
}
document.querySelector("form.reglages-systeme").requestSubmit();
await attendre(() => avis("Réglages enregistrés."), "enregistrés");
await noter("raccourcis changés");
await attendre(() => bouton("Muet")?.getAttribute("aria-pressed") === "true", "muet");
await noter("muet");
await attendre(() => !document.querySelector(".appel"), "raccroché");
await noter("raccroché");

// Launch at log-on, switched off then on again; the test looks at the desktop's entry between.
const suite = () => new Promise((r) => { const fin = ecouter("essai_suite", () => { fin(); r(); }); });
const demarrage = document.querySelector("#reglage-demarrage");
await noter("démarrage " + demarrage.checked);
for (const voulu of [false, true]) {
  const attendue = suite();
  demarrage.checked = voulu;
  demarrage.dispatchEvent(new Event("change", { bubbles: true }));
  document.querySelector("form.reglages-systeme").requestSubmit();
  await noter("démarrage demandé " + voulu);
  await attendue;
}
)";

// Another X client holding a key on the whole screen, as another program's shortcut does.
struct AutreProgramme {
    Display* ecran = XOpenDisplay(nullptr);
    ~AutreProgramme() {
        if (ecran != nullptr) XCloseDisplay(ecran);
    }
    static inline bool refuse = false;
    // Grabs Ctrl+Shift+Alt and the F key; false when someone else holds it.
    bool prendre(KeySym touche) {
        refuse = false;
        auto precedent = XSetErrorHandler([](Display*, XErrorEvent* e) {
            if (e->error_code == BadAccess) refuse = true;
            return 0;
        });
        XGrabKey(ecran, XKeysymToKeycode(ecran, touche), ControlMask | ShiftMask | Mod1Mask, DefaultRootWindow(ecran),
                 True, GrabModeAsync, GrabModeAsync);
        XSync(ecran, False);
        XSetErrorHandler(precedent);
        return !refuse;
    }
};

struct PageRaccourcis : ::testing::Test, coeur::essai::ProgrammeDansSonDossier {
    faux::VariableEnvironnement configuration{"XDG_CONFIG_HOME", (racine / "config").string()};
    std::shared_ptr<coeur::coeur::Coeur> noyau;
    std::optional<AutreProgramme> autre;

    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "pas d'affichage";
        if (!std::filesystem::exists("/usr/bin/xdotool")) GTEST_SKIP() << "xdotool absent";
        const auto affichage = faux::affichage_prive();
        ASSERT_TRUE(affichage.empty()) << affichage;
        autre.emplace();
        ASSERT_NE(autre->ecran, nullptr);
        ASSERT_TRUE(autre->prendre(XK_F8));

        essais::ajouter_page_programme(table, PILOTE_RACCOURCIS);
        const auto echec = programme.monter(table, dossier);
        ASSERT_TRUE(echec.empty()) << echec;
        auto& application = *programme.application;
        programme.fenetres->sur_raccourci([&application](std::uint32_t identifiant, bool presse) {
            cadre::raccourcis::sur_raccourci(application, identifiant, presse);
        });

        auto cree = coeur::essai::creer_coeur_moteur_faux(dossier, SCENARIO, application.pont);
        ASSERT_TRUE(cree.ok()) << cree.erreur();
        noyau = *cree;
        application.coeur = noyau;

        // As set-up does, with the user's accelerators.
        coffre::reglages::Reglages reglages;
        {
            std::lock_guard verrou(noyau->verrou);
            noyau->etat.reglages.raccourcis = {std::string(DECROCHER), std::string(RACCROCHER), std::string(MUET_PRIS),
                                               std::string(COMPOSER), std::string(TRANSFERER)};
            reglages = noyau->etat.reglages;
        }
        cadre::raccourcis::enregistrer_raccourcis(application, nullptr, reglages);
        coeur::superviseur::lancer_superviseur(noyau);
        ASSERT_TRUE(programme.fenetres->creer_fenetre(programme.contexte->fenetre).ok());
    }

    void TearDown() override {
        if (noyau) coeur::essai::arreter_moteur_faux(*noyau, dossier);
    }

    std::string journal() { return lire_texte(dossier / "erreurs-interface.log"); }
    bool attendre_journal(const std::string& ligne) {
        return essais::attendre_journal(dossier / "erreurs-interface.log", ligne);
    }
    static void presser(std::string_view accelerateur) {
        // xdotool's names: ctrl, shift, alt and the key as X names it.
        const std::string nom = "ctrl+shift+alt+" + std::string(accelerateur.substr(accelerateur.rfind('+') + 1));
        EXPECT_EQ(essais::executer_programme({"/usr/bin/xdotool", "key", nom}).first, 0);
    }
    // The engine commands the phone sent about the call, with their first parameter.
    std::vector<std::string> commandes_moteur() {
        std::vector<std::string> lignes;
        for (const auto& [nom, parametre] : moteur::essai::commandes_recues(dossier / "moteur"))
            if (nom == "accept" || nom == "hangup" || nom == "mute") lignes.push_back(nom + " " + parametre);
        return lignes;
    }
    pid_t moteur() {
        const auto pids = moteur::essai::moteurs_lances(dossier / "moteur");
        return pids.empty() ? 0 : pids.back();
    }
};

TEST_F(PageRaccourcis, ToutesLesTouchesSurUnAppel) {
    auto& fenetres = *programme.fenetres;
    const std::string titre = programme.contexte->fenetre.titre;
    ASSERT_TRUE(attendre_journal("prêt")) << journal();
    EXPECT_NE(journal().find("[interface] réglages " + std::string(DECROCHER) + " / " + std::string(RACCROCHER) + " / " +
                             std::string(MUET_PRIS) + " / " + std::string(COMPOSER) + " / " + std::string(TRANSFERER)),
              std::string::npos)
        << journal();
    EXPECT_NE(journal().find("[interface] note Les raccourcis globaux demandent une session X11 ; un raccourci déjà pris "
                             "par un autre programme reste sans effet.\n"),
              std::string::npos)
        << journal();

    // The accelerator another program holds gives its action no shortcut; the four others are
    // registered.
    {
        std::lock_guard verrou(programme.application->raccourcis_actifs.verrou);
        std::vector<std::string> actions;
        for (const auto& [id, action] : programme.application->raccourcis_actifs.actions) actions.push_back(action);
        std::sort(actions.begin(), actions.end());
        EXPECT_EQ(actions, (std::vector<std::string>{"composer", "decrocher", "raccrocher", "transferer"}));
    }

    // Answering a ringing call from the window hidden away.
    ASSERT_GT(moteur(), 0);
    ::kill(moteur(), SIGUSR1);
    ASSERT_TRUE(attendre_journal("sonne")) << journal();
    presser(DECROCHER);
    ASSERT_TRUE(attendre_journal("décroché")) << journal();
    EXPECT_EQ(commandes_moteur(), std::vector<std::string>{"accept c1"});

    // The dial pad, with the main window hidden: it comes back, on the phone view, the number
    // field focused.
    ASSERT_TRUE(attendre_journal("prêt clavier")) << journal();
    ASSERT_TRUE(fenetres.cacher("main").ok());
    ASSERT_TRUE(essais::iterer_jusqua([&] { return !essais::fenetre_visible(titre); }));
    presser(COMPOSER);
    ASSERT_TRUE(attendre_journal("clavier ouvert")) << journal();
    EXPECT_TRUE(essais::fenetre_visible(titre));

    // The transfer panel of the established call.
    presser(TRANSFERER);
    ASSERT_TRUE(attendre_journal("transfert ouvert pour 0692123456")) << journal();

    // The mute key is the other program's: nothing reaches the call.
    presser(MUET_PRIS);
    // The page moves answering and muting to new keys: the old answering key is free again (the
    // other program can take it), and the new mute key mutes.
    ASSERT_TRUE(attendre_journal("raccourcis changés")) << journal();
    AutreProgramme troisieme;
    ASSERT_NE(troisieme.ecran, nullptr);
    EXPECT_TRUE(troisieme.prendre(XK_F1));
    EXPECT_FALSE(troisieme.prendre(XK_F7));
    presser(MUET);
    ASSERT_TRUE(attendre_journal("muet")) << journal();

    // Hanging up.
    presser(RACCROCHER);
    ASSERT_TRUE(attendre_journal("raccroché")) << journal();
    EXPECT_EQ(commandes_moteur(), (std::vector<std::string>{"accept c1", "mute yes", "hangup c1"}));

    // Launch at log-on from the settings: on at start, its entry removed and written again.
    const auto entree = racine / "config" / "autostart" / "re.quorlin.ruziz.desktop";
    ASSERT_TRUE(attendre_journal("démarrage true")) << journal();
    EXPECT_TRUE(std::filesystem::exists(entree));
    ASSERT_TRUE(attendre_journal("démarrage demandé false")) << journal();
    EXPECT_TRUE(essais::iterer_jusqua([&] { return !std::filesystem::exists(entree); }));
    fenetres.emettre("essai_suite", "null");
    ASSERT_TRUE(attendre_journal("démarrage demandé true")) << journal();
    EXPECT_TRUE(essais::iterer_jusqua([&] { return std::filesystem::exists(entree); }));
    EXPECT_NE(lire_texte(entree).find(" --minimise\n"), std::string::npos) << lire_texte(entree);
    fenetres.emettre("essai_suite", "null");
    EXPECT_EQ(journal().find("échec"), std::string::npos) << journal();
}

}  // namespace
}  // namespace quorlin::commandes
