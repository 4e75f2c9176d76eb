// The switchboard's messaging from the real page under the test display, against the fake
// switchboard, with the station link polling the feed as the program does: a conversation read
// (marked read at the switchboard), a text sent that comes back in the feed, a reaction, an edit
// and a deletion through the page's own dialogs, a message taken in charge, a file sent and
// saved twice among the downloads (two names, the same bytes), a voice message sent and played
// back byte for byte, and an SMS to the caller of a call message.

#include "cadre/mains_x11.hpp"
#include "coeur/page_standard.hpp"
#include "coffre/comptes.hpp"
#include "faux/affichage_prive.hpp"
#include "faux/standard.hpp"
#include "standard/client_standard.hpp"
#include "standard/lien_standard.hpp"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <sstream>

namespace quorlin::coeur {
namespace {

using namespace std::chrono_literals;

// The file's and the voice message's bytes, as the driver builds them (every byte value, and a
// voice part that begins as an Ogg stream does).
// What both drivers share: the page's texts, the open-thread helpers, and the bytes the page's
// audio element is given to play.
const std::string AIDES = essais::PRELUDE_PILOTE + essais::AVIS_VUS_PILOTE + R"(
const textes = (selecteur) => [...document.querySelectorAll(selecteur)].map((n) => n.textContent);
const avis = () => textes(".avis > div");
const message = (texte) => [...document.querySelectorAll(".messages-fil .message")]
  .find((m) => m.querySelector(".texte")?.textContent === texte);
const bouton = (m, classe) => m?.querySelector(`.actions-message .${classe}`);
const dialogue = () => document.querySelector("dialog.dialogue[open]");
const empreinte = (o) => o.length + ":" + [...o].reduce((h, v) => (h * 31 + v) >>> 0, 7);
const octetsFichier = new Uint8Array(600).map((_, i) => (i * 7) % 256);
const octetsVocal = new Uint8Array(900).map((_, i) => i < 4 ? "OggS".charCodeAt(i) : (i * 13) % 256);

// The voice message plays through the page's audio element: the bytes it is given are kept here.
const blobs = new Map();
const creerUrl = URL.createObjectURL;
URL.createObjectURL = (blob) => {
  const url = creerUrl.call(URL, blob);
  blobs.set(url, blob);
  return url;
};
const joues = [];
window.Audio = class extends window.Audio {
  play() {
    joues.push(blobs.get(this.src).arrayBuffer().then((b) => new Uint8Array(b)));
    return Promise.resolve();
  }
};
const ouvrirFil = async () => {
  await attendre(() => document.querySelector(".navigation button[data-vue='messagerie']"), "bouton");
  document.querySelector(".navigation button[data-vue='messagerie']").click();
  await attendre(() => document.querySelector(".fil-bouton[data-fil='f-1'] .compteur"), "conversations");
  await noter("fils " + textes(".fil-bouton").join(" | "));
  document.querySelector(".fil-bouton[data-fil='f-1']").click();
};
)";

// AIDES has to come first: its helpers are const arrow functions, unusable before the line that
// defines them. Each step acts, waits until the page shows the effect, then notes a line that the
// test below waits for, so a changed wording must change on both sides. message() matches the
// exact text, so one message is looked up as "Bonjour du poste", then "Bonjour, corrigé", then
// "Message supprimé". slice(13) cuts the 13 characters of "Enregistré : " and leaves the saved
// path.
const std::string PILOTE_MESSAGERIE = AIDES + R"(
await ouvrirFil();

await attendre(() => message("Rappelez Mme Hoarau") && !document.querySelector(".fil-bouton .compteur"), "lu");
await noter("lu " + textes(".messages-fil .message .texte").join(" | "));

// A text, sent and shown as the switchboard stored it.
document.querySelector("#texte-message").value = "Bonjour du poste";
document.querySelector("form.composeur").requestSubmit();
await attendre(() => message("Bonjour du poste"), "envoi");
await noter("envoyé " + (message("Bonjour du poste").classList.contains("moi") ? "par moi" : "?"));

// A reaction on the colleague's message.
const reagir = message("Rappelez Mme Hoarau").querySelector("select.reagir");
reagir.value = "👍";
reagir.dispatchEvent(new Event("change"));
await attendre(() => message("Rappelez Mme Hoarau")?.querySelector(".reaction.moi"), "réaction");
await noter("réaction " + message("Rappelez Mme Hoarau").querySelector(".reaction").textContent);

// An edit through the page's own dialog.
bouton(message("Bonjour du poste"), "modifier").click();
await attendre(dialogue, "dialogue modifier");
dialogue().querySelector("textarea").value = "Bonjour, corrigé";
dialogue().querySelector("button.principal").click();
await attendre(() => message("Bonjour, corrigé")?.querySelector(".modifie"), "modifié");
await noter("modifié " + message("Bonjour, corrigé").querySelector(".modifie").textContent);

// Taken in charge.
bouton(message("Rappelez Mme Hoarau"), "prendre").click();
await attendre(() => message("Rappelez Mme Hoarau")?.querySelector(".prise"), "pris");
await noter("pris " + message("Rappelez Mme Hoarau").querySelector(".prise").textContent);

// A file chosen in the composer, then saved twice among the downloads.
const choix = new DataTransfer();
choix.items.add(new File([octetsFichier], "compte rendu.pdf", { type: "application/pdf" }));
const champ = document.querySelector("#fichier-message");
champ.files = choix.files;
champ.dispatchEvent(new Event("change"));
const piece = () => [...document.querySelectorAll(".messages-fil .piece")].find((p) => p.textContent.startsWith("compte rendu.pdf"));
await attendre(piece, "pièce envoyée");
await noter("pièce " + empreinte(octetsFichier));
for (let i = 1; i <= 2; i++) {
  piece().querySelector("button.enregistrer").click();
  await attendre(() => avis().filter((a) => a.startsWith("Enregistré : ")).length === i, "enregistré " + i);
}
await noter("enregistrés " + avis().filter((a) => a.startsWith("Enregistré : ")).map((a) => a.slice(13)).join(" | "));

// A voice message sent to the thread as the composer sends one, naming the thread's organisation as
// the page knows it (the one the feed gave its messages), then played back from the switchboard.
// Sent without it, the message would be kept in another conversation whenever the send's answer
// came after the feed's copy of the same message.
const organisation = (await invoquer("messagerie")).messages.find((m) => m.fil === "f-1").organisation ?? null;
await invoquer("envoyer_vocal", { destinataire: { type: "fil", cle: "f-1" }, audio: btoa(String.fromCharCode(...octetsVocal)),
  dureeMs: 1500, ondes: [10, 60, 30], idClient: "vocal-0001", organisation, reponseA: null });
await attendre(() => document.querySelector(".messages-fil button.ecouter"), "vocal");
document.querySelector(".messages-fil button.ecouter").click();
await attendre(() => joues.length === 1, "lecture");
const lus = await joues[0];
await noter("vocal " + document.querySelector(".messages-fil button.ecouter").textContent + " " +
  (empreinte(lus) === empreinte(octetsVocal) ? "mêmes octets" : "autres octets " + empreinte(lus)));

// An SMS to the caller of the call message.
bouton(message("Appel manqué"), "sms").click();
await attendre(dialogue, "dialogue SMS");
dialogue().querySelector("textarea").value = "Nous vous rappelons demain.";
dialogue().querySelector("button.principal").click();
await attendre(() => avis().includes("SMS envoyé."), "SMS");
await noter("sms envoyé");

// Deleted after the page's own confirmation.
bouton(message("Bonjour, corrigé"), "supprimer").click();
await attendre(dialogue, "dialogue supprimer");
dialogue().querySelector("button.danger").click();
await attendre(() => !message("Bonjour, corrigé") && message("Message supprimé"), "supprimé");
await noter("supprimé");
await noter("avis " + avisVus.filter((a) => !a.startsWith("Enregistré")).join(" | "));
)";

// A voice message recorded in the page with the web view's stand-in microphone, sent, then
// played back from the switchboard with the bytes the recorder gave.
const std::string PILOTE_VOCAL = AIDES + R"(
const enregistres = [];
window.MediaRecorder = class extends window.MediaRecorder {
  constructor(...args) {
    super(...args);
    this.addEventListener("dataavailable", (e) => enregistres.push(e.data));
  }
};
await ouvrirFil();
// The test gives the window its stand-in microphone first.
await new Promise((r) => { const fin = ecouter("essai_suite", () => { fin(); r(); }); noter("prêt"); });
const vocal = document.querySelector("button.vocal");
vocal.click();
await attendre(() => vocal.textContent === "Arrêter et envoyer" || avis().length, "micro");
if (avis().length) await noter("refus " + avis().join(" | "));
// The recording's own length, not a wait for the page.
await new Promise((r) => setTimeout(r, 1500));
vocal.click();
await attendre(() => document.querySelector(".messages-fil button.ecouter"), "vocal envoyé");
const enregistre = new Uint8Array(await new Blob(enregistres).arrayBuffer());
document.querySelector(".messages-fil button.ecouter").click();
await attendre(() => joues.length === 1, "lecture");
const lus = await joues[0];
await noter("vocal " + (lus.length > 0 && empreinte(lus) === empreinte(enregistre) ? "mêmes octets" : "autres octets " + empreinte(lus) + " " + empreinte(enregistre)));
)";

// The thread as a user works it: Enter sends what was typed (keys pressed with xdotool), a file
// sent without a word, a request taken in charge by a click, while the view stays shown; the
// view pictured in both themes at both sizes.
const std::string PILOTE_USAGE = AIDES + essais::POINTER_PILOTE + R"(
await ouvrirFil();
await attendre(() => message("Appel manqué") && !document.querySelector(".fil-bouton .compteur"), "lu");

await pointer("texte", document.querySelector("#texte-message"));
const envoye = () => [...document.querySelectorAll(".messages-fil .message.moi")].at(-1);
// The sent message can show before the send's answer empties the composer: wait for both.
await attendre(() => envoye() && document.querySelector("#texte-message").value === "", "envoi par Entrée");
await noter("entrée " + envoye().querySelector(".texte").textContent + " ; " + envoye().querySelector(".entete-message strong").textContent +
  " ; zone « " + document.querySelector("#texte-message").value + " »");

const choix = new DataTransfer();
choix.items.add(new File([octetsFichier], "ordonnance.pdf", { type: "application/pdf" }));
const champ = document.querySelector("#fichier-message");
champ.files = choix.files;
champ.dispatchEvent(new Event("change"));
const ligneFichier = () => [...document.querySelectorAll(".messages-fil .message")].find((m) => m.querySelector(".piece"));
await attendre(ligneFichier, "fichier envoyé");
await attendre(() => document.querySelector(".fil-bouton[data-fil='f-1'] .extrait").textContent === "ordonnance.pdf", "extrait");
await noter("fichier « " + ligneFichier().querySelector(".corps-message").textContent + " » ; liste « " +
  document.querySelector(".fil-bouton[data-fil='f-1'] .extrait").textContent + " »");

// Taking charge, clicked: the SMS button beside it stays under the pointer.
const sms = () => bouton(message("Appel manqué"), "sms").getBoundingClientRect();
const avant = sms();
await pointer("prendre", bouton(message("Appel manqué"), "prendre"));
await attendre(() => message("Appel manqué")?.querySelector(".prise"), "pris");
const apres = sms();
await noter("sms " + (avant.left === apres.left && avant.top === apres.top ? "immobile" : `déplacé de ${apres.left - avant.left}, ${apres.top - avant.top}`));

// The test display's web view has no microphone: a voice message asked for is refused, plainly.
document.querySelector("button.vocal").click();
await attendre(() => avisVus.some((a) => a.includes("micro")), "refus du micro");
await noter("vocal " + avisVus.filter((a) => a.includes("micro")).join(" | "));
const capture = new Promise((r) => { const fin = ecouter("essai_suite", () => { fin(); r(); }); });
await noter("prêt pour la capture");
await capture;
await noter("fin");
)";

// Reads through a string stream, so zero bytes are kept and the length is the file's own. A file
// that cannot be opened gives an empty string, which then fails the comparison with the expected
// bytes.
std::string lire_fichier(const std::filesystem::path& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    std::ostringstream texte;
    texte << f.rdbuf();
    return texte.str();
}

// Fixture shared by the tests below. The derived fixtures choose their script, and whether the
// feed is empty, in their constructors; GoogleTest builds the fixture before it calls SetUp, which
// reads both fields.
struct PageMessagerie : essai::PageStandard {
    // The user's Downloads folder, as the desktop's user-dirs file names it.
    std::filesystem::path telechargements = racine / "Téléchargements";
    // Empty until SetUp has passed its display check. It is a member rather than a local of SetUp
    // because the downloads folder is needed later, while the test body runs.
    std::optional<faux::VariableEnvironnement> configuration;
    // The script that SetUp gives to the page; a derived fixture that wants another one has to
    // replace it before SetUp.
    std::string pilote = PILOTE_MESSAGERIE;
    // A station whose feed holds nothing yet: the relay names no cursor.
    bool feed_vide = false;

    // The order matters: the desktop configuration first, then the fake switchboard, then its
    // messages, then the page, and last the link that polls. The page and the link thus start with
    // the folder named and the feed already filled.
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "pas d'affichage";
        std::filesystem::create_directories(racine / "config");
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before anything can look for it. The quotes around the path belong to the user-dirs
        // format.
        std::ofstream(racine / "config" / "user-dirs.dirs")
            << "XDG_DOWNLOAD_DIR=\"" << telechargements.string() << "\"\n";
        // The XDG convention puts user-dirs.dirs in the folder this variable names, so the saves
        // of the test go under racine and not into the real user's downloads.
        configuration.emplace("XDG_CONFIG_HOME", (racine / "config").string());

        relier();
        // A fatal assertion leaves only the function it stands in. Without this check, a failure
        // inside relier() would let SetUp go on to command a switchboard that may not be there.
        if (HasFatalFailure()) return;
        // The author is another station than the one under test, which the checks below know as
        // p-201. That makes both messages received ones, which can count as unread.
        const Json ana{{"type", "poste"}, {"id", "p-9"}, {"libelle", "Ana"}};
        // Neither message may be edited or deleted by this station, so the script does both to the
        // message it sends itself.
        const Json peut{{"modifier", false}, {"supprimer", false}, {"repondre", true}};
        // Both messages belong to thread f-1 and start unread, which gives the counter of 2 the
        // scripts wait for. Both carry an action of type "rappel", so either can be taken in
        // charge; m-b alone has a call whose SMS is available, and the script sends its SMS from
        // there.
        if (!feed_vide)
            standard->commander(
                {{"commande", "donnee"},
                 {"nom", "messages"},
                 {"valeur",
                  {{"",
                    Json::array({{{"id", "m-a"}, {"fil", "f-1"}, {"auteur", ana}, {"texte", "Rappelez Mme Hoarau"},
                                  {"lu", false}, {"envoyeLe", "2026-12-14T08:00:00Z"}, {"curseur", "a1"}, {"peut", peut},
                                  {"action", {{"type", "rappel"}}}},
                                 {{"id", "m-b"}, {"fil", "f-1"}, {"auteur", ana}, {"texte", "Appel manqué"},
                                  {"lu", false}, {"envoyeLe", "2026-12-14T08:05:00+04:00"}, {"curseur", "a2"},
                                  {"peut", peut}, {"action", {{"type", "rappel"}}},
                                  {"appel", {{"ref", "r-1"}, {"titre", "Mme Hoarau"}, {"sms", {{"disponible", true}}}}}}})}}}});
        // The script starts on its own once the page is up, and the test can follow it only
        // through the lines it notes.
        monter(pilote, coffre, false);
        // The lambda holds its own copy of noyau, so the task does not reach back through the
        // fixture.
        noyau->taches.lancer([n = noyau] { standard::lien_standard::tache_lien_standard(n); });
    }

    // The message the fake holds whose `cle` is `valeur`, or null.
    Json message_faux(const std::string& valeur, const char* cle = "id") {
        // Asks the fake again at each call, so the answer is the state at that moment. Call it
        // after the journal line that proves the change has been made.
        const Json tous = standard->commander({{"commande", "lire"}, {"nom", "messages"}});
        // The value is an object of lists, as SetUp seeds it, hence two loops. The key is tested
        // with contains before at, which throws on a message lacking that field. The first match
        // is returned.
        for (const auto& [o, liste] : tous.items())
            for (const auto& m : liste)
                if (m.contains(cle) && m.at(cle) == valeur) return m;
        // A message not found does not pass unnoticed: reading a flag from null with get<bool>()
        // or value() throws, and the test fails.
        return nullptr;
    }
};

// The script runs the whole scenario by itself while this test follows the journal. Most steps are
// checked on both sides: the noted line shows what the page displays, and message_faux or a "lire"
// command shows what the switchboard really holds.
TEST_F(PageMessagerie, ConversationActionsPiecesVocalEtSms) {
    // The thread's last message is the latest instant, not the greatest date text.
    ASSERT_TRUE(attendre_journal("fils Ana2Appel manqué")) << journal();
    // The script notes this line once the unread counter has gone from the list. The two flags
    // read next show that the switchboard was told, and that the page did not just hide its
    // counter.
    ASSERT_TRUE(attendre_journal("lu Rappelez Mme Hoarau | Appel manqué")) << journal();
    EXPECT_TRUE(message_faux("m-a")["lu"].get<bool>());
    EXPECT_TRUE(message_faux("m-b")["lu"].get<bool>());

    // "par moi" comes from the class "moi" on the message, the page's mark for the user's own
    // messages.
    ASSERT_TRUE(attendre_journal("envoyé par moi")) << journal();
    // The reaction's text is the emoji followed by the number of people who gave it.
    ASSERT_TRUE(attendre_journal("réaction 👍 1")) << journal();
    // The whole array is compared, so a second reaction or another station's would fail. The extra
    // parentheses keep the commas between braces from splitting the macro's arguments, and
    // Json::array keeps the outer level a list.
    EXPECT_EQ(message_faux("m-a")["reactions"][0]["par"], (Json::array({{{"type", "poste"}, {"id", "p-201"}}})));
    // The first word is the script's label, the second the text of the mark the page puts on an
    // edited message.
    ASSERT_TRUE(attendre_journal("modifié modifié")) << journal();
    // Looked up by its text because the test does not know the id of a message sent by the page.
    // The default of false turns a missing flag into a failed expectation instead of an exception.
    EXPECT_TRUE(message_faux("Bonjour, corrigé", "texte").value("modifie", false));
    ASSERT_TRUE(attendre_journal("pris Vous vous en occupez.")) << journal();
    EXPECT_EQ(message_faux("m-a")["action"]["prise"]["poste"], "p-201");

    // Saved twice: two files side by side, each with the bytes sent.
    ASSERT_TRUE(attendre_journal("pièce 600:" + [] {
        // The same fingerprint as empreinte in the script: start at 7, then h * 31 + byte, kept to
        // 32 bits. Here uint32_t wraps by itself; the script uses >>> 0, and its products stay
        // small enough to be exact before the cut. The bytes begin 0, 7, so h goes 7, 217, 6734.
        // The length goes in front, as "600:".
        std::uint32_t h = 7;
        for (int i = 0; i < 600; ++i) h = h * 31 + static_cast<std::uint32_t>((i * 7) % 256);
        return std::to_string(h);
    }())) << journal();
    // The second save must leave the first file alone and take a name of its own, with the number
    // placed before the extension.
    const auto premier = telechargements / "compte rendu.pdf", second = telechargements / "compte rendu (2).pdf";
    ASSERT_TRUE(attendre_journal("enregistrés " + premier.string() + " | " + second.string())) << journal();
    // Built with an explicit length because the content holds zero bytes, at 0, 256 and 512; a C
    // string would stop at the first.
    std::string attendus(600, '\0');
    // The same formula as octetsFichier in the script; byte 37, for instance, is 259 % 256 = 3.
    // Since 7 is odd, the first 256 positions already go through every byte value. Changing one
    // formula means changing the other, and the fingerprint above.
    for (int i = 0; i < 600; ++i) attendus[static_cast<std::size_t>(i)] = static_cast<char>((i * 7) % 256);
    EXPECT_EQ(lire_fichier(premier), attendus);
    EXPECT_EQ(lire_fichier(second), attendus);

    // The script sends a duration of 1500 ms, which the button shows as 2 s. The bytes are
    // compared in the script, between those sent and those handed to the audio element, and the
    // verdict alone reaches the journal.
    ASSERT_TRUE(attendre_journal("vocal Écouter (2 s) mêmes octets")) << journal();
    ASSERT_TRUE(attendre_journal("sms envoyé")) << journal();
    // Read from the fake because the page shows no more than a notice. Comparing the full list
    // proves that a single SMS left, with the text typed in the dialog and tied to the call
    // message m-b.
    const auto sms = standard->commander({{"commande", "lire"}, {"nom", "sms"}});
    EXPECT_EQ(sms, (Json::array({{{"message", "m-b"}, {"texte", "Nous vous rappelons demain."}}})));

    ASSERT_TRUE(attendre_journal("supprimé")) << journal();
    // The notices come in the order they were seen. The script leaves out the "Enregistré" ones,
    // whose paths were checked above.
    ASSERT_TRUE(attendre_journal("avis Vous vous en occupez. | SMS envoyé.")) << journal();
    // Deletion keeps the entry at the switchboard: its text becomes "Message supprimé" and its
    // flag is set, so it has to be looked up by the new text.
    EXPECT_TRUE(message_faux("Message supprimé", "texte").value("supprime", false));
    // A plain substring search over the whole journal, so no script may use this word in a line of
    // its own. It comes last to cover every step.
    EXPECT_EQ(journal().find("échec"), std::string::npos) << journal();
}

// Fixture for the test that uses a real pointer and keyboard through xdotool.
struct PageMessagerieUsage : PageMessagerie {
    PageMessagerieUsage() { pilote = PILOTE_USAGE; }
    void SetUp() override {
        // The base fixture makes this same check, but too late for this one, which asks for its
        // private display before calling the base.
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "pas d'affichage";
        if (!essais::xdotool_present()) GTEST_SKIP() << "xdotool absent";
        // An empty answer means success; otherwise the text says what went wrong, and it is shown
        // with the failure. The display must be settled before the base SetUp opens the window on
        // it.
        const auto affichage = faux::affichage_prive();
        ASSERT_TRUE(affichage.empty()) << affichage;
        PageMessagerie::SetUp();
    }
    // The click and picture helpers take the journal's path, not its text.
    std::filesystem::path chemin_journal() { return dossier / "erreurs-interface.log"; }
};

// Script and test take turns here: the script names a point or announces that it is ready, and the
// test then acts from outside the page with clicks, keys or an event.
TEST_F(PageMessagerieUsage, EntreeFichierPriseEtReleveTenue) {
    GtkWindow* principale = essais::trouver_fenetre(programme.contexte->fenetre.titre);
    ASSERT_NE(principale, nullptr);

    // "texte" is the name the script gives to the message field through pointer(). The click must
    // come before the typing, since the keys go to whatever has the focus.
    ASSERT_TRUE(essais::cliquer_point(principale, chemin_journal(), "texte")) << journal();
    // If the typing fails, && stops before Return, so a half-typed text is not sent.
    ASSERT_TRUE(essais::taper("Bonjour, a demain") && essais::presser("Return"));
    // Signed as the user sees themself, and the composer emptied.
    ASSERT_TRUE(attendre_journal("entrée Bonjour, a demain ; Moi ; zone «  »")) << journal();
    // A file sent without a word is named by its file, in the thread and in the list.
    ASSERT_TRUE(attendre_journal("fichier « ordonnance.pdfEnregistrer » ; liste « ordonnance.pdf »")) << journal();

    // The script measured the SMS button before naming this point and measures it again once the
    // message is taken. Left and top must be strictly equal: a shift of a fraction of a pixel is
    // noted as a move.
    ASSERT_TRUE(essais::cliquer_point(principale, chemin_journal(), "prendre")) << journal();
    ASSERT_TRUE(attendre_journal("sms immobile")) << journal();
    ASSERT_TRUE(attendre_journal("vocal Le micro n’est pas disponible.")) << journal();

    // The script starts listening for "essai_suite" before it notes this line, so the event sent
    // after the pictures cannot be missed. Until then it does nothing more to the view.
    ASSERT_TRUE(attendre_journal("prêt pour la capture")) << journal();
    // Two sizes by two themes make four pictures, with names such as "messagerie-clair-1280". The
    // helper returns a verdict, and any text other than "rien à redire" is shown as the
    // difference.
    for (const auto& [largeur, hauteur] : {std::pair{1280, 800}, std::pair{1024, 640}})
        for (const std::string theme : {"clair", "sombre"})
            EXPECT_EQ(essais::capturer_vue(*programme.fenetres, principale, chemin_journal(), largeur, hauteur,
                                           "messagerie-" + theme + "-" + std::to_string(largeur), "messagerie", theme),
                      "rien à redire");
    programme.fenetres->emettre("essai_suite", "null");
    // Waiting for the script's last line lets the checks below count the requests of a finished
    // run.
    ASSERT_TRUE(attendre_journal("fin")) << journal();

    // With the view shown and a cursor known, the feed is held open (25 s) between the changes:
    // no poll that the relay answers at once with nothing, and a handful of polls in all, one or
    // two per change the test made, not a stream.
    std::vector<std::string> releves;
    // Keeps the raw query of each poll, in the order the fake lists them. The method is tested
    // too, so that a POST to the same path is not counted.
    for (const auto& r : standard->requetes())
        if (r["methode"] == "GET" && r["chemin"] == "/postes/messages") releves.push_back(r["requete"]);
    // The first poll that names a cursor. Those before it are not required to be held open, as
    // there is nothing yet to wait after.
    const auto premier = std::find_if(releves.begin(), releves.end(),
                                      [](const std::string& q) { return q.find("apres=") != std::string::npos; });
    // Must be fatal: without any such poll the loop below would have nothing to check and would
    // pass.
    ASSERT_NE(premier, releves.end());
    for (auto it = premier; it != releves.end(); ++it) EXPECT_NE(it->find("attendre=25"), std::string::npos) << *it;
    // The bound covers all the polls, including those sent before a cursor was known.
    EXPECT_LE(releves.size(), 15u) << releves.size();
    EXPECT_EQ(journal().find("échec"), std::string::npos) << journal();
}

// The view shown over a feed that holds nothing yet: without a cursor the relay is not held open,
// and the polls are paced (one every 5 s at most) rather than sent one after the other.
const std::string PILOTE_VIDE = AIDES + R"(
document.querySelector(".navigation button[data-vue='messagerie']").click();
await attendre(() => !document.querySelector(".vue-messagerie").hidden, "vue");
await noter("vide " + document.querySelector(".vue-messagerie .vide").textContent);
const capture = new Promise((r) => { const fin = ecouter("essai_suite", () => { fin(); r(); }); });
await noter("prêt pour la capture");
await capture;
await noter("fin");
)";

// Nothing is seeded here, so the script opens the view by itself: ouvrirFil would wait for the
// counter of thread f-1, which does not exist in this case.
struct PageMessagerieVide : PageMessagerie {
    PageMessagerieVide() {
        pilote = PILOTE_VIDE;
        feed_vide = true;
    }
};

TEST_F(PageMessagerieVide, ReleveRythmeeSansCurseur) {
    GtkWindow* principale = essais::trouver_fenetre(programme.contexte->fenetre.titre);
    ASSERT_NE(principale, nullptr);
    ASSERT_TRUE(attendre_journal("vide Aucun message du standard pour l’instant.")) << journal();
    // Taken once the empty view is shown, not at the start of the test. Polls sent earlier are
    // still counted below, and the fixed part of the bound makes room for them.
    const auto debut = std::chrono::steady_clock::now();
    ASSERT_TRUE(attendre_journal("prêt pour la capture")) << journal();
    // Besides checking the empty view in each size and theme, the pictures take time during which
    // polls sent one after the other would pile up.
    for (const auto& [largeur, hauteur] : {std::pair{1280, 800}, std::pair{1024, 640}})
        for (const std::string theme : {"clair", "sombre"})
            EXPECT_EQ(essais::capturer_vue(*programme.fenetres, principale, dossier / "erreurs-interface.log", largeur,
                                           hauteur, "messagerie-vide-" + theme + "-" + std::to_string(largeur),
                                           "messagerie", theme),
                      "rien à redire");
    programme.fenetres->emettre("essai_suite", "null");
    ASSERT_TRUE(attendre_journal("fin")) << journal();
    // Cut to whole seconds, and the division by 5 below also rounds down: 14.9 s counts as 14 and
    // allows 3 + 2 = 5 polls.
    const auto ecoule = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - debut);
    std::size_t releves = 0;
    for (const auto& r : standard->requetes())
        if (r["methode"] == "GET" && r["chemin"] == "/postes/messages") ++releves;
    // The first poll (before the view showed), the one the view's showing started, then one per
    // 5 s pause begun while the test ran.
    EXPECT_LE(releves, 3u + static_cast<std::size_t>(ecoule.count()) / 5) << releves << " en " << ecoule.count() << " s";
    EXPECT_EQ(journal().find("échec"), std::string::npos) << journal();
}

// Uses the seeded thread, but with the script that records in the page instead of sending prepared
// bytes.
struct PageMessageVocal : PageMessagerie {
    PageMessageVocal() { pilote = PILOTE_VOCAL; }
};

TEST_F(PageMessageVocal, EnregistreDansLaPageEnvoyeEtRelu) {
    // The three texts of the thread's button run together: the name "Ana", the counter "2" and the
    // excerpt "Appel manqué".
    ASSERT_TRUE(attendre_journal("fils Ana2Appel manqué")) << journal();
    // The script is already listening when it notes this, and holds its click on the record button
    // until the event below.
    ASSERT_TRUE(attendre_journal("prêt")) << journal();
    // The test display has no sound card: the web view's stand-in capture devices play the
    // microphone, which the window still has to grant.
    GtkWindow* fenetre = essais::trouver_fenetre(programme.contexte->fenetre.titre);
    // Fatal, like the type check after it, because the window and then its child are cast and used
    // straight away.
    ASSERT_NE(fenetre, nullptr);
    // The web view is the window's direct child. GTK keeps ownership of it, so there is nothing to
    // release here.
    GtkWidget* vue = gtk_bin_get_child(GTK_BIN(fenetre));
    ASSERT_TRUE(WEBKIT_IS_WEB_VIEW(vue));
    // Must be set before the event: the script then asks for the microphone at once, and without a
    // capture device the page would refuse.
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(vue)), TRUE);
    programme.fenetres->emettre("essai_suite", "null");
    // The script compares the chunks given by the recorder with the bytes played back, and also
    // requires a length above zero, so two empty recordings would not count as equal.
    ASSERT_TRUE(attendre_journal("vocal mêmes octets")) << journal();
    const auto requetes = standard->requetes();
    // Stays empty if no voice message was posted, which the check below then refuses. With
    // several, the last one counts.
    std::string type;
    for (const auto& r : requetes)
        if (r["chemin"] == "/postes/messages/vocal" && r["methode"] == "POST") type = r["entetes"].value("content-type", "");
    // Exact comparison: a type followed by parameters, such as a codecs list, would not match.
    EXPECT_TRUE(type == "audio/webm" || type == "audio/ogg" || type == "audio/mp4") << type;
    EXPECT_EQ(journal().find("échec"), std::string::npos) << journal();
}

// A reaction given and a request taken in charge on one message, then on the next: no button of
// the thread or of the composer under it moves.
const std::string PILOTE_IMMOBILES = AIDES + R"(
const suite = () => new Promise((r) => { const fin = ecouter("essai_suite", () => { fin(); r(); }); });
// The test gives the window the narrower size first, where a line of buttons wraps.
const taille = suite();
await noter("prêt");
await taille;
await ouvrirFil();
await attendre(() => message("Appel manqué") && !document.querySelector(".fil-bouton .compteur"), "lu");
const places = () => [...document.querySelectorAll(".messages-fil .message")].flatMap((m) =>
  [...m.querySelectorAll("select, .actions-message > *")].map((b) => [`${m.querySelector(".texte")?.textContent} ${b.className}`, b]))
  .concat([...document.querySelectorAll("form.composeur button")].filter(visible).map((b, i) => [`composeur ${i} ${b.textContent}`, b]))
  .map(([n, b]) => {
    const r = b.getBoundingClientRect();
    return [n, r.left, r.top];
  });
const ecarts = (avant) => {
  const apres = new Map(places().map(([n, x, y]) => [n, [x, y]]));
  return avant.filter(([n, x, y]) => apres.has(n) && (apres.get(n)[0] !== x || apres.get(n)[1] !== y))
    .map(([n, x, y]) => `${n} de ${apres.get(n)[0] - x}, ${apres.get(n)[1] - y}`);
};
const reagir = async (texte) => {
  const choix = message(texte).querySelector("select.reagir");
  choix.value = "👍";
  choix.dispatchEvent(new Event("change"));
  await attendre(() => message(texte)?.querySelector(".reaction.moi"), "réaction " + texte);
  await image();
};
let avant = places();
await reagir("Rappelez Mme Hoarau");
await noter("après une réaction : " + (ecarts(avant).join(" | ") || "immobiles"));
avant = places();
bouton(message("Rappelez Mme Hoarau"), "prendre").click();
await attendre(() => message("Rappelez Mme Hoarau")?.querySelector(".prise"), "pris");
await image();
await noter("après la prise : " + (ecarts(avant).join(" | ") || "immobiles"));
avant = places();
await reagir("Appel manqué");
await noter("après une réaction en dessous : " + (ecarts(avant).join(" | ") || "immobiles"));
// Its button on a line of its own at this width, taken: the line stays.
avant = places();
bouton(message("Appel manqué"), "prendre").click();
await attendre(() => message("Appel manqué")?.querySelector(".prise"), "pris en dessous");
await image();
await noter("après la prise en dessous : " + (ecarts(avant).join(" | ") || "immobiles"));
const capture = suite();
await noter("prêt pour la capture");
await capture;
await noter("fin");
)";

// Fixture for the layout test; it keeps the seeded thread because two messages, one above the
// other, are needed to see whether a change in one moves the other.
struct PageMessagerieImmobile : PageMessagerie {
    PageMessagerieImmobile() { pilote = PILOTE_IMMOBILES; }
};

// For each action the script records the position of the buttons and menus before and after, and
// notes "immobiles" or the list of those that moved with their shift in pixels. A control present
// on one side only is left out, so one that goes away is not taken for a move.
TEST_F(PageMessagerieImmobile, ReactionEtPriseNeDeplacentAucunBouton) {
    GtkWindow* principale = essais::trouver_fenetre(programme.contexte->fenetre.titre);
    ASSERT_NE(principale, nullptr);
    ASSERT_TRUE(attendre_journal("prêt")) << journal();
    // Resized while the script waits, before it opens the thread, so that its measurements are all
    // taken at this width. A resize between two measurements would look like a move.
    ASSERT_TRUE(essais::redimensionner(principale, 1024, 640));
    programme.fenetres->emettre("essai_suite", "null");
    // On failure the journal shown here names the controls that moved, as in "… de 0, 24" for one
    // pushed down by 24 pixels.
    ASSERT_TRUE(attendre_journal("après une réaction : immobiles")) << journal();
    ASSERT_TRUE(attendre_journal("après la prise : immobiles")) << journal();
    // The second message is acted on after the first has already changed, so the positions
    // compared include those of the message above and of the composer below.
    ASSERT_TRUE(attendre_journal("après une réaction en dessous : immobiles")) << journal();
    ASSERT_TRUE(attendre_journal("après la prise en dessous : immobiles")) << journal();
    ASSERT_TRUE(attendre_journal("prêt pour la capture")) << journal();
    // Pictured after the last measurement, since these captures use other sizes than the one the
    // positions were taken at.
    for (const auto& [largeur, hauteur] : {std::pair{1280, 800}, std::pair{1024, 640}})
        for (const std::string theme : {"clair", "sombre"})
            EXPECT_EQ(essais::capturer_vue(*programme.fenetres, principale, dossier / "erreurs-interface.log", largeur,
                                           hauteur, "messagerie-reactions-" + theme + "-" + std::to_string(largeur),
                                           "messagerie", theme),
                      "rien à redire");
    programme.fenetres->emettre("essai_suite", "null");
    ASSERT_TRUE(attendre_journal("fin")) << journal();
    EXPECT_EQ(journal().find("échec"), std::string::npos) << journal();
}

}  // namespace
}  // namespace quorlin::coeur
