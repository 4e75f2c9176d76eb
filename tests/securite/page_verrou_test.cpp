// The application lock code from the real page under the test display, the core's clock driven by
// the test: the code set in Réglages › Sécurité, the lock screen, wrong codes and their waits,
// the right code, the code removed; then ten wrong codes, the final lock and what it says, and
// another account signing in from the lock screen (against the fake account service), which
// wipes this device's local data and takes the lock away. No code nor token reaches a log.

#include "coeur/page_reelle.hpp"
#include "commun/journaliseur.hpp"
#include "faux/erreur_standard.hpp"
#include "faux/horloge_faux.hpp"
#include "faux/standard.hpp"
#include "securite/session_v2.hpp"
#include "standard/client_standard.hpp"

#include <gtest/gtest.h>

#include <cctype>

namespace quorlin::coeur {
namespace {

namespace entrees = coffre::coffre::entrees;

// The script and the test take turns: the test waits for `noter` lines in the page's journal and
// answers with the `essai_suite` event. `suite()` must be called before its line is noted, because
// the test may answer as soon as it sees that line and the listener has to be in place by then.
// `saisir` waits for the message to change or the screen to hide, so two successive entries must
// not give the same message.
const std::string PILOTE_VERROU = essais::PRELUDE_PILOTE + R"(
const avis = () => [...document.querySelectorAll(".avis > div")].map((d) => d.textContent);
const ecran = () => document.querySelector(".ecran-verrou");
const message = () => document.querySelector(".message-verrou").textContent;
const suite = () => new Promise((r) => { const fin = ecouter("essai_suite", (c) => { fin(); r(c); }); });
const saisir = async (code) => {
  const avant = message();
  document.querySelector("#code-verrou").value = code;
  document.querySelector("form.verrou-code").requestSubmit();
  await attendre(() => message() !== avant || ecran().hidden, "réponse au code " + code);
};
document.querySelector(".navigation button[data-vue='reglages']").click();
document.querySelector(".sections button[data-section='securite']").click();
await attendre(() => document.querySelector("#code-nouveau"), "section sécurité");
document.querySelector("#code-nouveau").value = "2031";
document.querySelector("form.code-application").requestSubmit();
await attendre(() => avis().includes("Code de l’application enregistré."), "code défini");
await attendre(() => !document.querySelector("button.verrouiller").hidden, "bouton verrouiller");
document.querySelector("button.verrouiller").click();
await attendre(() => !ecran().hidden, "écran de verrouillage");
await noter("verrouillé");
for (let i = 0; i < 3; i++) {
  await saisir("1111");
  await noter("faux " + message());
}
// During the wait the right code opens nothing.
await saisir("2031");
await noter("attente " + message() + " " + (ecran().hidden ? "ouvert" : "fermé"));
let prochaine = suite();
await noter("suite");
await prochaine;
await saisir("2031");
await noter("bon " + (ecran().hidden ? "ouvert" : "fermé"));
document.querySelector("button.retirer-code").click();
await attendre(() => avis().includes("Code de l’application retiré."), "code retiré");
await attendre(() => document.querySelector("button.verrouiller").hidden, "plus de verrouillage");
await noter("retiré " + document.querySelector(".etat-code").textContent);

// Ten wrong codes: the clock moves past each wait.
document.querySelector("#code-nouveau").value = "1357";
document.querySelector("form.code-application").requestSubmit();
await attendre(() => !document.querySelector("button.verrouiller").hidden, "nouveau code");
document.querySelector("button.verrouiller").click();
await attendre(() => !ecran().hidden, "écran de verrouillage 2");
for (let i = 0; i < 10; i++) {
  await saisir("1111");
  if (i < 9) {
    prochaine = suite();
    await noter("suite");
    await prochaine;
  }
}
await attendre(() => !document.querySelector(".verrou-final").hidden, "verrouillage final");
await noter("final " + document.querySelector(".verrou-final p").textContent);
await noter("efface " + document.querySelectorAll(".verrou-final p")[1].textContent);

// Another account signs in from the lock screen.
document.querySelector("#verrou-telephone").value = "+33622222222";
document.querySelector(".ecran-verrou form.connexion-compte").requestSubmit();
await attendre(() => !document.querySelector("#verrou-sms").parentElement.hidden, "étape du code SMS");
prochaine = suite();
await noter("sms");
const code = await prochaine;
document.querySelector("#verrou-sms").value = code;
document.querySelector(".ecran-verrou form.connexion-compte").requestSubmit();
await attendre(() => ecran().hidden, "écran ouvert par la connexion");
await noter("connecté " + document.querySelector(".ecran-verrou .connexion-compte .statut").textContent);
)";

// Starts the fake account service, the page and the core in an order that matters: the window
// comes last, since loading it sets the script going.
struct PageVerrou : ::testing::Test, essai::ProgrammeDansSonDossier {
    std::shared_ptr<coeur::Coeur> noyau;
    std::shared_ptr<faux::CoffreMemoire> coffre = std::make_shared<faux::CoffreMemoire>();
    // Not owned: SetUp hands the clock to the core, and this pointer is good for as long as the
    // core keeps it.
    faux::HorlogeFaux* horloge = nullptr;
    std::optional<faux::Standard> service;
    // Read while the fixture is constructed, hence before SetUp points the configuration at the
    // fake service; TearDown puts it back.
    standard::client_standard::ConfigurationStandard avant = standard::client_standard::configuration_standard();
    // Everything the program logs, the web view's processes included.
    std::optional<faux::ErreurStandardCapturee> sortie;

    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "pas d'affichage";
        commun::journaliseur::installer_journaliseur();
        // The capture begins before the service, the page and the core are created, so the search
        // for secrets at the end also covers what they write while starting.
        sortie.emplace();
        service.emplace(QR_COMPTE_FAUX);
        // The number the script types on the lock screen leads to compte-B, while the vault below
        // names compte-A as holder: that difference is what makes the sign-in wipe the data.
        service->commander({{"commande", "compte"}, {"telephone", "+33622222222"}, {"compte", "compte-B"}});
        standard::client_standard::definir_configuration_standard({service->origine() + "/postes/appairage", service->fichier_ac()});
        // Account A owns this device's data.
        coffre->poser(entrees::COMPTE_TITULAIRE, "compte-A");
        coffre->poser(entrees::CLE_E2E, "cle-de-A");
        coffre->poser(entrees::COMPTE_SIP, R"({"utilisateur":"a"})");

        essais::ajouter_page_programme(table, PILOTE_VERROU);
        const auto echec = programme.monter(table, dossier);
        ASSERT_TRUE(echec.empty()) << echec;
        auto cree = construction::creer_coeur({dossier, essai::RELAIS_MOTEUR, std::nullopt}, coffre,
                                              programme.application->pont);
        ASSERT_TRUE(cree.ok()) << cree.erreur();
        noyau = *cree;
        auto h = std::make_unique<faux::HorlogeFaux>(1'000, 1'700'000'000'000);
        horloge = h.get();
        // Replaced before the window exists: the script sets a code and enters wrong ones as soon
        // as it runs, and those waits must be measured on the test's clock.
        noyau->horloge = std::move(h);
        programme.application->coeur = noyau;
        ASSERT_TRUE(programme.fenetres->creer_fenetre(programme.contexte->fenetre).ok());
    }

    void TearDown() override {
        // TearDown also runs after a skipped or failed SetUp, which may have stopped before there
        // was an application.
        if (programme.application) cadre::sortie::sur_sortie_application(*programme.application);
        standard::client_standard::definir_configuration_standard(avant);
    }

    std::string journal() { return moteur::essai::lire_texte(dossier / "erreurs-interface.log"); }
    // Matches from the interface prefix to the line break, so a line still being written, or one
    // that merely begins with the same words, does not count.
    std::size_t occurrences(const std::string& ligne) {
        const auto texte = journal();
        std::size_t n = 0;
        for (auto p = texte.find("[interface] " + ligne + "\n"); p != std::string::npos;
             p = texte.find("[interface] " + ligne + "\n", p + 1))
            ++n;
        return n;
    }
    // `fois` counts from the start of the journal and not from the previous call: to wait for a
    // new "suite" after one has been seen, ask for 2.
    bool attendre_ligne(const std::string& ligne, std::size_t fois = 1) {
        return essais::iterer_jusqua([&] { return occurrences(ligne) >= fois; });
    }
    // The payload is JSON text: `null` where the script ignores the value, a quoted string for the
    // SMS code. One call releases one pause, since the script's listener removes itself on the
    // first event.
    void continuer(const std::string& charge = "null") { programme.fenetres->emettre("essai_suite", charge); }
};

TEST_F(PageVerrou, CodeDefiniAttenduVerrouilleEtLeveParUnAutreCompte) {
    ASSERT_TRUE(attendre_ligne("verrouillé")) << journal();
    ASSERT_TRUE(attendre_ligne("faux Code incorrect : 9 essais restants.")) << journal();
    ASSERT_TRUE(attendre_ligne("faux Code incorrect : 8 essais restants.")) << journal();
    // 30 s after the third failure, on the core's clock, shown in the local time.
    ASSERT_TRUE(attendre_ligne("suite")) << journal();
    // "suite" is noted after the third failure and the refused right code, so both lines are
    // already in the journal and a plain search is enough. The time in the message varies, hence
    // the search for the text on either side of it.
    EXPECT_NE(journal().find("faux Code incorrect. Trop d’essais : réessayez après "), std::string::npos) << journal();
    EXPECT_NE(journal().find("(7 essais restants)."), std::string::npos) << journal();
    EXPECT_NE(journal().find("attente Trop d’essais : réessayez après "), std::string::npos) << journal();
    EXPECT_NE(journal().find(" fermé\n"), std::string::npos) << journal();
    // The clock moves before the script is released; in the other order the right code could be
    // entered while the wait still runs.
    horloge->avancer(30'000);
    continuer();
    ASSERT_TRUE(attendre_ligne("bon ouvert")) << journal();
    ASSERT_TRUE(attendre_ligne("retiré Aucun code ne protège l’application.")) << journal();

    // The first phase left one "suite", so round i waits for number 1 + i: the second for i = 1,
    // the tenth for i = 9. The script pauses after the first nine failures, even those that impose
    // no wait, which keeps both sides in step; the tenth brings the final lock and no pause.
    for (std::size_t i = 1; i <= 9; ++i) {
        ASSERT_TRUE(attendre_ligne("suite", 1 + i)) << journal();
        horloge->avancer(3'600'000);
        continuer();
    }
    ASSERT_TRUE(attendre_ligne("final Après 10 codes erronés, le code est verrouillé : il ne peut plus ouvrir "
                               "l’application.")) << journal();
    // What the final lock says a sign-in of another account wipes.
    ASSERT_TRUE(attendre_ligne("efface Reconnectez-vous à votre compte (numéro de téléphone et code reçu par SMS) "
                               "pour retirer le code. Si un autre compte se connecte, les données locales de cet "
                               "appareil sont effacées : messages chiffrés, clé de l’appareil, historique des "
                               "appels et fiches des appelants.")) << journal();
    // The final lock by itself leaves the key in place. The script cannot finish the sign-in
    // before the test gives it the SMS code, so this reading does not race with the wipe.
    EXPECT_EQ(coffre->entrees().at(std::string(entrees::CLE_E2E)), "cle-de-A");

    ASSERT_TRUE(attendre_ligne("sms")) << journal();
    // Asked for once the page has reached the SMS step; `dump` then turns the code into the quoted
    // JSON string the event needs.
    const auto code = service->commander({{"commande", "code"}, {"telephone", "+33622222222"}}).at("code");
    continuer(nlohmann::json(code.get<std::string>()).dump());
    ASSERT_TRUE(attendre_ligne("connecté Connecté au compte compte-B.")) << journal();
    EXPECT_EQ(journal().find("échec"), std::string::npos) << journal();

    // Account A's data are gone, and the lock with them.
    const auto entrees_restantes = coffre->entrees();
    EXPECT_EQ(entrees_restantes.at(std::string(entrees::COMPTE_TITULAIRE)), "compte-B");
    for (auto nom : {entrees::CLE_E2E, entrees::COMPTE_SIP, entrees::CODE_APP, entrees::CODE_APP_ESSAIS})
        EXPECT_EQ(entrees_restantes.count(std::string(nom)), 0u) << nom;

    // Neither the lock codes, the SMS code nor the session's token reached a log: the program's
    // own or the page's.
    const auto session = securite::session_v2::lire_session_mobile(*coffre);
    ASSERT_TRUE(session);
    const std::string journaux = sortie->contenu() + journal();
    EXPECT_EQ(journaux.find(session->jeton), std::string::npos);
    // A code stands alone: not the digits of a longer number (a port, a process id).
    const auto seul = [&](const std::string& chiffres) {
        // The cast is needed because the journals hold UTF-8 text: a byte above 127 may be
        // negative as a `char`, which `isdigit` does not accept.
        const auto chiffre = [&](std::size_t i) { return std::isdigit(static_cast<unsigned char>(journaux[i])) != 0; };
        // A rejected match does not end the search. With "12031 then 2031", the first hit follows
        // a 1 and is passed over, and the second returns true. Both ends of the text are tested
        // before a neighbour is read.
        for (auto p = journaux.find(chiffres); p != std::string::npos; p = journaux.find(chiffres, p + 1))
            if ((p == 0 || !chiffre(p - 1)) && (p + chiffres.size() == journaux.size() || !chiffre(p + chiffres.size())))
                return true;
        return false;
    };
    for (const auto& secret : {std::string("2031"), std::string("1357"), code.get<std::string>()})
        EXPECT_FALSE(seul(secret)) << secret;
}

}  // namespace
}  // namespace quorlin::coeur
