// The office-service view under the test display: the real page files (with a small driver
// beside them) in the real window host and dispatcher, over a core talking to the fake office
// service. The driver enters the identification key, tries it (found, refused, then with the
// service unreachable), searches a client, refreshes the office's members, reads the thread of an
// exchange of the identified caller of a ringing call, and forgets the key, by clicking the page's
// own controls. The view is pictured in both themes at both sizes.

#include "cadre/aiguillage.hpp"
#include "cadre/application.hpp"
#include "cadre/configuration.hpp"
#include "cadre/mains_x11.hpp"
#include "cadre/outils_bureau.hpp"
#include "cadre/programme_essai.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/pont.hpp"
#include "commun/http.hpp"
#include "faux/affichage_prive.hpp"
#include "faux/coeur_essai.hpp"
#include "faux/environnement.hpp"
#include "faux/standard.hpp"
#include "moteur/moteur_essai.hpp"
#include "standard/client_standard.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quorlin::commandes::cabinet {
namespace {

using namespace std::chrono_literals;
namespace bureau = plateforme::bureau;
using moteur::essai::lire_texte;
using Json = faux::Standard::Json;

// The driver types this key as its own literal, with two spaces on each side, so the two must
// change together. The test later expects the vault to hold exactly this value, which proves that
// the spaces were removed on the way.
const std::string CLE = "vk_live_page";

// The driver and the test take turns through two channels: the driver notes a line in the journal,
// and the test answers by emitting "essai_suite". Each suite() is called before its "attente" line
// is noted, so the listener is already in place when the test reads the line and answers. Noting
// first could lose the event and leave the driver waiting for good. The same order is kept for the
// "etat" listener. Each noted text is matched by the test below, so a wording changed here must be
// changed there.
const std::string PILOTE_CABINET = essais::PRELUDE_PILOTE + essais::POINTER_PILOTE + R"(
const $ = (s) => document.querySelector(s);
const bouton = (t, dans = document) => [...dans.querySelectorAll("button")].find((b) => b.textContent === t && !b.disabled);
const suite = () => new Promise((r) => { const fin = ecouter("essai_suite", () => { fin(); r(); }); });
const saisir = (champ, valeur) => { champ.value = valeur; champ.dispatchEvent(new Event("input")); };

document.querySelector(".navigation button[data-vue='cabinet']").click();
await attendre(() => $("#etat-cle")?.textContent === "Aucune clé d’API n’est enregistrée.", "sans clé");
// Without a key no search can find anyone: the page says why rather than "no client".
saisir($("#recherche-client"), "Payet");
$("form.recherche-client").requestSubmit();
await attendre(() => !["", "Recherche…"].includes($(".recherche-client .statut").textContent), "recherche sans clé");
await noter("sans clé " + $(".recherche-client .statut").textContent);
saisir($("#cle-identification"), "  vk_live_page  ");
$("form.cle-identification").requestSubmit();
await attendre(() => $("#etat-cle").textContent === "Une clé d’API est enregistrée.", "clé");
// The state that says the key is kept may come before the command's answer, which empties the field.
await attendre(() => $("#cle-identification").value === "", "champ vidé");
await noter("clé enregistrée, champ vide " + ($("#cle-identification").value === ""));
saisir($("#numero-essai"), "0692 12 34 56");
bouton("Essayer").click();
await attendre(() => $("#resultat-essai").textContent.startsWith("Client"), "essai");
await noter("essai " + $("#resultat-essai").textContent);
const refusee = suite();
await noter("attente refus");
await refusee;
bouton("Essayer").click();
await attendre(() => $("#resultat-essai").textContent.startsWith("Clé"), "refus");
await noter("refus " + $("#resultat-essai").textContent);
const coupee = suite();
await noter("attente coupure");
await coupee;
bouton("Essayer").click();
await attendre(() => $("#resultat-essai").textContent.startsWith("Velmorand"), "injoignable");
await noter("injoignable " + $("#resultat-essai").textContent);

saisir($("#recherche-client"), "Payet");
$("form.recherche-client").requestSubmit();
await attendre(() => $(".resultats-clients li"), "recherche");
await noter("résultats " + [...document.querySelectorAll(".resultats-clients li")].map((l) => l.textContent).join(" | "));
// The service cut, the same search typed and sent with Enter: the failure shows, not "no client".
const coupureRecherche = suite();
await noter("attente coupure recherche");
await coupureRecherche;
saisir($("#recherche-client"), "");
await pointer("recherche", $("#recherche-client"));
await attendre(() => $("#recherche-client").value === "Payet" && !["", "Recherche…"].includes($(".recherche-client .statut").textContent),
  "recherche coupée");
await noter("recherche coupée " + $(".recherche-client .statut").textContent + " " + document.querySelectorAll(".resultats-clients li").length);
bouton("Actualiser", $(".equipe")).click();
await attendre(() => document.querySelectorAll(".membres-cabinet li").length === 2, "membres");
await noter("membres " + [...document.querySelectorAll(".membres-cabinet li")].map((l) => l.textContent).join(" | "));
// A state that changes nothing of the list leaves its buttons where the pointer is: a button made
// anew between the press and the release loses the click.
const appelerMembre = bouton("Appeler", $(".membres-cabinet"));
const publie = new Promise((r) => { const fin = ecouter("etat", () => { fin(); r(); }); });
await noter("attente publication");
await publie;
await image();
await noter("après publication : bouton " + (appelerMembre.isConnected ? "gardé" : "refait"));

await attendre(() => bouton("Fil", $(".client-appelant")), "client de l'appel");
bouton("Fil", $(".client-appelant")).click();
await attendre(() => $(".client-appelant .fil li"), "fil");
await noter("fil " + $(".client-appelant .fil").textContent);
const capture = suite();
await noter("prêt pour la capture");
await capture;

// The key field clicked where it shows: the view stays where it was under the pointer.
const zoneVue = document.querySelector(".vue");
$("#cle-identification").scrollIntoView({ block: "center" });
await image();
const avantClic = zoneVue.scrollTop;
await pointer("clé", $("#cle-identification"));
await attendre(() => document.activeElement === $("#cle-identification"), "clé prise");
await image();
await noter("clic sur la clé, vue " + (zoneVue.scrollTop === avantClic ? "immobile" : `défilée de ${zoneVue.scrollTop - avantClic} px`));
// Another view shown, then this one again: each has its own place in the shared scrolling area.
const place = zoneVue.scrollTop;
document.querySelector(".navigation button[data-vue='telephone']").click();
const ailleurs = zoneVue.scrollTop;
document.querySelector(".navigation button[data-vue='cabinet']").click();
await noter("place gardée " + (place > 0 && ailleurs === 0 && zoneVue.scrollTop === place));

// The service's address and the country prefix, set beside the key.
saisir($("#indicatif-pays"), " +33 ");
$("form.reglages-identification").requestSubmit();
await attendre(() => [...document.querySelectorAll(".avis > div")].some((a) => a.textContent === "Réglages enregistrés."), "indicatif");
await noter("service " + $("#adresse-identification").value.startsWith("https://127.0.0.1:") + " " + $("#indicatif-pays").value);
bouton("Oublier la clé").click();
await attendre(() => $("#etat-cle").textContent === "Aucune clé d’API n’est enregistrée.", "oubliée");
await noter("oubliée");
)";

// Members are built from top to bottom and destroyed in reverse, so the program goes before the
// core and the fake service it talks to. The service and the core are optional because SetUp
// starts them only once it knows that the test can run.
struct PageCabinet : ::testing::Test {
    faux::VariableEnvironnement webkit{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"};
    std::optional<faux::Standard> service;
    // Read when the fixture is built, before SetUp replaces the process-wide configuration.
    // TearDown therefore has the right value to put back even when SetUp stops early.
    standard::client_standard::ConfigurationStandard avant = standard::client_standard::configuration_standard();
    std::optional<faux::CoeurEssai> essai;
    essais::TableEssai table;
    essais::ProgrammeEssai programme;
    // These three references are short names for members of programme: what monter puts there
    // later is seen through them without a copy.
    std::optional<cadre::configuration::ContexteApplication>& contexte = programme.contexte;
    std::unique_ptr<bureau::Bureau>& fenetres = programme.fenetres;
    std::unique_ptr<cadre::application::Application>& application = programme.application;

    // The order matters: the checks that may skip the test, the service and its answers, the page,
    // the core's state, and the window last, since the driver starts acting once the page is
    // loaded.
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "pas d'affichage";
        // The search field and the key field are reached with real clicks and keystrokes, which
        // need xdotool.
        if (!essais::xdotool_present()) GTEST_SKIP() << "xdotool absent";
        const auto affichage = faux::affichage_prive();
        // An empty text means success here; otherwise the text is the reason and is shown with the
        // failure.
        ASSERT_TRUE(affichage.empty()) << affichage;
        service.emplace(QR_VELMORAND_FAUX);
        // Only the certificate authority file changes, to the fake service's own; the pairing
        // address stays the one saved in avant.
        standard::client_standard::definir_configuration_standard({avant.adresse_appairage, service->fichier_ac()});
        // Sets the key that the service accepts. The test changes it later to have the page's
        // unchanged key refused.
        service->commander({{"commande", "cle_api"}, {"cle", CLE}});
        // The driver types "0692 12 34 56" and the core's prefix is "+262": without its spaces and
        // leading 0, the number becomes "+262692123456", the form the answer is stored under.
        // Another prefix in the settings below would no longer match it.
        service->commander({{"commande", "identification"}, {"numero", "+262692123456"},
                            {"corps", {{"trouve", true}, {"client", {{"prenom", "Léa"}, {"nom", "Payet"}, {"agence", "Nord"}}}}}});
        // The number is given with spaces on purpose: the result line is expected to show
        // "0692123456".
        service->commander({{"commande", "api"}, {"chemin", "/recherche"},
                            {"corps", Json::array({{{"nomComplet", "Léa Payet"}, {"numero", "06 92 12 34 56"}, {"agence", "Nord"}}})}});
        // One adviser and one agency, in separate lists, make the two rows that the driver waits
        // for before it notes the members.
        service->commander({{"commande", "api"}, {"chemin", "/membres"},
                            {"corps", {{"conseillers", Json::array({{{"nomComplet", "Jean Hoarau"}, {"poste", "203"}}})},
                                       {"agences", Json::array({{{"libelle", "Agence Sud"}, {"numero", "0262 11 22 33"}}})}}}});
        // The text has an empty line between CRLF breaks. The journal line expected below shows
        // each break as " | ", so "Bonjour," is followed by two of them with nothing between.
        service->commander({{"commande", "api"}, {"chemin", "/fil"},
                            {"corps", {{"messages", Json::array({{{"texte", "Bonjour,\r\n\r\nle constat est envoyé."},
                                                                   {"sens", "recu"}, {"auteur", "Léa Payet"},
                                                                   {"date", "2026-01-02T09:00:00Z"}}})}}}});

        // The page and its driver go into the table before monter receives it.
        essais::ajouter_page_programme(table, PILOTE_CABINET);
        essai.emplace();
        const auto echec = programme.monter(table, essai->racine / "donnees");
        ASSERT_TRUE(echec.empty()) << echec;
        // The core gets the application's bridge and the application gets the core, both before
        // the window exists, so the page's first command already finds them joined.
        essai->coeur->pont = application->pont;
        application->coeur = essai->coeur;
        commun::http::ConfigurationClient configuration;
        // Short limits keep a request that gets no answer from holding up the test beyond two
        // seconds.
        configuration.delai_total = 2s;
        configuration.delai_connexion = 2s;
        standard::client_standard::appliquer_agent_utilisateur(configuration);
        essai->coeur->client_http = *commun::http::Client::creer(configuration);
        {
            // The lock covers the whole preparation of the state and is released at the end of the
            // block, before the window is created.
            std::lock_guard verrou(essai->coeur->verrou);
            auto& etat = essai->coeur->etat;
            etat.reglages.adresseIdentification = service->origine();
            etat.reglages.indicatif = "+262";
            // A ringing call whose caller the service identified.
            auto& a = coeur::appel::creer_appel(etat, false, "sip:0692123456@sip.exemple.re", std::nullopt, std::nullopt,
                                                commun::temps::maintenant());
            // The caller is filled in by hand as already found, so the page can show the client
            // and the "Fil" button without a lookup for this call.
            a.nom = "Léa Payet";
            a.identification = coeur::appel::EtatIdentification::Trouve;
            a.client = coeur::appel::ClientAppelant{
                .nom = "Payet", .prenom = "Léa", .agence = "Nord", .dernierContrat = std::nullopt, .contrats = {},
                .derniereActivite = "Déclaration de sinistre",
                .historique = {Json{{"type", "MAIL"}, {"libelle", "Constat amiable"}, {"date", "2026-01-02"},
                                    {"id", "ech-1"}}},
                .sujets = {}, .url = service->origine() + "/clients/7"};
        }
        // Created last: from here on the driver runs on its own, up to its first wait for the
        // test.
        ASSERT_TRUE(fenetres->creer_fenetre(contexte->fenetre).ok());
    }
    // The configuration is shared by the whole process, so leaving the fake service's file in
    // place would affect the tests that run next. GoogleTest calls this after a skipped or failed
    // SetUp too.
    void TearDown() override { standard::client_standard::definir_configuration_standard(avant); }

    std::string journal() { return lire_texte(essai->chemin("erreurs-interface.log")); }
    // Gives false when the line does not come; callers then print the whole journal, which shows
    // the last step the driver reached.
    bool attendre_journal(const std::string& ligne) {
        return essais::attendre_journal(essai->chemin("erreurs-interface.log"), ligne);
    }
};

// The checks follow the driver's steps in order. Whatever the test changes in the service or the
// core is changed while the driver is waiting, and only then is the driver released.
TEST_F(PageCabinet, CleRechercheMembresEtFil) {
    GtkWindow* principale = essais::trouver_fenetre(contexte->fenetre.titre);
    ASSERT_NE(principale, nullptr);
    ASSERT_TRUE(attendre_journal("sans clé Aucune clé d’API n’est enregistrée : ajoutez-la sous « Identification des "
                                 "appelants » pour rechercher un client."))
        << journal();
    ASSERT_TRUE(attendre_journal("clé enregistrée, champ vide true")) << journal();
    // The page reports only that a key is kept; the vault entry shows which one, without the
    // spaces typed around it.
    EXPECT_EQ(essai->coffre->entrees().at("velmorand-identification"), CLE);
    ASSERT_TRUE(attendre_journal("essai Client trouvé : Léa Payet (Nord).")) << journal();
    ASSERT_TRUE(attendre_journal("attente refus")) << journal();
    // The key changes on the service's side only, so the page sends the same one as before and
    // gets the refusal.
    service->commander({{"commande", "cle_api"}, {"cle", "une-autre"}});
    fenetres->emettre("essai_suite", "null");
    ASSERT_TRUE(attendre_journal("refus Clé d'API refusée par Velmorand (inconnue ou révoquée).")) << journal();
    // Put back while the driver is between its refusal and its next release, so the later searches
    // are accepted again.
    service->commander({{"commande", "cle_api"}, {"cle", CLE}});
    ASSERT_TRUE(attendre_journal("attente coupure")) << journal();
    // Set before the release, so the connection is already being cut when the driver clicks
    // "Essayer" again.
    service->incident({{"chemin", "/api/caller-id"}, {"couper", true}, {"fois", 2}});
    fenetres->emettre("essai_suite", "null");
    ASSERT_TRUE(attendre_journal("injoignable Velmorand ne répond pas (Velmorand injoignable).")) << journal();
    ASSERT_TRUE(attendre_journal("résultats Léa Payet0692123456 · NordAppeler")) << journal();
    ASSERT_TRUE(attendre_journal("attente coupure recherche")) << journal();
    service->incident({{"chemin", "/api/caller-id/recherche"}, {"couper", true}, {"fois", 2}});
    fenetres->emettre("essai_suite", "null");
    // The name must be the one the driver gave to pointer(). The driver emptied the field just
    // before, so the keys typed next make up its whole value.
    ASSERT_TRUE(essais::cliquer_point(principale, essai->chemin("erreurs-interface.log"), "recherche"));
    ASSERT_TRUE(essais::taper("Payet") && essais::presser("Return"));
    // The final 0 is the number of result lines: those of the earlier successful search must be
    // gone when the failure shows.
    ASSERT_TRUE(attendre_journal("recherche coupée Velmorand ne répond pas (Velmorand injoignable). 0")) << journal();
    // Each row is its text content run together, hence the missing spaces between name, role and
    // button. The agency's "0262 11 22 33" is shown as "0262112233".
    ASSERT_TRUE(attendre_journal("membres Jean HoarauConseiller · 203Appeler | Agence SudAgence · 0262112233Appeler"))
        << journal();
    ASSERT_TRUE(attendre_journal("attente publication")) << journal();
    // Publishes the state with nothing changed in it. The driver holds the "Appeler" button it
    // found earlier and checks that this same element is still in the page, not a new one that
    // looks alike.
    coeur::etat_interface::publier_etat(*essai->coeur);
    ASSERT_TRUE(attendre_journal("après publication : bouton gardé")) << journal();
    ASSERT_TRUE(attendre_journal("fil Léa Payet · 2026-01-02T09:00:00ZBonjour, |  | le constat est envoyé.")) << journal();
    ASSERT_TRUE(attendre_journal("prêt pour la capture")) << journal();
    // Two sizes by two themes give four pictures, named like "cabinet-clair-1280". The driver
    // waits throughout, so the view shown is the same in each.
    for (const auto& [largeur, hauteur] : {std::pair{1280, 800}, std::pair{1024, 640}})
        for (const std::string theme : {"clair", "sombre"})
            EXPECT_EQ(essais::capturer_vue(*fenetres, principale, essai->chemin("erreurs-interface.log"), largeur, hauteur,
                                           "cabinet-" + theme + "-" + std::to_string(largeur), "cabinet", theme),
                      "rien à redire");
    // Only now may the driver scroll to the key field; released earlier, it would move the view
    // during the pictures.
    fenetres->emettre("essai_suite", "null");
    ASSERT_TRUE(essais::cliquer_point(principale, essai->chemin("erreurs-interface.log"), "clé"));
    ASSERT_TRUE(attendre_journal("clic sur la clé, vue immobile")) << journal();
    // True needs three things: the view was scrolled, the telephone view showed at 0, and the
    // return gave back the exact position. A view that was never scrolled would give false.
    ASSERT_TRUE(attendre_journal("place gardée true")) << journal();
    ASSERT_TRUE(attendre_journal("service true +33")) << journal();
    {
        // The page shows "+33" from its own field, so the core's value is read as well, to prove
        // that " +33 " was stored without its spaces. The block ends the lock before the next
        // wait.
        std::lock_guard verrou(essai->coeur->verrou);
        EXPECT_EQ(essai->coeur->etat.reglages.indicatif, "+33");
    }
    ASSERT_TRUE(attendre_journal("oubliée")) << journal();
    // Forgetting the key must remove the entry itself, not leave it with an empty value.
    EXPECT_FALSE(essai->coffre->entrees().contains("velmorand-identification"));
    // Searches the whole journal, so a failure noted between two awaited lines still counts. The
    // refusal and outage messages expected above do not contain this word; rewording them with it
    // would make this check fail.
    EXPECT_EQ(journal().find("échec"), std::string::npos) << journal();
}

}  // namespace
}  // namespace quorlin::commandes::cabinet
