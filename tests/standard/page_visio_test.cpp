// Video calls from the real page under the test display, against the fake switchboard: an
// incoming call reaches the page and rings, is answered from the page and opens the window
// "visio" on the switchboard's room page, which gets WebKit's simulated camera and microphone
// while the same page on another origin is refused; closing the window hangs the call up; a call
// that comes during a phone call is answered busy; a missed call reaches the history, and a
// missed encrypted call the desktop's notifications; a call to a colleague rings and is withdrawn.

#include "cadre/service_notifications.hpp"
#include "coeur/construction.hpp"
#include "coeur/page_reelle.hpp"
#include "coffre/comptes.hpp"
#include "faux/standard.hpp"
#include "standard/client_standard.hpp"
#include "standard/visio.hpp"

#include "poste_essai.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace quorlin::commandes::visio {
namespace {

using namespace std::chrono_literals;
using Json = faux::Standard::Json;

using essais::COMPTE_POSTE;

// Answers the offered call, then reports the room's closing and a missed encrypted call.
const std::string PILOTE_VISIO = essais::PRELUDE_PILOTE + R"(
ecouter("visio_fermee", (appel) => noter("fermée " + JSON.stringify(appel)));
const accepter = await attendre(() => document.querySelector(".visios-entrants [data-appel='v-100001'] button.principal"),
  "visio entrante");
await noter("entrante " + document.querySelector(".visios-entrants [data-appel='v-100001'] strong").textContent);
accepter.click();
await new Promise((r) => { const fin = ecouter("essai_suite", () => { fin(); r(); }); });
await invoquer("appel_compte_manque", { appel: "0123456789abcdef0123456789abcdef", nom: "Zoé", video: true });
await noter("manqué noté");
document.querySelector(".cible-visio").value = "p-203";
const appelVideo = document.querySelector(".nouvelle-visio button[data-action='collegue']");
const avant = appelVideo.getBoundingClientRect();
appelVideo.click();
const sortante = await attendre(() => document.querySelector(".visio-sortante [data-appel]"), "visio sortante");
await noter("sortante " + JSON.stringify(sortante.innerText.trim()));
// Clicked again where it was, "Appel vidéo" is still there, and places no second call.
await image();
const sous = document.elementFromPoint(avant.left + avant.width / 2, avant.top + avant.height / 2);
await noter("second clic sur " + (sous === appelVideo ? `« Appel vidéo »${appelVideo.disabled ? " inactif" : ""}` : sous ? nomDe(sous) : "rien"));
sortante.querySelector("button.danger").click();
await attendre(() => !sortante.isConnected, "visio sortante annulée");
await noter("sortante annulée");
)";

struct PageVisio : ::testing::Test, coeur::essai::ProgrammeDansSonDossier {
    std::optional<essais::ServiceNotifications> notifications;
    std::optional<faux::Standard> standard;
    std::shared_ptr<coeur::coeur::Coeur> noyau;

    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "pas d'affichage";
        notifications.emplace();
        ASSERT_TRUE(essais::iterer_jusqua([&] { return notifications->pret(); }));
        standard.emplace();
        essais::joindre_standard(*standard);
        offrir(Json::array({entrante("v-100001", "Ana")}));

        essais::ajouter_page_programme(table, PILOTE_VISIO);
        programme.capture_simulee = true;
        const auto echec = programme.monter(table, dossier);
        ASSERT_TRUE(echec.empty()) << echec;
        auto coffre = std::make_shared<faux::CoffreMemoire>();
        ASSERT_TRUE(coffre::comptes::ecrire_compte_standard(*coffre, COMPTE_POSTE).ok());
        auto cree = coeur::construction::creer_coeur({dossier, "/nulle/part/baresip", std::nullopt}, coffre,
                                                     programme.application->pont);
        ASSERT_TRUE(cree.ok()) << cree.erreur();
        noyau = *cree;
        programme.application->coeur = noyau;
        ASSERT_TRUE(programme.fenetres->creer_fenetre(programme.contexte->fenetre).ok());
        noyau->taches.lancer([n = noyau] { standard::visio::surveiller_visio(n); });
    }
    void TearDown() override {
        if (programme.application) cadre::sortie::sur_sortie_application(*programme.application);
    }

    static Json entrante(const std::string& id, const std::string& nom) {
        return Json{{"appel", id}, {"de", {{"nom", nom}, {"poste", "p-202"}}}};
    }
    void offrir(Json entrants) {
        Json visio = standard->commander({{"commande", "lire"}, {"nom", "visio"}});
        if (!visio.is_object()) visio = Json{{"appels", Json::object()}};
        visio["entrants"] = std::move(entrants);
        standard->commander({{"commande", "donnee"}, {"nom", "visio"}, {"valeur", visio}});
    }
    std::string journal() {
        std::ifstream f(dossier / "erreurs-interface.log");
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    bool attendre_journal(const std::string& ligne) {
        return essais::attendre_journal(dossier / "erreurs-interface.log", ligne);
    }
    // The bodies the room pages reported, and whether a request reached `chemin`.
    std::vector<std::string> rapports() {
        std::vector<std::string> r;
        for (const auto& q : standard->requetes())
            if (q.value("chemin", "") == "/v/rapport") r.push_back(q.value("corps", ""));
        return r;
    }
    bool recu(const std::string& chemin) {
        for (const auto& q : standard->requetes())
            if (q.value("chemin", "") == chemin) return true;
        return false;
    }
    bool rapport(const std::string& texte) {
        return essais::iterer_jusqua([&] {
            const auto r = rapports();
            return std::find(r.begin(), r.end(), texte) != r.end();
        });
    }
};

TEST_F(PageVisio, RecueRepondueOuverteEtFermee) {
    ASSERT_TRUE(attendre_journal("entrante Visio de Ana")) << journal();
    // The desktop is told, naming the caller.
    EXPECT_TRUE(essais::iterer_jusqua([&] {
        for (const auto& [titre, texte] : notifications->notifications())
            if (titre == "Appel vidéo" && texte == "Ana vous appelle en vidéo.") return true;
        return false;
    }));
    // The native ring plays while the call is offered.
    EXPECT_TRUE(essais::iterer_jusqua([&] {
        std::lock_guard verrou(noyau->sonnerie_visio.verrou);
        return noyau->sonnerie_visio.valeur.has_value();
    }));

    // Answered from the page: the room opens on the switchboard's page with the camera and the
    // microphone, the ring stops.
    ASSERT_TRUE(essais::iterer_jusqua([&] { return programme.fenetres->existe("visio"); })) << journal();
    const std::string origine = standard->origine();
    ASSERT_TRUE(rapport("media #auto video=1 audio=1")) << ::testing::PrintToString(rapports());
    {
        std::lock_guard verrou(noyau->sonnerie_visio.verrou);
        EXPECT_FALSE(noyau->sonnerie_visio.valeur.has_value());
    }
    // It opens no other window and stays on the room's origin.
    ASSERT_TRUE(rapport("reste " + origine)) << ::testing::PrintToString(rapports());
    EXPECT_TRUE(rapport("fenetre refusee")) << ::testing::PrintToString(rapports());

    // The same page on another origin, in a window that grants the room's origin only: refused.
    plateforme::bureau::DescriptionFenetre autre;
    autre.etiquette = "autre";
    autre.titre = "Autre";
    autre.page_propre = false;
    autre.adresse = "https://localhost:" + origine.substr(origine.rfind(':') + 1) +
                    "/v/autreautreautreautreautreautre00#ailleurs";
    autre.origine_media = origine;
    autre.certificat_hote = standard->fichier_ac();
    ASSERT_TRUE(programme.fenetres->creer_fenetre(autre).ok());
    EXPECT_TRUE(rapport("refus #ailleurs NotAllowedError")) << ::testing::PrintToString(rapports());
    (void)programme.fenetres->detruire("autre");

    // Closed as the user closes it: the call is hung up and the page told.
    ASSERT_TRUE(programme.fenetres->fermer("visio").ok());
    EXPECT_TRUE(essais::iterer_jusqua([&] { return recu("/postes/visio/appels/v-100001/raccrocher"); }));
    EXPECT_TRUE(attendre_journal("fermée \"v-100001\"")) << journal();

    // During a phone call a new video call is answered busy, never offered.
    {
        coeur::appel::Appel a;
        a.id = "a1";
        a.numero = "0612345678";
        a.phase = coeur::appel::PhaseAppel::EnCours;
        std::lock_guard verrou(noyau->verrou);
        noyau->etat.appels.push_back(std::move(a));
    }
    offrir(Json::array({entrante("v-100002", "Bob")}));
    EXPECT_TRUE(essais::iterer_jusqua([&] { return recu("/postes/visio/appels/v-100002/occupe"); }));
    {
        std::lock_guard verrou(noyau->verrou);
        noyau->etat.appels.clear();
    }

    // Offered and withdrawn: a missed line in the history.
    offrir(Json::array({entrante("v-100003", "Cy")}));
    ASSERT_TRUE(essais::iterer_jusqua([&] {
        std::lock_guard verrou(noyau->verrou);
        return !noyau->etat.visios_entrantes.empty();
    }));
    offrir(Json::array());
    EXPECT_TRUE(essais::iterer_jusqua([&] {
        std::lock_guard verrou(noyau->verrou);
        return !noyau->etat.historique.empty() && noyau->etat.historique.front().id == "visio-v-100003";
    }));

    // A missed encrypted call reported by the page: one desktop notification.
    programme.fenetres->emettre("essai_suite", "null");
    ASSERT_TRUE(attendre_journal("manqué noté")) << journal();
    EXPECT_TRUE(essais::iterer_jusqua([&] {
        for (const auto& [titre, texte] : notifications->notifications())
            if (titre == "Appel vidéo chiffré manqué" && texte == "Zoé · Personnel") return true;
        return false;
    }));

    // A call to a colleague rings from a card whose title and state read apart, as shown; it is
    // withdrawn from there.
    EXPECT_TRUE(attendre_journal("sortante \"Visio vers p-203\\nÇa sonne…\\nAnnuler\"")) << journal();
    EXPECT_TRUE(attendre_journal("second clic sur « Appel vidéo » inactif")) << journal();
    EXPECT_TRUE(attendre_journal("sortante annulée")) << journal();
    EXPECT_EQ(journal().find("échec"), std::string::npos) << journal();
}

}  // namespace
}  // namespace quorlin::commandes::visio
