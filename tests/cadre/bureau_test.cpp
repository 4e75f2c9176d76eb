// The window host under the test display: the real web view showing pages of the program's scheme.

#include "cadre/configuration.hpp"
#include "cadre/fichiers_page.hpp"
#include "outils_bureau.hpp"
#include "commun/taches.hpp"
#include "plateforme/bureau.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>

using namespace quorlin;
using namespace quorlin::plateforme::bureau;

namespace {

// A test page's side of the bridge, as small as the program's: `pont.postMessage(text)` posts a
// call and resolves with the answer's text; events go to window.__quorlinEvenement in order.
const std::string PONT_ESSAI =
    "const pont = {postMessage: m => fetch('/_pont/appel', {method: 'POST', body: m}).then(r => r.text())};"
    "(async () => { for (;;) {"
    "  const r = await fetch('/_pont/evenements', {method: 'POST'});"
    "  for (const [nom, charge] of await r.json()) window.__quorlinEvenement?.(nom, charge);"
    "} })();";

struct BureauEssai : ::testing::Test {
    essais::AppelsRecus recus;
    std::unique_ptr<Bureau> bureau;

    void ouvrir(const cadre::fichiers_page::TablePage& table) {
        auto b = creer_bureau({[&table](std::string_view chemin) {
                                   return cadre::fichiers_page::servir(table, chemin);
                               },
                               recus.gestionnaire()});
        ASSERT_TRUE(b.ok()) << b.erreur();
        bureau = std::move(b).valeur();
    }
    bool attendre_appel(const std::string& texte) {
        return essais::iterer_jusqua([&] { return recus.chercher(texte) >= 0; });
    }
};

TEST_F(BureauEssai, LaPolitiqueBloqueUnScriptEnLigneInconnu) {
    const std::string permis = "poster('en_ligne_permis')";
    essais::TableEssai table;
    table.ajouter("/index.html",
                  "<!doctype html><html><head><script src=\"/garde.js\"></script>"
                  "<script>poster('en_ligne_bloque')</script>"
                  "<script>" + permis + "</script>"
                  "<script src=\"/fin.js\" defer></script></head><body></body></html>");
    table.ajouter("/garde.js",
                  "window.poster = m => fetch('/_pont/appel', {method: 'POST', body: m});"
                  "document.addEventListener('securitypolicyviolation', e =>"
                  " poster('violation ' + e.violatedDirective));"
                  "poster('garde');");
    table.ajouter("/fin.js", "poster('fin');");
    table.hachages({});
    table.en_ligne("/index.html", {essais::hachage_script(permis)});
    ouvrir(table.table());
    ASSERT_TRUE(bureau->creer_fenetre({"main", "Essai", "index.html"}).ok());
    ASSERT_TRUE(attendre_appel("fin"));
    ASSERT_TRUE(attendre_appel("violation"));
    EXPECT_GE(recus.chercher("garde"), 0);
    EXPECT_GE(recus.chercher("en_ligne_permis"), 0);
    EXPECT_EQ(recus.chercher("en_ligne_bloque"), -1);
    EXPECT_NE(recus.appels[static_cast<size_t>(recus.chercher("violation"))].message.find("script-src"),
              std::string::npos);
}

// A page that reports each event it receives, and the answers to its calls.
void page_echo(essais::TableEssai& table) {
    table.ajouter("/index.html",
                  "<!doctype html><html><head><script type=\"module\" src=\"/echo.js\"></script>"
                  "</head><body></body></html>");
    table.ajouter("/echo.js",
                  PONT_ESSAI +
                  "window.__quorlinEvenement = (nom, charge) =>"
                  "  pont.postMessage('evenement ' + nom + ' ' + JSON.stringify(charge));"
                  "pont.postMessage('appel').then(r => pont.postMessage('reponse ' + r),"
                  "                                e => pont.postMessage('rejet ' + e));");
}

// The web view's storage and cache folders are private like the program's own, even when an
// earlier run left them open.
TEST_F(BureauEssai, DossiersDeLaVueWebPrives) {
    namespace fs = std::filesystem;
    const char* donnees = std::getenv("XDG_DATA_HOME");
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (donnees == nullptr || cache == nullptr) GTEST_SKIP() << "hors de l'environnement de test";
    const fs::path dossiers[] = {fs::path(donnees) / program_invocation_short_name,
                                 fs::path(cache) / program_invocation_short_name};
    for (const auto& d : dossiers)
        if (fs::exists(d)) fs::permissions(d, fs::perms(0755));
    essais::TableEssai table;
    page_echo(table);
    ouvrir(table.table());
    ASSERT_TRUE(bureau->creer_fenetre({"main", "Essai", "index.html"}).ok());
    ASSERT_TRUE(attendre_appel("appel"));
    for (const auto& d : dossiers) {
        SCOPED_TRACE(d.string());
        ASSERT_TRUE(fs::is_directory(d));
        EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all);
    }
}

TEST_F(BureauEssai, EvenementsEtReponsesAtteignentLaPage) {
    essais::TableEssai table;
    page_echo(table);
    ouvrir(table.table());
    ASSERT_TRUE(bureau->creer_fenetre({"main", "Essai", "index.html"}).ok());
    ASSERT_TRUE(attendre_appel("appel"));
    // Answered from another thread: the answer is carried to the main loop.
    auto reponse = recus.reponses[static_cast<size_t>(recus.chercher("appel"))];
    std::thread([reponse] { reponse->resoudre("\"0.2.12\""); reponse->rejeter("\"deux fois\""); }).join();
    ASSERT_TRUE(attendre_appel("reponse"));
    EXPECT_EQ(recus.appels[static_cast<size_t>(recus.chercher("reponse"))].message,
              "reponse {\"ok\":\"0.2.12\"}");
    EXPECT_EQ(recus.chercher("deux fois"), -1);

    std::thread([&] { bureau->emettre("message", "\"Bonjour « vous »\\n\""); }).join();
    bureau->emettre("etat", "{\"appels\":[]}");
    ASSERT_TRUE(attendre_appel("evenement etat"));
    EXPECT_LT(recus.chercher("evenement message"), recus.chercher("evenement etat"));
    EXPECT_EQ(recus.appels[static_cast<size_t>(recus.chercher("evenement message"))].message,
              "evenement message \"Bonjour « vous »\\n\"");
}

TEST_F(BureauEssai, UneFermetureRefuseeCacheLaFenetre) {
    essais::TableEssai table;
    page_echo(table);
    ouvrir(table.table());
    ASSERT_TRUE(bureau->creer_fenetre({"main", "Principale", "index.html"}).ok());
    std::vector<EvenementFenetre> vus;
    bureau->sur_evenement("main", [&](EvenementFenetre e) {
        vus.push_back(e);
        (void)bureau->cacher("main");
        return true;
    });
    ASSERT_TRUE(essais::iterer_jusqua([] { return essais::fenetre_visible("Principale"); }));
    ASSERT_TRUE(bureau->fermer("main").ok());
    EXPECT_TRUE(essais::iterer_jusqua([] { return !essais::fenetre_visible("Principale"); }));
    EXPECT_TRUE(bureau->existe("main"));
    EXPECT_EQ(vus, std::vector<EvenementFenetre>{EvenementFenetre::DemandeFermeture});

    // A window without a handler closes for good, and says so.
    ASSERT_TRUE(bureau->creer_fenetre({"mini", "Mini", "index.html?vue=mini"}).ok());
    bool detruite = false;
    bureau->sur_evenement("mini", [&](EvenementFenetre e) {
        detruite = detruite || e == EvenementFenetre::Detruite;
        return false;
    });
    ASSERT_TRUE(bureau->fermer("mini").ok());
    EXPECT_TRUE(essais::iterer_jusqua([&] { return detruite; }));
    EXPECT_FALSE(bureau->existe("mini"));
}

// The page's own notification interface is refused, without asking the user: the program's
// desktop notifications come from its native side alone, as the framework's notification calls
// are refused to every window.
TEST_F(BureauEssai, LaPageNObtientPasLesNotificationsDuNavigateur) {
    essais::TableEssai table;
    table.ajouter("/index.html",
                  "<!doctype html><html><head><script type=\"module\" src=\"/notifications.js\"></script>"
                  "</head><body></body></html>");
    table.ajouter("/notifications.js",
                  PONT_ESSAI +
                  "const avant = Notification.permission;"
                  "Notification.requestPermission().then(p =>"
                  "  pont.postMessage(`notifications ${avant} ${p}`));");
    ouvrir(table.table());
    ASSERT_TRUE(bureau->creer_fenetre({"main", "Essai", "index.html"}).ok());
    ASSERT_TRUE(attendre_appel("notifications"));
    EXPECT_EQ(recus.appels[static_cast<size_t>(recus.chercher("notifications"))].message,
              "notifications default denied");
}

// The program's own page gets the microphone alone (voice messages) or the camera alone (QR
// codes): both at once, the screen and the position are refused to it. The web view's stand-in
// devices play the missing hardware.
TEST_F(BureauEssai, LaPagePropreNObtientQueLeMicroOuLaCamera) {
    essais::TableEssai table;
    table.ajouter("/index.html",
                  "<!doctype html><html><head><script type=\"module\" src=\"/medias.js\"></script>"
                  "</head><body></body></html>");
    table.ajouter("/medias.js",
                  PONT_ESSAI + "const ATTENTE_MAX_MS = " +
                      std::to_string(std::chrono::milliseconds(essais::ATTENTE_MAX).count()) + ";" +
                  "const essai = async (nom, f) => {"
                  "  try { const flux = await f(); flux?.getTracks?.().forEach(p => p.stop()); return nom + ' accordé'; }"
                  "  catch (e) { return nom + ' ' + (e.name ?? e.code); } };"
                  // What the page gets when it asks for both: refused, or tracks that end before
                  // long without the page stopping them.
                  "const ensemble = async (nom, f) => {"
                  "  let flux;"
                  "  try { flux = await f(); } catch (e) { return nom + ' ' + e.name; }"
                  "  const pistes = flux.getTracks();"
                  "  const finies = () => pistes.every(p => p.readyState === 'ended');"
                  "  for (const fin = performance.now() + ATTENTE_MAX_MS; !finies() && performance.now() < fin;)"
                  "    await new Promise(r => setTimeout(r, 50));"
                  "  const issue = finies() ? 'coupé' : 'vivant';"
                  "  pistes.forEach(p => p.stop());"
                  "  return nom + ' ' + issue; };"
                  "const position = () => new Promise((ok, ko) =>"
                  "  navigator.geolocation.getCurrentPosition(ok, e => ko({code: 'refus ' + e.code})));"
                  "window.__quorlinEvenement = async nom => {"
                  "  if (nom !== 'suite') return;"
                  "  const m = navigator.mediaDevices, issues = [];"
                  // The screen first, while the test's call still counts as the user's gesture.
                  "  const ecran = essai('écran', () => m.getDisplayMedia({video: true}));"
                  // Both at once before each alone: the web view grants again without asking
                  // what it granted once.
                  "  issues.push(await essai('les deux', () => m.getUserMedia({audio: true, video: true})));"
                  "  issues.push(await essai('micro', () => m.getUserMedia({audio: true})));"
                  "  issues.push(await essai('caméra', () => m.getUserMedia({video: true})));"
                  // Each granted alone, both at once again, then each alone while the other is live:
                  // whatever the web view grants from memory, the two never stay live together.
                  "  issues.push(await ensemble('les deux', () => m.getUserMedia({audio: true, video: true})));"
                  "  issues.push(await ensemble('l’un puis l’autre', async () => {"
                  "    const micro = await m.getUserMedia({audio: true});"
                  "    try { const camera = await m.getUserMedia({video: true});"
                  "          return new MediaStream([...micro.getTracks(), ...camera.getTracks()]); }"
                  "    catch (e) { micro.getTracks().forEach(p => p.stop()); throw e; } }));"
                  "  issues.push(await ecran);"
                  "  issues.push(await essai('position', position));"
                  "  pont.postMessage('permissions ' + issues.join(' | '));"
                  "};"
                  "pont.postMessage('prête');");
    ouvrir(table.table());
    ASSERT_TRUE(bureau->creer_fenetre({"main", "Medias", "index.html"}).ok());
    ASSERT_TRUE(attendre_appel("prête"));
    GtkWindow* fenetre = essais::trouver_fenetre("Medias");
    ASSERT_NE(fenetre, nullptr);
    GtkWidget* vue = gtk_bin_get_child(GTK_BIN(fenetre));
    ASSERT_TRUE(WEBKIT_IS_WEB_VIEW(vue));
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(vue)), TRUE);
    // Run from here, as the user's gesture: the screen is asked only on one.
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(vue), "window.__quorlinEvenement('suite')", -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(attendre_appel("permissions"));
    EXPECT_EQ(recus.appels[static_cast<size_t>(recus.chercher("permissions"))].message,
              "permissions les deux NotAllowedError | micro accordé | caméra accordé | les deux coupé"
              " | l’un puis l’autre coupé | écran NotAllowedError | position refus 1");
}

// A remote page (the video room) is shown without any bridge to the program: its calls and its
// requests for events are refused, and reach nothing.
TEST_F(BureauEssai, UnePageDistanteNARiencommePont) {
    httplib::Server serveur;
    std::atomic<int> rapports{0};
    std::string rapport;
    std::mutex verrou;
    serveur.Get("/", [](const httplib::Request&, httplib::Response& r) {
        r.set_content("<!doctype html><script>"
                      "const essai = chemin => fetch('quorlin-page://app' + chemin, {method: 'POST', body: 'intrus'})"
                      "  .then(r => r.text()).then(() => 'servi', () => 'refus');"
                      "Promise.all([essai('/_pont/appel'), essai('/_pont/evenements'), essai('/index.html')])"
                      "  .then(issues => fetch('/rapport?pont=' + issues.join(',')));"
                      "</script>", "text/html");
    });
    serveur.Get("/rapport", [&](const httplib::Request& q, httplib::Response& r) {
        std::lock_guard g(verrou);
        rapport = q.get_param_value("pont");
        ++rapports;
        r.set_content("", "text/plain");
    });
    const int port = serveur.bind_to_any_port("127.0.0.1");
    std::thread fil([&] { serveur.listen_after_bind(); });

    essais::TableEssai table;
    page_echo(table);
    ouvrir(table.table());
    DescriptionFenetre visio{"visio", "Visio", "http://127.0.0.1:" + std::to_string(port) + "/"};
    visio.page_propre = false;
    ASSERT_TRUE(bureau->creer_fenetre(visio).ok());
    EXPECT_TRUE(essais::iterer_jusqua([&] { return rapports > 0; }));
    {
        std::lock_guard g(verrou);
        EXPECT_EQ(rapport, "refus,refus,refus");
    }
    bureau->emettre("etat", "{}");
    essais::iterer_jusqua([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(recus.chercher("intrus"), -1);
    serveur.stop();
    fil.join();
}

// Each change of GTK's dark preference makes it load its whole theme again: the preference is
// set when it changes, not when it is given again, as at start and after each settings save.
TEST_F(BureauEssai, LeThemeNeSeRechargeQuAuChangementDePreference) {
    essais::TableEssai table;
    page_echo(table);
    ouvrir(table.table());
    GtkSettings* reglages = gtk_settings_get_default();
    int changements = 0;
    const gulong suivi = g_signal_connect(reglages, "notify::gtk-application-prefer-dark-theme",
                                          G_CALLBACK(+[](GObject*, GParamSpec*, gpointer n) { ++*static_cast<int*>(n); }),
                                          &changements);
    auto sombre = [reglages] {
        gboolean valeur = FALSE;
        g_object_get(reglages, "gtk-application-prefer-dark-theme", &valeur, nullptr);
        return valeur != FALSE;
    };
    const bool depart = sombre();
    struct Cas {
        std::optional<bool> choix;
        bool attendu;
        int changements;
    };
    for (const Cas& cas : {Cas{depart, depart, 0}, Cas{!depart, !depart, 1}, Cas{!depart, !depart, 1},
                           Cas{depart, depart, 2}}) {
        bureau->preferer_sombre(cas.choix);
        EXPECT_EQ(sombre(), cas.attendu);
        EXPECT_EQ(changements, cas.changements);
    }
    g_signal_handler_disconnect(reglages, suivi);
}

// Nothing unwinds through GTK's or WebKit's C code: a page call whose handler throws is answered
// "tâche interrompue", a posted function that throws stops there, and the loop goes on.
TEST_F(BureauEssai, UneExceptionNeTraversePasLeCodeDeGtk) {
    essais::TableEssai table;
    page_echo(table);
    auto enregistrer = recus.gestionnaire();
    auto b = creer_bureau({[&table](std::string_view chemin) { return cadre::fichiers_page::servir(table.table(), chemin); },
                           [enregistrer](AppelPage appel, std::shared_ptr<Reponse> reponse) {
                               if (appel.message == "appel") throw 7;
                               enregistrer(std::move(appel), std::move(reponse));
                           }});
    ASSERT_TRUE(b.ok()) << b.erreur();
    bureau = std::move(b).valeur();
    bool apres = false;
    bureau->poster([] { throw std::runtime_error("échec d'une fonction postée"); });
    bureau->poster([&] { apres = true; });
    ASSERT_TRUE(bureau->creer_fenetre({"main", "Essai", "index.html"}).ok());
    ASSERT_TRUE(attendre_appel("reponse"));
    EXPECT_EQ(recus.appels[static_cast<size_t>(recus.chercher("reponse"))].message,
              "reponse {\"erreur\":\"tâche interrompue\"}");
    EXPECT_TRUE(apres);
}

// Once the main loop has ended nothing runs on it any more: what was still queued is dropped, and
// a task waiting for the main thread gets its error at once instead of waiting for ever.
// Quitting hides the windows as soon as the loop ends: the user sees them go at once, whatever
// clean-up follows before the process ends.
TEST_F(BureauEssai, QuitterCacheLesFenetresAussitot) {
    essais::TableEssai table;
    page_echo(table);
    ouvrir(table.table());
    ASSERT_TRUE(bureau->creer_fenetre({"main", "Principale", "index.html"}).ok());
    ASSERT_TRUE(essais::iterer_jusqua([] { return essais::fenetre_visible("Principale"); }));
    GtkWindow* fenetre = essais::trouver_fenetre("Principale");
    ASSERT_NE(fenetre, nullptr);
    bureau->poster([&] { bureau->quitter(0); });
    EXPECT_EQ(bureau->executer(), 0);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(fenetre)));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(fenetre));
    EXPECT_TRUE(gdk == nullptr || !gdk_window_is_visible(gdk));
}

TEST_F(BureauEssai, ApresLaBoucleRienNAttendPourToujours) {
    essais::TableEssai table;
    page_echo(table);
    ouvrir(table.table());
    commun::taches::definir_fil_principal([&b = *bureau](std::function<void()> f) { b.poster(std::move(f)); });
    bool laissee = false;
    bureau->poster([&] { bureau->quitter(3); });
    bureau->poster([&] { laissee = true; });
    EXPECT_EQ(bureau->executer(), 3);

    auto issue = std::make_shared<std::promise<std::string>>();
    std::thread([issue] {
        try {
            commun::taches::sur_fil_principal([] {});
            issue->set_value("exécutée");
        } catch (const std::logic_error&) {
            issue->set_value("refusée");
        }
    }).detach();
    auto attente = issue->get_future();
    ASSERT_EQ(attente.wait_for(essais::ATTENTE_MAX), std::future_status::ready);
    EXPECT_EQ(attente.get(), "refusée");
    essais::iterer_jusqua([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_FALSE(laissee);
    commun::taches::definir_fil_principal(nullptr);
}

}  // namespace
