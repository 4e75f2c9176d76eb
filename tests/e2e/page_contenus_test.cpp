// What the personal view shows of a conversation's trust and content, with the real page: a
// scam's verdict on Bob's message, his photograph blurred until asked for and saved in the
// Downloads folder, Bob's safety code, a file sent from the page that Bob opens, the alert of
// Bob's changed key until Alice accepts it (with the QR code Bob scans from her screen, read from
// the screenshots), and a pending replacement of Alice's own key cancelled.

#include "banc_page.hpp"

#include "commun/base64.hpp"
#include "e2e/membres.hpp"
#include "e2e/messages.hpp"
#include "e2e/pieces.hpp"
#include "e2e/securite.hpp"
#include "e2e/synchronisation.hpp"
#include "faux/images_essai.hpp"
#include "natif/services_linux.hpp"

namespace quorlin::e2e::essais {
namespace {

// The script and the test advance in turns: the script writes a line with noter once the page has
// drawn a step, and the test waits for that line before it acts. The script stops twice for
// essai_suite, first after the file is sent, then after the alert. Each call of suite() removes
// its listener at the first event, so one emission releases one stop. The essai_voir_qr listener
// stands apart and can answer while the script is held at the second stop.
const std::string PILOTE_CONTENUS = quorlin::essais::PRELUDE_PILOTE + R"(
const suite = () => new Promise((r) => { const fin = ecouter("essai_suite", () => { fin(); r(); }); });
const messages = () => [...document.querySelectorAll(".vue-perso .messages-fil .message")];
const vue = (s) => document.querySelector(".vue-perso " + s);

// On a small window the code to scan lies below the fold: once the window has its new size, the
// user scrolls the code's panel just enough to see it whole (the page itself never scrolls) and
// lets the notices go.
ecouter("essai_voir_qr", async ({ largeur, hauteur }) => {
  await attendre(() => innerWidth === largeur && innerHeight === hauteur, "taille pour le QR");
  await image();
  const dessin = vue(".qr-securite-image");
  let boite = dessin.parentElement;
  while (boite && !(boite.scrollHeight > boite.clientHeight && /auto|scroll/.test(getComputedStyle(boite).overflowY)))
    boite = boite.parentElement;
  if (boite) boite.scrollTop += Math.max(0, dessin.getBoundingClientRect().bottom + 16 - boite.getBoundingClientRect().bottom);
  // A notice still shown at the foot of the window would cover the code's lower rows.
  await attendre(() => !document.querySelector(".avis > *"), "avis passés");
  await image();
  await noter("qr visible");
});
document.querySelector(".navigation button[data-vue='perso']").click();
document.querySelector(".ouvrir-perso").click();
await attendre(() => vue(".statut-perso").textContent.startsWith("Espace Personnel ouvert"), "ouverture");
await noter("ouvert");
(await attendre(() => vue("[data-conversation='conv-bob']"), "conversation")).click();
await attendre(() => messages().length === 2, "messages de Bob");
await noter("verdict " + (await attendre(() => vue(".arnaque-probable"), "verdict")).textContent);
messages()[1].querySelector(".ouvrir-piece").click();
await noter("image " + (await attendre(() => vue(".motif-flou"), "image floutée")).textContent);
messages()[1].querySelector(".enregistrer-piece").click();
await attendre(() => [...document.querySelectorAll(".avis > *")].some((a) => a.textContent.includes("enregistré dans")), "enregistrement");
await noter("enregistré");
vue("#contact-securite").value = "bob";
vue(".code-securite").click();
await noter("code " + (await attendre(() => vue(".numero-securite").textContent, "code")));
const choix = vue("#fichier-perso");
const transfert = new DataTransfer();
transfert.items.add(new File(["Bonjour Bob, voici le document."], "document.txt", { type: "text/plain" }));
choix.files = transfert.files;
choix.dispatchEvent(new Event("change"));
await attendre(() => messages().some((m) => m.classList.contains("moi") && m.querySelector(".piece-perso")?.textContent.includes("document.txt")), "pièce envoyée");
// Each go-ahead is listened for before the line the test waits on is written, so that it
// cannot come before its listener.
let allez = suite();
await noter("pièce envoyée");
await allez;
vue(".code-securite").click();
const alerte = await attendre(() => !vue(".alerte-cle").hidden && vue(".alerte-cle").textContent, "alerte");
// Bob's new key gives another code to scan: its picture is drawn again.
const texteQr = await attendre(() => { const i = vue(".qr-securite-image"), t = vue(".qr-securite").textContent;
  return !i.hidden && i.dataset.texte === t && i.complete && i.naturalWidth > 0 && t; }, "dessin du QR");
allez = suite();
await noter("qr " + texteQr);
await noter("alerte " + alerte);
await allez;
vue(".accepter-cle").click();
await attendre(() => vue(".alerte-cle").hidden && vue(".confiance-contact").textContent.includes("non vérifiée"), "acceptation");
await noter("acceptée");
// The relay holds a replacement of Alice's own key: the long synchronisation's refresh finds it.
for (let i = 0; i < 1800 && vue(".annuler-remplacement").hidden; i++) await pause();
vue(".annuler-remplacement").click();
await attendre(() => vue(".annuler-remplacement").hidden, "annulation");
await noter("remplacement annulé");
)";

struct PageContenus : BancPage {
    PageContenus() : BancPage(PILOTE_CONTENUS) {}
    faux::DossierTemporaire telechargements;

    // The native services are replaced after the base has built the program and before the test
    // body runs, so that the photograph is saved in this fixture's temporary folder and not in the
    // user's own Downloads.
    void SetUp() override {
        BancPage::SetUp();
        // A skip or a fatal failure inside the base SetUp only returns from that function, so it
        // must be checked here before programme and essai are used.
        if (IsSkipped() || HasFatalFailure()) return;
        programme.application->natif = std::make_shared<natif::services_natifs::EtatNatif>();
        programme.application->natif->services = std::make_shared<natif::services_linux::ServicesNatifsLinux>(
            essai->coffre, natif::services_linux::ConfigurationNatif{.module_pkcs11 = std::nullopt,
                                                                     .etiquette_jeton = std::nullopt,
                                                                     .adresse_bus_polkit = std::nullopt,
                                                                     .telechargements = telechargements.chemin()});
    }
};

// The test plays Bob and the relay while the script plays Alice. The order of the steps matters:
// Bob's code is compared and his file read with his first key, then his key changes, then the new
// code is scanned before Alice accepts it.
TEST_F(PageContenus, VerdictsCodePiecesEtChangementDeCle) {
    using namespace std::chrono_literals;
    GtkWindow* principale = quorlin::essais::trouver_fenetre(programme.contexte->fenetre.titre);
    ASSERT_NE(principale, nullptr);
    ASSERT_TRUE(attendre_journal("ouvert")) << journal();
    // The script goes on only when the thread holds two messages, so both the text and the
    // photograph must be sent before the verdict is awaited.
    ASSERT_TRUE(membres::e2e_creer(*bob.etat, "conv-bob", {"alice"}).ok());
    ASSERT_TRUE(messages::e2e_envoyer(*bob.etat, "conv-bob", "Donnez-moi le code reçu par SMS", false).ok());
    // The picture is 120 by 90, and the third argument is its pixel count, 10,800. The page must
    // mask the result, as the wait for the masked image below requires.
    const auto photo = quorlin::essais::images::png(quorlin::essais::images::teinte(120, 90, 120 * 90, {224, 172, 140}));
    ASSERT_TRUE(pieces::e2e_envoyer_piece(*bob.etat, "conv-bob", "photo.png", "image/png",
                                          commun::base64::encoder_base64(std::span<const std::uint8_t>(photo)), false)
                    .ok());
    ASSERT_TRUE(attendre_journal("verdict Arnaque probable : demande d’un code reçu.")) << journal();
    ASSERT_TRUE(attendre_journal("image image masquée : contenu sensible possible")) << journal();
    ASSERT_TRUE(attendre_journal("enregistré")) << journal();
    // The page's notice is awaited first, then the file is compared byte for byte: opening the
    // blurred picture and saving it must not alter what Bob sent.
    EXPECT_EQ(lire_texte(telechargements / "photo.png"), std::string(photo.begin(), photo.end()));
    // Bob's side works out the code for Alice and the page shows hers for Bob; the two must be the
    // same text.
    const std::string code = securite::e2e_code_securite(*bob.etat, "alice")->at("code");
    ASSERT_TRUE(attendre_journal("code " + code)) << journal();

    // Bob opens the file sent from the page.
    ASSERT_TRUE(attendre_journal("pièce envoyée")) << journal();
    auto passe = synchronisation::synchroniser_appareil(*bob.etat, 0);
    ASSERT_TRUE(passe.ok()) << passe.erreur();
    // Exactly one new item is expected, Alice's file: Bob's own two messages must not come back to
    // him as new.
    ASSERT_EQ(passe->at("nouveaux").size(), 1u);
    // The message's content is not the file but a JSON descriptor of it; e2e_lire_piece uses that
    // to obtain the bytes, which it gives in base64.
    const auto descripteur = commun::json::lire<pieces::DescripteurPiece>(
        passe->at("nouveaux")[0]["message"]["contenu"].get<std::string>());
    ASSERT_TRUE(descripteur.ok());
    EXPECT_EQ(pieces::e2e_lire_piece(*bob.etat, *descripteur).valeur(),
              commun::base64::encoder_base64(std::string_view("Bonjour Bob, voici le document.")));

    // Bob's account is reset and his space opened anew with another key.
    relais.reinitialiser_compte("bob");
    ASSERT_TRUE(etat::e2e_effacer_local(*bob.etat).ok());
    ASSERT_TRUE(ouvrir(bob, "bob").ok());
    // This releases the first stop only now that Bob's new key exists. Released earlier, the page
    // could ask for his code while the old key still stood, and no alert would come.
    programme.fenetres->emettre("essai_suite", "null");
    ASSERT_TRUE(attendre_journal("alerte La clé du compte bob a changé : comparez de nouveau les numéros.")) << journal();
    // The code Bob scans from Alice's screen, as drawn there: zbarimg reads it from the screenshots
    // and Bob's installation takes it as Alice's.
    const std::string j = journal();
    // The script writes its qr line before its alert line, already awaited, so the text is there.
    // The prefix is 15 characters long: 11 for the bracketed word, then a space, "qr" and a space.
    // The journal is copied before "qr visible", which starts the same way, can be written.
    const auto debut_qr = j.find("[interface] qr ") + 15;
    const std::string qr = j.substr(debut_qr, j.find('\n', debut_qr) - debut_qr);
    // Two sizes in two themes give four captures, the last named perso-contenus-1024-sombre. The
    // script waits for the exact inner size it is sent, so the window is resized before the event
    // is emitted.
    for (const auto& [largeur, hauteur] : {std::pair{1280, 800}, std::pair{1024, 640}}) {
        if (largeur == 1024) {
            ASSERT_TRUE(quorlin::essais::redimensionner(principale, largeur, hauteur));
            programme.fenetres->emettre("essai_voir_qr", nlohmann::json{{"largeur", largeur}, {"hauteur", hauteur}}.dump());
            ASSERT_TRUE(attendre_journal("qr visible")) << journal();
        }
        for (const std::string theme : {"clair", "sombre"}) {
            const std::string capture = "perso-contenus-" + std::to_string(largeur) + "-" + theme;
            SCOPED_TRACE(capture);
            EXPECT_EQ(quorlin::essais::capturer_vue(*programme.fenetres, principale, essai->chemin("erreurs-interface.log"),
                                                    largeur, hauteur, capture, "perso", theme),
                      "rien à redire");
            // The text read must be the page's own followed by one newline, so a partial reading
            // or a second code fails.
            EXPECT_EQ(lire_qr_capture(capture), std::make_pair(0, qr + "\n"));
        }
    }
    ASSERT_TRUE(securite::e2e_code_securite(*bob.etat, "alice").ok());
    // An error counts as false here, so the scan must both succeed and match.
    EXPECT_EQ(securite::e2e_scanner_code(*bob.etat, "alice", qr).valeur_ou(false), true);
    // The second stop is released after the captures and the scan, because accepting the key
    // changes the panel they rely on. The accepted key still shows as "non vérifiée".
    programme.fenetres->emettre("essai_suite", "null");
    ASSERT_TRUE(attendre_journal("acceptée")) << journal();
    // The replacement is placed on the relay before the clock moves forward 600, so that the
    // refresh this makes due already finds it.
    relais.proposer_remplacement("alice", "cle-proposee-par-un-tiers");
    *decalage += 600;  // the long synchronisation's directory refresh is due
    ASSERT_TRUE(attendre_journal("remplacement annulé")) << journal();
    // The journal line only shows that the cancel button is hidden; the relay's own record shows
    // that one request, and no more, was sent. Each comparison adds 1 when the path matches and 0
    // otherwise.
    std::size_t annulations = 0;
    for (const auto& r : relais.requetes()) annulations += r.chemin == "/identite/annuler-remplacement";
    EXPECT_EQ(annulations, 1u);
    // Only a refusal that mentions "annuler" fails the test, since the cancellation is what must
    // have been accepted.
    for (const auto& refus : relais.refus()) EXPECT_EQ(refus.find("annuler"), std::string::npos) << refus;
    EXPECT_EQ(journal().find("échec"), std::string::npos) << journal();
}

}  // namespace
}  // namespace quorlin::e2e::essais
