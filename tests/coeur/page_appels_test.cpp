// The page's call controls under the test display: the real page files (with a small driver
// script of the test beside them) in the real window host and dispatcher, over a core whose engine
// is the scripted fake engine. The driver dials from the dial box, holds, resumes and hangs up,
// then answers an incoming call and hangs it up, by clicking the page's own buttons; each step
// waits for the snapshot to redraw the call.

#include "cadre/aiguillage.hpp"
#include "cadre/application.hpp"
#include "cadre/configuration.hpp"
#include "cadre/outils_bureau.hpp"
#include "cadre/programme_essai.hpp"
#include "cadre/sortie.hpp"
#include "coeur/construction.hpp"
#include "coeur/page_reelle.hpp"
#include "coeur/pont.hpp"
#include "coeur/superviseur.hpp"
#include "coffre/comptes.hpp"
#include "faux/bus_prive.hpp"
#include "faux/coffre_memoire.hpp"
#include "faux/correspondant.hpp"
#include "faux/dossier_temporaire.hpp"
#include "faux/environnement.hpp"
#include "faux/registraire.hpp"
#include "moteur/moteur_essai.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <fstream>
#include <sstream>

namespace quorlin::coeur {
namespace {

using namespace std::chrono_literals;
namespace bureau = plateforme::bureau;
using moteur::essai::lire_texte;


const std::string AOR = "sip:alice@sip.exemple.re";

std::string trame(const std::string& declencheur, const std::string& type, const std::string& id,
                  const std::string& suite = "") {
    return declencheur + R"( trame {"event":true,"class":"call","type":")" + type + R"(","accountaor":")" + AOR +
           R"(","id":")" + id + "\"" + suite + "}\n";
}

// Every engine answer the calls need, and the events that move them on: the callee's phone rings
// until the test has seen the page show it (SIGUSR2), however late a loaded machine's page is;
// once it answers, the engine records the call. As
// the real engine does, the placed call is reported before the dial's reply, so that its ringing is
// never an event of a call the phone does not know yet.
const std::string SCENARIO =
    "uanew trame {\"event\":true,\"type\":\"REGISTER_OK\",\"accountaor\":\"" + AOR + "\",\"param\":\"200 OK\"}\n" +
    trame("dial", "CALL_OUTGOING", "c1", R"(,"peeruri":"sip:205@sip.exemple.re")") +
    "dial repondre call id: c1\n" +
    trame("dial", "CALL_RINGING", "c1") +
    trame("suite", "CALL_ESTABLISHED", "c1", R"(,"peeruri":"sip:205@sip.exemple.re")") +
    "suite trame {\"event\":true,\"type\":\"MODULE\",\"class\":\"other\","
    "\"param\":\"sndfile,dump,@DEPOTS@/dump-c1-enc.wav\"}\n" +
    trame("hangup", "CALL_CLOSED", "c1", R"(,"param":"Connection reset by user")") +
    trame("signal", "CALL_INCOMING", "c2",
          R"(,"direction":"incoming","peeruri":"sip:0692123456@sip.exemple.re","param":"sip:0692123456@sip.exemple.re")") +
    trame("accept", "CALL_ESTABLISHED", "c2") +
    trame("hangup", "CALL_CLOSED", "c2", R"(,"param":"Connection reset by user")");

// Clicks and types through the page; every step is written to the page-error journal. The
// compact window loads the same driver and hangs up from there.
const std::string PILOTE_APPELS = essais::PRELUDE_PILOTE + R"(
const bouton = (texte) => [...document.querySelectorAll(".appel button, .mini-appel button")]
  .find((b) => b.textContent === texte && !b.disabled);
const phase = () => document.querySelector(".appel .phase")?.textContent;
const place = (texte) => {
  const b = [...document.querySelectorAll(".appel button")].find((x) => x.textContent === texte);
  const r = b.getBoundingClientRect();
  return `${Math.round(r.x)},${Math.round(r.y)}`;
};
const taper = (touche) => document.body.dispatchEvent(new KeyboardEvent("keydown", { key: touche, bubbles: true }));

if (location.search.includes("vue=mini")) {
  await attendre(() => bouton("Raccrocher"), "mini");
  await noter("mini " + document.querySelector(".mini-appel .libelle").textContent);
  bouton("Raccrocher").click();
} else {
  await attendre(() => document.querySelector(".pastille.inscrit"), "inscription");
  await noter("vues " + [...document.querySelectorAll(".navigation .titre")].map((b) => b.textContent).join(","));
  document.querySelector("#numero").value = "205";
  document.querySelector("form.composer").requestSubmit();
  await attendre(() => phase() === "Numérotation…" || phase() === "Ça sonne…", "numérotation");
  const avant = place("Raccrocher");
  await attendre(() => phase() === "Ça sonne…", "sonnerie distante");
  await noter("sonne chez le correspondant");
  await attendre(() => bouton("Attente"), "appel établi");
  await noter("établi " + phase() + (place("Raccrocher") === avant ? " même place" : " déplacé"));
  taper("5");
  taper("#");
  taper("x");
  await noter("touches");
  // The microphone cut and the recording kept: their badges take the room kept for them, and the
  // buttons stay under the pointer.
  const avantBadges = place("Muet");
  bouton("Muet").click();
  await attendre(() => document.querySelector('.appel .signal-muet:not(.eteint)'), "muet");
  const apresMuet = place("Muet");
  bouton("Muet").click();
  await attendre(() => document.querySelector('.appel .signal-muet.eteint'), "micro rendu");
  bouton("Garder l’enregistrement").click();
  await attendre(() => document.querySelector('.appel .signal-enregistre:not(.eteint)'), "enregistrement gardé");
  await noter("badges " + (apresMuet === avantBadges && place("Muet") === avantBadges ? "même place" : "déplacé") +
    ", garder " + (bouton("Garder l’enregistrement") ? "encore offert" : "fait"));
  bouton("Attente").click();
  await attendre(() => bouton("Reprendre"), "attente");
  await noter("attente " + phase());
  bouton("Reprendre").click();
  await attendre(() => bouton("Attente"), "reprise");
  await noter("repris " + phase());
  bouton("Raccrocher").click();
  await attendre(() => !document.querySelector(".appel"), "raccroché");
  await noter("raccroché");
  await attendre(() => bouton("Décrocher"), "sonnerie");
  await noter("sonne " + phase());
  bouton("Décrocher").click();
  await attendre(() => bouton("Attente"), "décroché");
  await noter("décroché " + phase());
  document.querySelector(".appels button[aria-label='Fenêtre compacte']").click();
  await attendre(() => !document.querySelector(".appel"), "fin");
  await noter("fin");
}
)";

// Each time the page loads it says so, then waits for a call to ring.
const std::string PILOTE_RECHARGE = essais::PRELUDE_PILOTE + R"(
await attendre(() => document.querySelector(".pastille.inscrit"), "inscription");
await noter("chargée");
await attendre(() => [...document.querySelectorAll(".appel button")].find((b) => b.textContent === "Décrocher"), "sonnerie");
await noter("sonne après rechargement");
)";

// The calls are placed and hung up when the test says (event "essai_suite"); the test measures
// and saves each view meanwhile.
const std::string PILOTE_CAPTURES = essais::PRELUDE_PILOTE + R"(
const bouton = (texte) => [...document.querySelectorAll(".appel button")].find((b) => b.textContent === texte && !b.disabled);
const suite = () => new Promise((r) => { const fin = ecouter("essai_suite", () => { fin(); r(); }); });
await attendre(() => document.querySelector(".pastille.inscrit"), "inscription");
await noter("au repos");
await suite();
document.querySelector("#numero").value = "205";
document.querySelector("form.composer").requestSubmit();
await attendre(() => bouton("Attente"), "appel établi");
await noter("en appel");
await suite();
bouton("Raccrocher").click();
await attendre(() => !document.querySelector(".appel"), "raccroché");
await noter("fini");
)";

struct PageAppels : ::testing::Test, essai::ProgrammeDansSonDossier {
    std::string pilote = PILOTE_APPELS;
    std::string scenario = SCENARIO;
    std::optional<cadre::configuration::ContexteApplication>& contexte = programme.contexte;
    std::unique_ptr<bureau::Bureau>& fenetres = programme.fenetres;
    std::unique_ptr<cadre::application::Application>& application = programme.application;
    std::shared_ptr<coeur::Coeur> noyau;

    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "pas d'affichage";
        essais::ajouter_page_programme(table, pilote);

        const auto echec = programme.monter(table, dossier);
        ASSERT_TRUE(echec.empty()) << echec;

        // The engine's recording files go to the data folder's dump folder.
        for (auto p = scenario.find("@DEPOTS@"); p != std::string::npos; p = scenario.find("@DEPOTS@"))
            scenario.replace(p, 8, (dossier / "enregistrements-en-cours").string());
        auto cree = essai::creer_coeur_moteur_faux(dossier, scenario, application->pont);
        ASSERT_TRUE(cree.ok()) << cree.erreur();
        noyau = *cree;
        {
            // Calls are recorded on demand: the user keeps a recording from the call's card.
            std::lock_guard verrou(noyau->verrou);
            noyau->etat.enregistrement_effectif = 2;
        }
        application->coeur = noyau;
        superviseur::lancer_superviseur(noyau);
        ASSERT_TRUE(fenetres->creer_fenetre(contexte->fenetre).ok());
    }

    void TearDown() override {
        if (noyau) essai::arreter_moteur_faux(*noyau, dossier);
    }

    bool attendre_journal(const std::string& ligne) {
        return essais::attendre_journal(dossier / "erreurs-interface.log", ligne);
    }
    std::vector<std::string> commandes_moteur() {
        std::vector<std::string> noms;
        for (const auto& [nom, parametre] : moteur::essai::commandes_recues(dossier / "moteur"))
            if (nom == "dial" || nom == "hold" || nom == "resume" || nom == "hangup" || nom == "accept" || nom == "sndcode")
                noms.push_back(nom);
        return noms;
    }
    std::vector<std::string> phases() {
        std::lock_guard verrou(noyau->verrou);
        std::vector<std::string> p;
        for (const auto& a : noyau->etat.appels)
            p.push_back(appel::noms(static_cast<const appel::PhaseAppel*>(nullptr))[static_cast<std::size_t>(a.phase)]);
        return p;
    }
    pid_t moteur() {
        const auto pids = moteur::essai::moteurs_lances(dossier / "moteur");
        return pids.empty() ? 0 : pids.back();
    }
};

TEST_F(PageAppels, LaPagePiloteLesAppels) {
    ASSERT_TRUE(attendre_journal("vues Téléphone,Historique,Messagerie,Présence,Cabinet,Position,Messages personnels,Réglages")) << lire_texte(dossier / "erreurs-interface.log");
    // The dialled call says when the callee's phone rings, before it is answered.
    ASSERT_TRUE(attendre_journal("sonne chez le correspondant")) << lire_texte(dossier / "erreurs-interface.log");
    EXPECT_EQ(phases(), std::vector<std::string>{"numerotation"});
    ASSERT_GT(moteur(), 0);
    ::kill(moteur(), SIGUSR2);
    ASSERT_TRUE(attendre_journal("établi En cours même place")) << lire_texte(dossier / "erreurs-interface.log");
    EXPECT_EQ(phases(), std::vector<std::string>{"en_cours"});
    ASSERT_TRUE(attendre_journal("touches"));
    ASSERT_TRUE(attendre_journal("badges même place, garder fait")) << lire_texte(dossier / "erreurs-interface.log");
    {
        std::lock_guard verrou(noyau->verrou);
        ASSERT_EQ(noyau->etat.appels.size(), 1u);
        EXPECT_TRUE(noyau->etat.appels[0].conserverEnregistrement);
    }
    ASSERT_TRUE(attendre_journal("attente En attente"));
    ASSERT_TRUE(attendre_journal("repris En cours"));
    ASSERT_TRUE(attendre_journal("raccroché"));
    {
        std::lock_guard verrou(noyau->verrou);
        ASSERT_EQ(noyau->etat.appels.size(), 1u);
        EXPECT_TRUE(noyau->etat.appels[0].fin);
        EXPECT_EQ(noyau->etat.appels[0].numero, "205");
    }
    // The keys typed outside any field went to the call, one by one; the others nowhere.
    std::vector<std::string> touches;
    std::istringstream journal(lire_texte(dossier / "moteur" / "journal-faux"));
    for (std::string ligne; std::getline(journal, ligne);)
        if (ligne.find(" sndcode ") != std::string::npos) touches.push_back(ligne.substr(ligne.find(" sndcode ") + 9, 1));
    EXPECT_EQ(touches, (std::vector<std::string>{"5", "#"}));

    // An incoming call from the engine rings on the page.
    ::kill(moteur(), SIGUSR1);
    ASSERT_TRUE(attendre_journal("sonne Appel entrant")) << lire_texte(dossier / "erreurs-interface.log");
    ASSERT_TRUE(attendre_journal("décroché En cours"));
    // Hung up from the compact window, which then gives the main window back by itself.
    ASSERT_TRUE(attendre_journal("mini 0692123456")) << lire_texte(dossier / "erreurs-interface.log");
    ASSERT_TRUE(attendre_journal("fin"));
    EXPECT_TRUE(essais::iterer_jusqua([&] { return !fenetres->existe("mini") && essais::fenetre_visible(contexte->fenetre.titre); },
                                      20s));
    EXPECT_EQ(commandes_moteur(),
              (std::vector<std::string>{"dial", "sndcode", "sndcode", "hold", "resume", "hangup", "accept", "hangup"}));
    EXPECT_EQ(lire_texte(dossier / "erreurs-interface.log").find("échec"), std::string::npos);
}

// The page's own process dies while the phone waits: the page is loaded again with the state, a
// call that rings is shown on it, and the window asks for the user's attention meanwhile.
struct PageRechargee : PageAppels {
    PageRechargee() { pilote = PILOTE_RECHARGE; }
};

pid_t parent_de(pid_t pid) {
    const auto stat = lire_texte(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
    const auto fin_nom = stat.rfind(')');
    if (fin_nom == std::string::npos) return 0;
    std::istringstream reste(stat.substr(fin_nom + 2));
    char etat = 0;
    pid_t parent = 0;
    reste >> etat >> parent;
    return parent;
}

// The web processes this test's web views run in (children of ours, or of a sandbox we started).
std::vector<pid_t> processus_de_page() {
    std::vector<pid_t> pids;
    for (const auto& entree : std::filesystem::directory_iterator("/proc")) {
        const auto nom = entree.path().filename().string();
        if (nom.find_first_not_of("0123456789") != std::string::npos) continue;
        if (!lire_texte(entree.path() / "comm").starts_with("WebKitWebProces")) continue;
        const auto pid = static_cast<pid_t>(std::stoi(nom));
        for (pid_t p = parent_de(pid); p > 1; p = parent_de(p))
            if (p == ::getpid()) {
                pids.push_back(pid);
                break;
            }
    }
    return pids;
}

TEST_F(PageRechargee, LaPageRevientApresLaPerteDeSonProcessus) {
    ASSERT_TRUE(attendre_journal("chargée")) << lire_texte(dossier / "erreurs-interface.log");
    const auto pages = processus_de_page();
    ASSERT_FALSE(pages.empty());
    for (pid_t p : pages) ::kill(p, SIGKILL);
    // Loaded again by itself, with the registration read afresh.
    ASSERT_TRUE(essais::iterer_jusqua([&] {
        const auto journal = lire_texte(dossier / "erreurs-interface.log");
        const auto premier = journal.find("[interface] chargée\n");
        return premier != std::string::npos && journal.find("[interface] chargée\n", premier + 1) != std::string::npos;
    })) << lire_texte(dossier / "erreurs-interface.log");
    ::kill(moteur(), SIGUSR1);
    ASSERT_TRUE(attendre_journal("sonne après rechargement")) << lire_texte(dossier / "erreurs-interface.log");
    GtkWindow* principale = essais::trouver_fenetre(contexte->fenetre.titre);
    ASSERT_NE(principale, nullptr);
    EXPECT_TRUE(gtk_window_get_urgency_hint(principale));
}


// Each view as the user sees it, in both themes, at a common and a small window size, idle and
// during a call: nothing wrong with it, and its picture kept among the test's artefacts.
struct PageCaptures : PageAppels {
    PageCaptures() { pilote = PILOTE_CAPTURES; }
};

TEST_F(PageCaptures, ChaqueVueSansDefautAuxDeuxTailles) {
    GtkWindow* principale = essais::trouver_fenetre(contexte->fenetre.titre);
    ASSERT_NE(principale, nullptr);
    const auto journal = [&] { return lire_texte(dossier / "erreurs-interface.log"); };
    for (const std::string etat : {"repos", "appel"}) {
        ASSERT_TRUE(attendre_journal(etat == "repos" ? "au repos" : "en appel")) << journal();
        for (const auto& [largeur, hauteur] : {std::pair{1280, 800}, std::pair{1024, 640}}) {
            for (const std::string theme : {"clair", "sombre"})
                for (const std::string vue : {"telephone", "historique", "messagerie", "presence", "cabinet", "position", "perso", "reglages"}) {
                    const auto nom = vue + "-" + etat + "-" + theme + "-" + std::to_string(largeur);
                    EXPECT_EQ(essais::capturer_vue(*fenetres, principale, dossier / "erreurs-interface.log", largeur,
                                                   hauteur, nom, vue, theme),
                              "rien à redire")
                        << nom;
                }
        }
        fenetres->emettre("essai_suite", "null");
        if (etat == "repos") {
            // The call is answered once the engine has been asked to dial it.
            ASSERT_TRUE(essais::iterer_jusqua(
                [&] { return !commandes_moteur().empty() && commandes_moteur().front() == "dial"; }));
            ::kill(moteur(), SIGUSR2);
        }
    }
    ASSERT_TRUE(attendre_journal("fini")) << journal();
    EXPECT_EQ(journal().find("échec"), std::string::npos);
}
}  // namespace
}  // namespace quorlin::coeur

// ---- The real window over real calls ------------------------------------------------------------

namespace quorlin::coeur {
namespace {

using namespace std::chrono_literals;
using moteur::essai::lire_texte;

// The user's day on the phone view: calls by user name, by address and by number, the callee's
// ring shown, typed keys reaching the peer, a failed call's reason, a target that is no address,
// and call-backs from the history. The peer is played by the test, which says when the page may
// hang up (event "essai_suite").
std::string pilote_reel(std::uint16_t port) {
    return essais::PRELUDE_PILOTE + R"(
const PORT = )" + std::to_string(port) + R"(;
const bouton = (texte) => [...document.querySelectorAll(".appel button")].find((b) => b.textContent === texte && !b.disabled);
const phase = () => document.querySelector(".appel .phase")?.textContent;
const taper = (touche) => document.body.dispatchEvent(new KeyboardEvent("keydown", { key: touche, bubbles: true }));
const avis = (debut) => [...document.querySelectorAll(".avis > div")].find((d) => d.textContent.startsWith(debut));
const suite = () => new Promise((r) => { const fin = ecouter("essai_suite", () => { fin(); r(); }); });
function composer(cible) {
  document.querySelector(".navigation button[data-vue='telephone']").click();
  document.querySelector("#numero").value = cible;
  document.querySelector("form.composer").requestSubmit();
}
async function appel(nom, lancer, pendant = () => {}) {
  const attendue = suite();
  lancer();
  await attendre(() => phase() === "Ça sonne…", nom + " sonne");
  await noter(nom + " sonne " + document.querySelector(".appel .qui").textContent);
  await attendre(() => bouton("Attente"), nom + " établi");
  pendant();
  await noter(nom + " établi");
  await attendue;
  bouton("Raccrocher").click();
  await attendre(() => !document.querySelector(".appel"), nom + " fini");
  await noter(nom + " fini");
}

await attendre(() => document.querySelector(".pastille.inscrit"), "inscription");
await noter("inscrit");
await appel("nom", () => composer("bob"), () => { taper("5"); taper("#"); });
await appel("adresse", () => composer("bob@127.0.0.1:" + PORT));
await appel("numéro", () => composer("06 12 34 56 78"));
composer("inconnu");
await attendre(() => avis("Appel vers inconnu non abouti"), "échec expliqué");
await noter("raison " + avis("Appel vers inconnu non abouti").textContent);
composer("bob@mauvais hôte");
await attendre(() => document.querySelector(".composer .refus").textContent, "refus");
await noter("refus " + document.querySelector(".composer .refus").textContent);

document.querySelector(".navigation button[data-vue='historique']").click();
const ligne = (qui) => [...document.querySelectorAll(".ligne-historique")].find((l) => l.querySelector(".qui strong").textContent === qui);
await attendre(() => ligne("bob") && ligne("0612345678") && ligne("inconnu"), "historique");
await noter("historique " + [...document.querySelectorAll(".ligne-historique")].map((l) =>
  l.querySelector(".qui strong").textContent + "=" + l.querySelector(".issue").textContent).join(" | "));
await appel("rappel adresse", () => ligne("bob").querySelector(".rappeler").click());
await appel("rappel numéro", () => ligne("0612345678").querySelector(".rappeler").click());
document.querySelector(".navigation button[data-vue='historique']").click();
await noter("terminé");
)";
}

struct PageAppelsReels : essai::PageReelle {
    std::optional<faux::Registraire> registraire;
    std::optional<faux::Correspondant> pair;

    void SetUp() override {
        if (const auto raison = manque(); !raison.empty()) GTEST_SKIP() << raison;
        registraire.emplace(std::map<std::string, std::string>{
            {"alice", "secret-alice"}, {"bob", "secret-bob"}, {"0612345678", "secret-0612345678"}});
        const std::string domaine = "127.0.0.1:" + std::to_string(registraire->port());
        // One peer's phone answers for the user name and for the number.
        pair.emplace();
        pair->inscrire("bob", domaine);
        pair->inscrire("0612345678", domaine);

        auto coffre = std::make_shared<faux::CoffreMemoire>();
        ASSERT_TRUE(coffre::comptes::ecrire_compte_sip(*coffre, {"alice", "secret-alice", domaine, "", "", "", "udp"}).ok());
        monter(pilote_reel(registraire->port()), std::move(coffre), true);
    }

    // The peer's next event of that kind, the window's loop turning meanwhile.
    nlohmann::json evenement_du_pair(const std::string& type, const std::string& id = "") {
        nlohmann::json e;
        essais::iterer_jusqua([&] {
            e = pair->evenement([&](const nlohmann::json& x) {
                return x.value("type", "") == type && (id.empty() || x.value("id", "") == id);
            }, 20ms);
            return !e.is_null();
        });
        return e;
    }
    // One call the page places: the peer's phone rings for `qui`, the page shows the ring, the
    // peer answers; then `pendant`, and the page hangs up.
    void appel(const std::string& nom, const std::string& qui, const std::function<void(const std::string&)>& pendant = {}) {
        SCOPED_TRACE(nom);
        const auto entrant = evenement_du_pair("CALL_INCOMING");
        ASSERT_FALSE(entrant.is_null()) << journal();
        EXPECT_NE(entrant.value("accountaor", "").find("sip:" + qui + "@"), std::string::npos) << entrant.dump();
        const std::string id = entrant.value("id", "");
        ASSERT_TRUE(essais::iterer_jusqua(
            [&] { return journal().find("[interface] " + nom + " sonne ") != std::string::npos; }))
            << journal();
        ASSERT_TRUE(pair->commande("accept", id).ok);
        ASSERT_TRUE(attendre_journal(nom + " établi")) << journal();
        if (pendant) pendant(id);
        programme.fenetres->emettre("essai_suite", "null");
        ASSERT_TRUE(attendre_journal(nom + " fini")) << journal();
        EXPECT_FALSE(evenement_du_pair("CALL_CLOSED", id).is_null());
    }
};

TEST_F(PageAppelsReels, AppelsDepuisLaPageSurUnVraiRegistraire) {
    ASSERT_TRUE(attendre_journal("inscrit")) << journal();
    GtkWindow* principale = essais::trouver_fenetre(programme.contexte->fenetre.titre);
    ASSERT_NE(principale, nullptr);

    // By user name, on the account's own domain: the keys typed during the call reach the peer.
    appel("nom", "bob", [&](const std::string& id) {
        std::string touches;
        for (int i = 0; i < 2; ++i) touches += evenement_du_pair("CALL_DTMF_START", id).value("param", "?");
        EXPECT_EQ(touches, "5#");
        for (const auto& [largeur, hauteur] : {std::pair{1280, 800}, std::pair{1024, 640}})
            EXPECT_EQ(essais::capturer_vue(*programme.fenetres, principale, dossier / "erreurs-interface.log", largeur,
                                           hauteur, "telephone-appel-reel-" + std::to_string(largeur)),
                      "rien à redire");
        gtk_window_resize(principale, 1180, 760);
    });
    EXPECT_NE(journal().find("[interface] nom sonne bob\n"), std::string::npos) << journal();
    // By address, and by a number written with spaces.
    appel("adresse", "bob");
    appel("numéro", "0612345678");
    EXPECT_NE(journal().find("[interface] numéro sonne 0612345678\n"), std::string::npos) << journal();

    // A callee the registrar does not know: the page says why; letters that make no address are
    // refused before anything is dialled.
    ASSERT_TRUE(attendre_journal("raison Appel vers inconnu non abouti : correspondant inconnu (404 Not here).")) << journal();
    ASSERT_TRUE(attendre_journal(
        "refus Adresse SIP invalide : saisissez un numéro, un nom d'utilisateur ou une adresse nom@domaine."))
        << journal();

    // The history tells each call apart, and calls back the address and the number as stored.
    ASSERT_TRUE(attendre_journal("historique inconnu=Échec : inconnu | 0612345678=Émis | bob=Émis | bob=Émis")) << journal();
    appel("rappel adresse", "bob");
    appel("rappel numéro", "0612345678");
    ASSERT_TRUE(attendre_journal("terminé"));
    for (const auto& [largeur, hauteur] : {std::pair{1280, 800}, std::pair{1024, 640}})
        EXPECT_EQ(essais::capturer_vue(*programme.fenetres, principale, dossier / "erreurs-interface.log", largeur,
                                       hauteur, "historique-reel-" + std::to_string(largeur)),
                  "rien à redire");
    const auto lignes = [&] {
        std::lock_guard verrou(noyau->verrou);
        return noyau->etat.historique;
    }();
    ASSERT_GE(lignes.size(), 6u);
    EXPECT_EQ(lignes[0].numero, "0612345678");
    EXPECT_EQ(lignes[1].adresse, "sip:bob@127.0.0.1:" + std::to_string(registraire->port()));
    EXPECT_EQ(journal().find("échec"), std::string::npos);
}

// Do-not-disturb set from the page: a caller is refused, and the page keeps the call as missed,
// with its badge on the history.
const std::string PILOTE_NE_PAS_DERANGER = essais::PRELUDE_PILOTE + R"(
const compteur = () => document.querySelector(".navigation button[data-vue='historique'] .compteur");
await attendre(() => document.querySelector(".pastille.inscrit"), "inscription");
document.querySelector("#npd").click();
await attendre(() => document.querySelector("#npd").checked, "ne pas déranger");
await noter("ne pas déranger");
await attendre(() => !compteur().hidden, "pastille des manqués");
await noter("manqués " + compteur().textContent);
document.querySelector(".navigation button[data-vue='historique']").click();
await attendre(() => document.querySelector(".ligne-historique"), "historique");
await noter("historique " + [...document.querySelectorAll(".ligne-historique")].map((l) =>
  l.querySelector(".qui strong").textContent + "=" + l.querySelector(".issue").textContent).join(" | "));
)";

struct PageNePasDeranger : PageAppelsReels {
    void SetUp() override {
        if (const auto raison = manque(); !raison.empty()) GTEST_SKIP() << raison;
        registraire.emplace(std::map<std::string, std::string>{{"alice", "secret-alice"}, {"bob", "secret-bob"}});
        const std::string domaine = "127.0.0.1:" + std::to_string(registraire->port());
        pair.emplace();
        pair->inscrire("bob", domaine);
        auto coffre = std::make_shared<faux::CoffreMemoire>();
        ASSERT_TRUE(coffre::comptes::ecrire_compte_sip(*coffre, {"alice", "secret-alice", domaine, "", "", "", "udp"}).ok());
        monter(PILOTE_NE_PAS_DERANGER, std::move(coffre), true);
    }
};

TEST_F(PageNePasDeranger, UnAppelRefuseResteUnAppelManque) {
    ASSERT_TRUE(attendre_journal("ne pas déranger")) << journal();
    // The engine has been told before the call comes.
    ASSERT_TRUE(essais::iterer_jusqua([&] {
        std::lock_guard verrou(noyau->verrou);
        return noyau->etat.ne_pas_deranger;
    }));
    const auto reponse = pair->commande("dial", "sip:alice@127.0.0.1:" + std::to_string(registraire->port()));
    ASSERT_TRUE(reponse.ok) << reponse.data;
    EXPECT_FALSE(evenement_du_pair("CALL_CLOSED").is_null());
    ASSERT_TRUE(attendre_journal("manqués 1")) << journal();
    ASSERT_TRUE(attendre_journal("historique bob=Manqué")) << journal();
    {
        std::lock_guard verrou(noyau->verrou);
        ASSERT_EQ(noyau->etat.historique.size(), 1u);
        EXPECT_TRUE(noyau->etat.historique[0].manque);
        EXPECT_EQ(noyau->etat.historique[0].issue, historique::IssueAppel::NonRepondu);
    }
    EXPECT_EQ(journal().find("échec"), std::string::npos) << journal();
}

// A call placed and answered at once, then a second one that rings on the signal and is answered.
const std::string DEUX_APPELS =
    "uanew trame {\"event\":true,\"type\":\"REGISTER_OK\",\"accountaor\":\"" + AOR + "\",\"param\":\"200 OK\"}\n" +
    trame("dial", "CALL_OUTGOING", "c1", R"(,"peeruri":"sip:205@sip.exemple.re")") +
    "dial repondre call id: c1\n" +
    trame("dial", "CALL_ESTABLISHED", "c1", R"(,"peeruri":"sip:205@sip.exemple.re")") +
    trame("signal", "CALL_INCOMING", "c3",
          R"(,"direction":"incoming","peeruri":"sip:0692123456@sip.exemple.re","param":"sip:0692123456@sip.exemple.re")") +
    trame("accept", "CALL_ESTABLISHED", "c3");

// Two answered calls, then the one in progress ends on the far side while the transfer box is open
// on the other: nothing on the card left moves, and every label of the cards reads whole at both
// window sizes, in both themes, whatever badge is lit.
// The first call is recorded from its start, so that its badge can be lit.
const std::string SCENARIO_DEUX_APPELS =
    DEUX_APPELS +
    "dial trame {\"event\":true,\"type\":\"MODULE\",\"class\":\"other\","
    "\"param\":\"sndfile,dump,@DEPOTS@/dump-c1-enc.wav\"}\n" +
    trame("suite", "CALL_CLOSED", "c3", R"(,"param":"Connection reset by peer")");

const std::string PILOTE_PLACES = essais::PRELUDE_PILOTE + R"js(
const carte = (n) => document.querySelectorAll(".liste-appels .appel")[n];
const actif = (c, texte) => [...(c?.querySelectorAll("button") ?? [])].find((b) => b.textContent === texte && !b.disabled && !b.hidden);
const offerts = (c) => [...c.querySelectorAll(".actions-lien button")].map((b) => b.textContent + (b.disabled ? " (inactif)" : "")).join(", ");
const phases = () => [...document.querySelectorAll(".liste-appels .appel .phase")].map((p) => p.textContent).join(" / ");
const suite = () => new Promise((r) => { const fin = ecouter("essai_suite", () => { fin(); r(); }); });
// The labels of the cards wider than their own box (a badge that is off keeps its room, and is
// measured as well).
ecouter("essai_coupes", async (nom) => {
  const coupes = [...document.querySelectorAll(".appel .signal-appel, .appel .garder-enregistrement, .appel button")]
    .filter((e) => e.getClientRects().length > 0 && e.scrollWidth > e.clientWidth).map((e) => e.textContent);
  await noter(`coupés ${nom} : ${[...new Set(coupes)].join(", ") || "aucun"}`);
});

await attendre(() => document.querySelector(".pastille.inscrit"), "inscription");
document.querySelector("#numero").value = "205";
document.querySelector("form.composer").requestSubmit();
await attendre(() => actif(carte(0), "Attente"), "appel établi");
actif(carte(0), "Muet").click();
await attendre(() => carte(0).querySelector(".signal-muet:not(.eteint)"), "muet");
actif(carte(0), "Garder l’enregistrement").click();
await attendre(() => carte(0).querySelector(".signal-enregistre:not(.eteint)"), "enregistrement gardé");
await noter("un appel");
await attendre(() => actif(carte(1), "Décrocher"), "second appel");
actif(carte(1), "Décrocher").click();
await attendre(() => phases() === "En attente / En cours" && actif(carte(0), "Conférence"), "second décroché");
await noter("deux appels");
await suite();
actif(carte(0), "Transférer").click();
const boite = await attendre(() => carte(0).querySelector("form.transfert"), "boîte de transfert");
await image();
const avant = boite.getBoundingClientRect().top;
await noter("boîte ouverte");
await attendre(() => !carte(1), "second raccroché en face");
await image();
const ecart = Math.round(boite.getBoundingClientRect().top - avant);
await noter(`boîte ${ecart === 0 ? "à sa place" : `déplacée de ${ecart} px`} ; ${offerts(carte(0))}`);
)js";

struct PagePlacesAppels : PageAppels {
    PagePlacesAppels() {
        pilote = PILOTE_PLACES;
        scenario = SCENARIO_DEUX_APPELS;
    }
    // Screenshots of the calls at both sizes and in both themes, each with nothing a user would
    // find wrong in it and no label of a card cut.
    void capturer_et_mesurer(const std::string& nom) {
        GtkWindow* principale = essais::trouver_fenetre(contexte->fenetre.titre);
        ASSERT_NE(principale, nullptr);
        for (const auto& [largeur, hauteur] : {std::pair{1280, 800}, std::pair{1024, 640}})
            for (const std::string theme : {"clair", "sombre"}) {
                const std::string capture = nom + "-" + theme + "-" + std::to_string(largeur);
                EXPECT_EQ(essais::capturer_vue(*fenetres, principale, dossier / "erreurs-interface.log", largeur, hauteur,
                                               capture, "telephone", theme),
                          "rien à redire");
                fenetres->emettre("essai_coupes", nlohmann::json(capture).dump());
                ASSERT_TRUE(attendre_journal("coupés " + capture + " : aucun")) << lire_texte(dossier / "erreurs-interface.log");
            }
    }
};

TEST_F(PagePlacesAppels, RienNeBougeSousLePointeurEtChaqueLibelleSeLitEntier) {
    const auto journal = [&] { return lire_texte(dossier / "erreurs-interface.log"); };
    ASSERT_TRUE(attendre_journal("un appel")) << journal();
    ::kill(moteur(), SIGUSR1);
    ASSERT_TRUE(attendre_journal("deux appels")) << journal();
    ASSERT_NO_FATAL_FAILURE(capturer_et_mesurer("deux-appels"));
    fenetres->emettre("essai_suite", "null");
    ASSERT_TRUE(attendre_journal("boîte ouverte")) << journal();
    ::kill(moteur(), SIGUSR2);
    ASSERT_TRUE(attendre_journal("boîte à sa place ; Conférence (inactif)")) << journal();
    ASSERT_NO_FATAL_FAILURE(capturer_et_mesurer("transfert-apres-fin"));
    EXPECT_EQ(journal().find("échec"), std::string::npos) << journal();
}

// Two calls of the personal account: a second one answered while the first waits, the two that
// could be joined; then the colleague called first for an attended transfer, the user switching
// between the two, joining them, and leaving them connected together.
const std::string SCENARIO_TRANSFERT =
    DEUX_APPELS +
    trame("hangup", "CALL_CLOSED", "c3", R"(,"param":"Connection reset by user")") +
    trame("atransferstart", "CALL_OUTGOING", "c2", R"(,"peeruri":"sip:206@sip.exemple.re")") +
    trame("suite", "CALL_ESTABLISHED", "c2", R"(,"peeruri":"sip:206@sip.exemple.re")") +
    trame("atransferexec", "CALL_CLOSED", "c2", R"(,"param":"Connection reset by user")") +
    trame("atransferexec", "CALL_CLOSED", "c1", R"(,"param":"Call transfered")");

const std::string PILOTE_TRANSFERT = essais::PRELUDE_PILOTE + R"js(
const carte = (n) => document.querySelectorAll(".liste-appels .appel")[n];
const actif = (c, texte) => [...(c?.querySelectorAll("button") ?? [])].find((b) => b.textContent === texte && !b.disabled && !b.hidden);
const offerts = (c) => c.querySelector(".actions-lien") ? [...c.querySelectorAll(".actions-lien button")]
  .map((b) => b.textContent + (b.disabled ? " (inactif)" : "")).join(", ") : "rien";
const phases = () => [...document.querySelectorAll(".liste-appels .appel .phase")].map((p) => p.textContent).join(" / ");
const suite = () => new Promise((r) => { const fin = ecouter("essai_suite", () => { fin(); r(); }); });

await attendre(() => document.querySelector(".pastille.inscrit"), "inscription");
document.querySelector("#numero").value = "205";
document.querySelector("form.composer").requestSubmit();
await attendre(() => actif(carte(0), "Attente"), "appel établi");
await noter("seul : " + offerts(carte(0)));
await attendre(() => actif(carte(1), "Décrocher"), "second appel");
await noter("qui sonne : " + offerts(carte(0)) + " | " + offerts(carte(1)));
actif(carte(1), "Décrocher").click();
await attendre(() => phases() === "En attente / En cours", "second décroché");
await noter("deux appels : " + offerts(carte(0)) + " | " + offerts(carte(1)));
actif(carte(1), "Raccrocher").click();
await attendre(() => !carte(1), "second raccroché");
actif(carte(0), "Reprendre").click();
await attendre(() => phases() === "En cours", "repris");

// The attended transfer: the colleague called from the transfer box.
actif(carte(0), "Transférer").click();
await attendre(() => carte(0).querySelector("form.transfert"), "boîte de transfert");
carte(0).querySelector("form.transfert input").value = "206";
actif(carte(0), "Appeler d’abord").click();
await attendre(() => carte(1) && actif(carte(0), "Mettre en relation"), "collègue appelé");
await noter("consultation " + phases() + " : " + offerts(carte(0)) + " ; collègue " + offerts(carte(1)));
await attendre(() => actif(carte(0), "Basculer"), "collègue répondu");
await noter("répondu " + phases() + " : " + offerts(carte(0)));
const capture = suite();
await noter("prêt pour la capture");
await capture;
actif(carte(0), "Basculer").click();
await attendre(() => phases() === "En cours / En attente", "vers le client");
await noter("basculé " + phases());
actif(carte(0), "Basculer").click();
await attendre(() => phases() === "Transfert / En cours", "vers le collègue");
await noter("basculé " + phases());
actif(carte(0), "Conférence").click();
await attendre(() => actif(carte(0), "Quitter la conférence") && actif(carte(1), "Quitter la conférence"), "conférence");
await noter("conférence " + phases() + " : " + offerts(carte(0)) + " | " + offerts(carte(1)));
actif(carte(0), "Quitter la conférence").click();
await attendre(() => !carte(0), "mis en relation");
await noter("mis en relation");
)js";

struct PageTransfertAssiste : PageAppels {
    PageTransfertAssiste() {
        pilote = PILOTE_TRANSFERT;
        scenario = SCENARIO_TRANSFERT;
    }
};

TEST_F(PageTransfertAssiste, ConsultationBasculeConferenceEtMiseEnRelation) {
    const auto journal = [&] { return lire_texte(dossier / "erreurs-interface.log"); };
    GtkWindow* principale = essais::trouver_fenetre(contexte->fenetre.titre);
    ASSERT_NE(principale, nullptr);
    // Nothing to join or hand over with a single call, nor while the second one rings: the row
    // that joins calls is there all the same, disabled.
    ASSERT_TRUE(attendre_journal("seul : Conférence (inactif)")) << journal();
    ::kill(moteur(), SIGUSR1);
    ASSERT_TRUE(attendre_journal("qui sonne : Conférence (inactif) | Conférence (inactif)")) << journal();
    ASSERT_TRUE(attendre_journal("deux appels : Conférence | Conférence")) << journal();
    // The colleague rings: the client can be handed over or taken back, not yet switched to.
    ASSERT_TRUE(attendre_journal("consultation Transfert / Numérotation… : Basculer (inactif), Conférence (inactif), "
                                 "Mettre en relation, Annuler ; collègue Conférence (inactif)"))
        << journal();
    ::kill(moteur(), SIGUSR2);
    ASSERT_TRUE(attendre_journal("répondu Transfert / En cours : Basculer, Conférence, Mettre en relation, Annuler"))
        << journal();
    ASSERT_TRUE(attendre_journal("prêt pour la capture")) << journal();
    for (const auto& [largeur, hauteur] : {std::pair{1280, 800}, std::pair{1024, 640}})
        for (const std::string theme : {"clair", "sombre"})
            EXPECT_EQ(essais::capturer_vue(*fenetres, principale, dossier / "erreurs-interface.log", largeur, hauteur,
                                           "transfert-assiste-" + theme + "-" + std::to_string(largeur), "telephone", theme),
                      "rien à redire");
    fenetres->emettre("essai_suite", "null");
    ASSERT_TRUE(attendre_journal("basculé En cours / En attente")) << journal();
    ASSERT_TRUE(attendre_journal("basculé Transfert / En cours")) << journal();
    ASSERT_TRUE(attendre_journal("conférence En cours / En cours : Quitter la conférence | Quitter la conférence")) << journal();
    ASSERT_TRUE(attendre_journal("mis en relation")) << journal();
    std::vector<std::string> noms;
    for (const auto& [nom, parametre] : moteur::essai::commandes_recues(dossier / "moteur"))
        if (nom != "uanew" && nom != "callfind" && nom != "uareg" && nom != "dnd" && nom != "cfu" && nom != "audio_debug")
            noms.push_back(parametre.empty() || parametre.starts_with("en_attente=") ? nom : nom + " " + parametre);
    EXPECT_EQ(noms, (std::vector<std::string>{"dial 205", "hold c1", "accept c3", "hangup c3", "resume c1",
                                              "atransferstart sip:206@sip.exemple.re", "hold c2", "resume c1", "hold c1",
                                              "resume c2", "resume c1", "conference", "atransferexec"}));
    EXPECT_EQ(journal().find("échec"), std::string::npos) << journal();
}

// A call dialled that rings on the far side until the test says (SIGUSR2) and is answered; then,
// on the signal, a caller whose phone gives a name, answered and hung up from the page.
const std::string SCENARIO_LECTEUR =
    "uanew trame {\"event\":true,\"type\":\"REGISTER_OK\",\"accountaor\":\"" + AOR + "\",\"param\":\"200 OK\"}\n" +
    trame("dial", "CALL_OUTGOING", "c1", R"(,"peeruri":"sip:205@sip.exemple.re")") +
    "dial repondre call id: c1\n" +
    trame("dial", "CALL_RINGING", "c1") +
    trame("suite", "CALL_ESTABLISHED", "c1", R"(,"peeruri":"sip:205@sip.exemple.re")") +
    trame("signal", "CALL_INCOMING", "c2",
          R"(,"direction":"incoming","peeruri":"sip:0692123456@sip.exemple.re","peerdisplayname":"Mme Rivière",)"
          R"("param":"sip:0692123456@sip.exemple.re")") +
    trame("accept", "CALL_ESTABLISHED", "c2") +
    trame("hangup", "CALL_CLOSED", "c2", R"(,"param":"Connection reset by user")");

// Each step the user takes waits for the test (event "essai_suite"), which has the screen reader
// read the cards in between.
const std::string PILOTE_LECTEUR = essais::PRELUDE_PILOTE + R"js(
const carte = (n) => document.querySelectorAll(".liste-appels .appel")[n];
const actif = (c, texte) => [...(c?.querySelectorAll("button") ?? [])].find((b) => b.textContent === texte && !b.disabled && !b.hidden);
const phases = () => [...document.querySelectorAll(".liste-appels .appel .phase")].map((p) => p.textContent).join(" / ");
// Notes the step, then waits for the test's go (listened for first, so that it is never missed).
const noterPuisAttendre = async (etape) => {
  const suite = new Promise((r) => { const fin = ecouter("essai_suite", () => { fin(); r(); }); });
  await noter(etape);
  await suite;
};

await attendre(() => document.querySelector(".pastille.inscrit"), "inscription");
await noterPuisAttendre("inscrit");
document.querySelector("#numero").value = "205";
document.querySelector("form.composer").requestSubmit();
await attendre(() => phases() === "Ça sonne…", "sonnerie distante");
await noter("ça sonne");
await attendre(() => actif(carte(0), "Attente"), "appel établi");
await noterPuisAttendre("établi");
actif(carte(0), "Attente").click();
await attendre(() => phases() === "En attente", "attente");
await noter("en attente");
await attendre(() => actif(carte(1), "Décrocher"), "second appel");
await noterPuisAttendre("second appel");
actif(carte(1), "Décrocher").click();
await attendre(() => phases() === "En attente / En cours", "second décroché");
await noterPuisAttendre("décroché");
actif(carte(1), "Raccrocher").click();
await attendre(() => !carte(1), "second raccroché");
await noter("raccroché");
)js";

// The call cards as a screen reader reads them through the accessibility bus, from a process of
// its own (lecteur_ecran.py beside this file), and what it is told of its own when a call changes
// state.
struct PageLecteurEcran : PageAppels {
    faux::DossierTemporaire sorties;
    pid_t lecteur = -1;
    int lectures = 0;

    PageLecteurEcran() {
        pilote = PILOTE_LECTEUR;
        scenario = SCENARIO_LECTEUR;
    }
    void SetUp() override {
        // An accessibility bus of the test's own, named to the window, its web process, the reader
        // and the registry the bus starts: the session's is found through the display, where a program started meanwhile
        // in a session of its own (other tests do) puts its own bus and takes it away again.
        const std::string adresse = "unix:path=" + (sorties / "accessibilite").string();
        bus_accessibilite = faux::lancer_en_fond({"dbus-daemon", "--config-file=/usr/share/defaults/at-spi2/accessibility.conf",
                                                  "--nofork", "--address=" + adresse},
                                                 {"AT_SPI_BUS_ADDRESS=" + adresse});
        ASSERT_TRUE(essais::attendre_que([&] { return std::filesystem::exists(sorties / "accessibilite"); }));
        ::setenv("AT_SPI_BUS_ADDRESS", adresse.c_str(), 1);
        PageAppels::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const int sortie = ::open((sorties / "lecteur").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(sortie, 0);
        lecteur = faux::lancer_en_fond({"/usr/bin/python3", std::string(QR_SOURCES) + "/tests/coeur/lecteur_ecran.py",
                                        std::to_string(::getpid())},
                                       {"QR_ATTENTE_MAX=" + std::to_string(essais::ATTENTE_MAX.count()),
                                        "AT_SPI_BUS_ADDRESS=" + adresse},
                                       sortie);
        ::close(sortie);
    }
    void TearDown() override {
        faux::arreter_en_fond(lecteur);
        PageAppels::TearDown();
        ::unsetenv("AT_SPI_BUS_ADDRESS");
        faux::arreter_en_fond(bus_accessibilite);
    }
    pid_t bus_accessibilite = -1;

    std::string entendu() { return lire_texte(sorties / "lecteur"); }
    // Runs the main loop (the program answers the reader from it) until the reader wrote `ligne`.
    bool attendre_lecteur(const std::string& ligne) {
        return essais::iterer_jusqua([&] { return entendu().find(ligne + "\n") != std::string::npos; });
    }
    // The cards as the reader reads them now, one line each: « name » texts. The reader writes a
    // reading at once; until its last line has its end, the file is read again.
    std::string lire_cartes() {
        ::kill(lecteur, SIGUSR1);
        const std::string debut = "lu " + std::to_string(++lectures) + " ";
        std::string lu;
        essais::iterer_jusqua([&] {
            lu.clear();
            const auto texte = entendu();
            for (auto i = texte.find(debut); i != std::string::npos && (i == 0 || texte[i - 1] == '\n');) {
                const auto fin = texte.find('\n', i);
                if (fin == std::string::npos) return false;
                lu += texte.substr(i + debut.size(), fin + 1 - i - debut.size());
                i = texte.find(debut, fin);
            }
            return !lu.empty();
        });
        return lu;
    }
};

TEST_F(PageLecteurEcran, EtatDureeEtDetailSeLisentEtUnChangementEstAnnonce) {
    const auto journal = [&] { return lire_texte(dossier / "erreurs-interface.log"); };
    const auto lu = [](const std::string& attendu) { return ::testing::MatchesRegex(attendu); };
    const std::string DUREE = "[0-9]+:[0-9][0-9]";
    ASSERT_TRUE(attendre_lecteur("prêt")) << entendu();
    ASSERT_TRUE(attendre_journal("inscrit")) << journal();
    fenetres->emettre("essai_suite", "null");

    // Dialled: the callee's phone rings, read as the card shows it, byte for byte.
    ASSERT_TRUE(attendre_journal("ça sonne")) << journal();
    EXPECT_EQ(lire_cartes(), "« 205 » 205 | Ça sonne…\n");
    ::kill(moteur(), SIGUSR2);
    ASSERT_TRUE(attendre_journal("établi")) << journal();
    EXPECT_THAT(lire_cartes(), lu("« 205 » 205 \\| " + DUREE + " \\| En cours\n"));

    // Held: a held call and a live one no longer read the same.
    fenetres->emettre("essai_suite", "null");
    ASSERT_TRUE(attendre_journal("en attente")) << journal();
    EXPECT_THAT(lire_cartes(), lu("« 205 » 205 \\| " + DUREE + " \\| En attente\n"));

    // A caller with a name rings: the number is the card's detail line.
    ::kill(moteur(), SIGUSR1);
    ASSERT_TRUE(attendre_journal("second appel")) << journal();
    EXPECT_THAT(lire_cartes(), lu("« 205 » 205 \\| " + DUREE + " \\| En attente\n"
                                  "« Mme Rivière » Mme Rivière \\| Appel entrant \\| 0692123456\n"));
    fenetres->emettre("essai_suite", "null");
    ASSERT_TRUE(attendre_journal("décroché")) << journal();
    EXPECT_THAT(lire_cartes(), lu("« 205 » 205 \\| " + DUREE + " \\| En attente\n"
                                  "« Mme Rivière » Mme Rivière \\| " + DUREE + " \\| En cours \\| 0692123456\n"));

    // Each change of state was said, unasked, as the card shows it, the end of a call as well.
    fenetres->emettre("essai_suite", "null");
    ASSERT_TRUE(attendre_journal("raccroché")) << journal();
    EXPECT_TRUE(attendre_lecteur("annonce polite Mme Rivière : Terminé")) << entendu();
    // Only the changes of state were said, each once, the durations that ran meanwhile never (the
    // dialling itself is said only when the page saw it before the ringing).
    std::vector<std::string> annonces;
    std::istringstream lignes(entendu());
    for (std::string ligne; std::getline(lignes, ligne);)
        if (ligne.starts_with("annonce ") && ligne != "annonce polite 205 : Numérotation…") annonces.push_back(ligne);
    EXPECT_EQ(annonces, (std::vector<std::string>{"annonce polite 205 : Ça sonne…", "annonce polite 205 : En cours",
                                                  "annonce polite 205 : En attente",
                                                  "annonce polite Mme Rivière : Appel entrant",
                                                  "annonce polite Mme Rivière : En cours",
                                                  "annonce polite Mme Rivière : Terminé"}))
        << entendu();

    // The region that speaks is drawn nowhere: the view has nothing to find wrong, in both themes.
    GtkWindow* principale = essais::trouver_fenetre(contexte->fenetre.titre);
    ASSERT_NE(principale, nullptr);
    for (const std::string theme : {"clair", "sombre"})
        EXPECT_EQ(essais::capturer_vue(*fenetres, principale, dossier / "erreurs-interface.log", 1024, 640,
                                       "lecteur-ecran-" + theme, "telephone", theme),
                  "rien à redire");
    EXPECT_EQ(journal().find("échec"), std::string::npos) << journal();
}

}  // namespace
}  // namespace quorlin::coeur
