// The window "visio" over the recording desktop: what it is opened on, where it may go, what its
// closing does, and the room links refused.

#include "commandes/visio.hpp"

#include "cadre/pont.hpp"
#include "cadre/sortie.hpp"
#include "coeur/commandes_appel.hpp"
#include "coffre/comptes.hpp"
#include "commun/taches.hpp"
#include "faux/application_faux.hpp"
#include "faux/attente.hpp"
#include "faux/coeur_essai.hpp"
#include "faux/standard.hpp"
#include "standard/client_standard.hpp"

#include "poste_essai.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quorlin::commandes::visio {
namespace {

using namespace std::chrono_literals;
using Json = faux::Standard::Json;

const std::string CLE(43, 'k');
const std::string CHEMIN = "/v/abcdefghijklmnopqrstuvwxyz012345";
using essais::COMPTE_POSTE;

// Joins the test core to a fake switchboard and to a recording desktop, so a test can open a room
// by command, then look at the windows created, the events emitted and the requests received.
struct FenetreVisio : ::testing::Test, faux::CoeurEssai {
    faux::Standard standard;
    faux::ApplicationFaux app;
    // Initialised from standard, so it must stay declared after it: members are built in
    // declaration order.
    std::string origine = standard.origine();

    FenetreVisio() {
        essais::joindre_standard(standard);
        (void)coffre::comptes::ecrire_compte_standard(*coffre, COMPTE_POSTE);
        app.application.coeur = coeur;
        app.application.pont = std::make_shared<cadre::pont::PontApplication>(app.application);
        // The recording desktop has no loop of its own: the main thread's work runs where it is asked.
        commun::taches::definir_fil_principal([](std::function<void()> f) { f(); });
    }
    ~FenetreVisio() override {
        // The main-thread hook is set outside the fixture, so it is withdrawn here for the next
        // test. This body runs before the members are destroyed, so the bridge is closed while the
        // application and the switchboard still exist.
        commun::taches::definir_fil_principal(nullptr);
        std::dynamic_pointer_cast<cadre::pont::PontApplication>(app.application.pont)->fermer();
    }
    // The link and the call are written last and win over the same keys in plus. The call is
    // always "v-100001", the identifier that the closing events and the hang-up path are compared
    // with.
    faux::ApplicationFaux::Reponse ouvrir(const std::string& lien, Json plus = Json::object()) {
        plus["lien"] = lien;
        plus["appel"] = "v-100001";
        return app.commande("ouvrir_salle_visio", plus.dump());
    }
    // Looks at what has arrived so far. A request sent in the background may come later, so
    // callers then poll this function.
    bool recu(const std::string& chemin) {
        for (const auto& r : standard.requetes())
            if (r.value("chemin", "") == chemin) return true;
        return false;
    }
    bool micro() { return coeur::commandes_appel::micro_pris_par_visio(*coeur); }
    // Payloads are kept as raw JSON text, quotes included, in the order emitted and with repeats,
    // so a double emission remains visible.
    std::vector<std::string> fermees() {
        std::vector<std::string> charges;
        for (const auto& e : app.bureau.evenements())
            if (e.nom == "visio_fermee") charges.push_back(e.charge);
        return charges;
    }
};

TEST_F(FenetreVisio, LiensDeSalle) {
    // The last colon is the one before the port; the first belongs to "https:".
    const auto port = origine.substr(origine.rfind(':') + 1);
    const std::string refus[] = {
        "http://127.0.0.1:" + port + CHEMIN,
        "https://moi@127.0.0.1:" + port + CHEMIN,
        "https://127.0.0.1:" + port + "@exemple.re" + CHEMIN,
        "https://@exemple.re" + CHEMIN,
        "https://127.0.0.1:99999" + CHEMIN,
        "https://127.0.0.1:" + port + "/v/%61bcdefghijklmnopqrstuvwxyz01234",
        "https://127.0.0.1:" + port + "/v/../v/abcdefghijklmnopqrstuvwxyz0123",
        "https://127.0.0.1:" + port + "\\" + CHEMIN.substr(1),
        "https://127.0.0.1:" + port + CHEMIN + "?retour=https://exemple.re",
        "https://exemple.re" + CHEMIN + "#ailleurs",
        " javascript:https://127.0.0.1:" + port + CHEMIN,
    };
    for (const auto& lien : refus) {
        SCOPED_TRACE(lien);
        EXPECT_EQ(ouvrir(lien), faux::ApplicationFaux::rejet(LIEN_REFUSE));
    }
    // A refused link must be stopped before it has any effect: no window, and the microphone not
    // taken.
    EXPECT_FALSE(app.bureau.existe("visio"));
    EXPECT_FALSE(micro());

    // A room may live on any https host: it opens there, its origin alone gets the camera and the
    // microphone, and the window keeps to that origin.
    struct Cas { std::string lien, origine; };
    const Cas salles[] = {
        {origine + CHEMIN, origine},
        {"https://salles.exemple.re" + CHEMIN, "https://salles.exemple.re"},
        {"https://Salles.Exemple.RE:8443" + CHEMIN + "#auto", "https://salles.exemple.re:8443"},
        {"https://127.0.0.2:" + port + CHEMIN, "https://127.0.0.2:" + port},
        {"https://localhost:" + port + CHEMIN, "https://localhost:" + port},
    };
    for (const auto& c : salles) {
        SCOPED_TRACE(c.lien);
        ASSERT_EQ(ouvrir(c.lien), faux::ApplicationFaux::resolu("null"));
        const auto d = app.bureau.fenetres_creees().back();
        EXPECT_EQ(d.adresse, c.origine + CHEMIN + "#auto");
        EXPECT_EQ(d.origine_media, c.origine);
        ASSERT_TRUE(d.filtre_navigation);
        EXPECT_TRUE(d.filtre_navigation(c.origine + "/v/autre"));
        EXPECT_FALSE(d.filtre_navigation(c.origine + ".evil.re/v/autre"));
        // The foreign address is chosen to differ from the room's: a room elsewhere may not even
        // navigate to the switchboard's own origin.
        EXPECT_FALSE(d.filtre_navigation(c.origine == origine ? "https://salles.exemple.re" + CHEMIN : origine + CHEMIN));
        EXPECT_TRUE(micro());
    }
}

TEST_F(FenetreVisio, AdresseChargeeSansPontEtMediaALaSalle) {
    struct Cas {
        std::string fragment;
        Json plus;
        std::string attendu;
    };
    // The caller's audioSeul decides the mode, not the link: "#auto-audio" without it opens as
    // "#auto", and "#auto" with it as "#auto-audio". The key after e2e= is carried over unchanged,
    // and the extra members natif and actions have no effect on the address.
    const Cas cas[] = {
        {"#auto-audio", Json::object(), "#auto"},
        {"#auto&e2e=" + CLE, {{"audioSeul", true}}, "#auto-audio&e2e=" + CLE},
        {"", {{"audioSeul", false}, {"natif", true}, {"actions", {"a"}}}, "#auto"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.fragment);
        ASSERT_EQ(ouvrir(origine + CHEMIN + c.fragment, c.plus), faux::ApplicationFaux::resolu("null"));
        const auto d = app.bureau.fenetres_creees().back();
        EXPECT_EQ(d.adresse, origine + CHEMIN + c.attendu);
        EXPECT_EQ(d.etiquette, "visio");
        EXPECT_FALSE(d.page_propre);
        EXPECT_EQ(d.titre, "Visio — Quorlin Ruziz");
        EXPECT_EQ(std::make_pair(d.largeur, d.hauteur), std::make_pair(1100, 720));
        EXPECT_EQ(std::make_pair(d.largeur_min, d.hauteur_min), std::make_pair(420, 360));
        EXPECT_EQ(d.origine_media, origine);
        EXPECT_EQ(d.certificat_hote, standard.fichier_ac());
    }
    // The window calls nothing of the program: no bridge reaches it.
    EXPECT_FALSE(app.commande("salle_visio_ouverte", "{}", "visio").first);
    EXPECT_EQ(app.commande("salle_visio_ouverte"), faux::ApplicationFaux::resolu("true"));
}

TEST_F(FenetreVisio, AppelTelephoniqueBloquant) {
    struct Cas {
        coeur::appel::PhaseAppel phase;
        std::optional<std::string> transfert;
        bool ouvre;
    };
    using P = coeur::appel::PhaseAppel;
    // A phone call blocks a room while it is being dialled or is in progress. A transfer blocks
    // only once it has a destination: without one the room opens, with "202" it does not.
    const Cas cas[] = {{P::Sonne, {}, true},        {P::Attente, {}, true},      {P::Transfert, {}, true},
                       {P::Numerotation, {}, false}, {P::EnCours, {}, false},     {P::Transfert, "202", false}};
    for (const auto& c : cas) {
        coeur::appel::Appel a;
        a.id = "a1";
        a.phase = c.phase;
        a.transfertVers = c.transfert;
        {
            std::lock_guard verrou(coeur->verrou);
            // The list is replaced, so each case is judged on a single call. The rooms opened by
            // the first three cases are not closed before the last three are refused.
            coeur->etat.appels = {a};
        }
        EXPECT_EQ(ouvrir(origine + CHEMIN),
                  c.ouvre ? faux::ApplicationFaux::resolu("null") : faux::ApplicationFaux::rejet(APPEL_EN_COURS));
    }
}

TEST_F(FenetreVisio, NavigationDansLaFenetre) {
    ASSERT_EQ(ouvrir(origine + CHEMIN), faux::ApplicationFaux::resolu("null"));
    const auto filtre = app.bureau.fenetres_creees().back().filtre_navigation;
    ASSERT_TRUE(filtre);
    // Inside the room's origin a query and a free fragment are accepted, although the opening
    // command refuses them in a link.
    EXPECT_TRUE(filtre(origine + "/v/autre?x#y"));
    // Same host and port, but http: the scheme is part of the origin.
    EXPECT_FALSE(filtre("http://127.0.0.1" + origine.substr(origine.rfind(':')) + "/v/x"));
    EXPECT_FALSE(filtre("https://aide.exemple.re/page"));
    EXPECT_FALSE(filtre("file:///etc/passwd"));
    EXPECT_TRUE(app.bureau.existe("visio"));
    // The room's end page: closed, microphone free, "visio_fermee" then again at destruction.
    EXPECT_FALSE(filtre(origine + "/v/fin//"));
    // The microphone is released within the filter call itself, while the window only goes when
    // the posted work runs below.
    EXPECT_FALSE(micro());
    app.bureau.executer_postes();
    EXPECT_FALSE(app.bureau.existe("visio"));
    EXPECT_EQ(fermees(), (std::vector<std::string>{R"("v-100001")", R"("v-100001")"}));
    // The other https page went to the browser through the bridge's rule, nothing else did.
    app.bureau.executer_postes();
    EXPECT_EQ(app.bureau.adresses_ouvertes(), (std::vector<std::string>{"https://aide.exemple.re/page"}));
}

TEST_F(FenetreVisio, FermetureRaccrocheEtSecondeSalle) {
    {
        std::lock_guard verrou(coeur->verrou);
        // The state must name the call as current for the closing to have something to hang up;
        // opening the window is not relied on for it.
        coeur->etat.visio_courante = "v-100001";
    }
    ASSERT_EQ(ouvrir(origine + CHEMIN), faux::ApplicationFaux::resolu("null"));
    // A second room replaces the first; the first's closing does not free the second's microphone.
    ASSERT_EQ(ouvrir(origine + CHEMIN + "#auto"), faux::ApplicationFaux::resolu("null"));
    EXPECT_TRUE(micro());
    EXPECT_EQ(app.bureau.fenetres_creees().size(), 2u);
    ASSERT_TRUE(app.bureau.fermer("visio").ok());
    EXPECT_FALSE(micro());
    // One event for the window replaced and one for the window closed.
    EXPECT_EQ(fermees().size(), 2u);
    // The hang-up went out, once, for the station's call.
    EXPECT_TRUE(essais::attendre_que([&] { return recu("/postes/visio/appels/v-100001/raccrocher"); },
                                     essais::ATTENTE_MAX, 50ms));

    // Closing with no window open is not an error, so a caller need not check first.
    EXPECT_EQ(app.commande("fermer_salle_visio"), faux::ApplicationFaux::resolu("null"));
    EXPECT_EQ(app.commande("salle_visio_ouverte"), faux::ApplicationFaux::resolu("false"));
    EXPECT_EQ(app.commande("visio_entrants"), faux::ApplicationFaux::resolu("[]"));
}

TEST_F(FenetreVisio, SortieRaccrocheDansSaBorne) {
    {
        std::lock_guard verrou(coeur->verrou);
        coeur->etat.visio_courante = "v-100001";
    }
    // The relay takes far longer than the bound: the hang-up is sent, and the exit goes on in time.
    standard.incident({{"chemin", "/postes/visio/appels/v-100001/raccrocher"}, {"statut", 200},
                       {"corps", R"({"etat":"termine"})"}, {"delai_ms", 8000}});
    // The answer is held for 8 seconds and the limit below is 6, so an exit that waited for the
    // answer would fail the test.
    const auto debut = std::chrono::steady_clock::now();
    (void)cadre::sortie::sur_sortie_application(app.application);
    EXPECT_LT(std::chrono::steady_clock::now() - debut, 6s);
    // Read without polling: the request must already have reached the switchboard when the exit
    // returns.
    EXPECT_TRUE(recu("/postes/visio/appels/v-100001/raccrocher"));
}

TEST_F(FenetreVisio, FermetureEtSortieAussitotRaccrochentUneFois) {
    {
        std::lock_guard verrou(coeur->verrou);
        coeur->etat.visio_courante = "v-100001";
    }
    standard.incident({{"chemin", "/postes/visio/appels/v-100001/raccrocher"}, {"statut", 200},
                       {"corps", R"({"etat":"termine"})"}, {"delai_ms", 3000}});
    ASSERT_EQ(ouvrir(origine + CHEMIN), faux::ApplicationFaux::resolu("null"));
    // The closing sends the hang-up, whose answer takes 3 seconds, so the exit that follows finds
    // it unfinished and must not send another.
    ASSERT_TRUE(app.bureau.fermer("visio").ok());
    const auto debut = std::chrono::steady_clock::now();
    (void)cadre::sortie::sur_sortie_application(app.application);
    EXPECT_LT(std::chrono::steady_clock::now() - debut, 6s);
    // The exit cuts the wait for the switchboard's answer, not the hang-up: one went out, not two.
    ASSERT_TRUE(essais::attendre_que([&] { return recu("/postes/visio/appels/v-100001/raccrocher"); }));
    // Counted after the wait above, since counting earlier could give zero for a request still on
    // its way.
    std::size_t envoyes = 0;
    for (const auto& r : standard.requetes())
        if (r.value("chemin", "") == "/postes/visio/appels/v-100001/raccrocher") ++envoyes;
    EXPECT_EQ(envoyes, 1u);
}

TEST_F(FenetreVisio, LaSortieAttendLeRaccrochageDejaParti) {
    {
        std::lock_guard verrou(coeur->verrou);
        coeur->etat.visio_courante = "v-100001";
    }
    // The switchboard answers the window's hang-up well within the exit's bound.
    standard.incident({{"chemin", "/postes/visio/appels/v-100001/raccrocher"}, {"statut", 200},
                       {"corps", R"({"etat":"termine"})"}, {"delai_ms", 800}});
    ASSERT_EQ(ouvrir(origine + CHEMIN), faux::ApplicationFaux::resolu("null"));
    ASSERT_TRUE(app.bureau.fermer("visio").ok());
    // The exit must find the hang-up already under way. Without this wait it could come first, and
    // the test would no longer cover a request in flight.
    ASSERT_TRUE(essais::attendre_que([&] { return recu("/postes/visio/appels/v-100001/raccrocher"); }));
    // The exit comes while that hang-up waits for its answer: it waits for it too, rather than
    // cutting every request at once and leaving the hang-up failed.
    (void)cadre::sortie::sur_sortie_application(app.application);
    // The lock is taken anew at each poll and released between polls, which leaves the hang-up
    // room to record its result.
    ASSERT_TRUE(essais::attendre_que([&] {
        std::lock_guard verrou(coeur->verrou);
        return !coeur->etat.visio_courante.has_value();
    }));
    std::lock_guard verrou(coeur->verrou);
    // An emptied current call alone would not say how it ended; this member names the call that
    // was hung up.
    EXPECT_EQ(coeur->etat.derniere_visio_raccrochee, "v-100001");
}

}  // namespace
}  // namespace quorlin::commandes::visio
