// Linking and backup on the real page under the test display: Alice's first computer (an
// installation in this process) already holds her account; the page's installation opens the
// space, shows its linking code and QR code (its picture read from the screenshots, in both
// themes, by zbarimg), and becomes a device of the account once the first computer admits the
// code. Then, holding the master key itself, the page admits a third installation from its pasted
// QR text and a fourth from a picture of its QR code, refuses a picture without one, reads the
// test's simulated camera until stopped or the view is left, makes a recovery code and backs up;
// identity confirmations are granted by a polkit authority of the test's own.

#include "banc_page.hpp"

#include "commun/base64.hpp"
#include "e2e/liaison.hpp"
#include "faux/images_essai.hpp"
#include "natif/qr.hpp"

#include <cstdlib>
#include <span>
#include <utility>

namespace quorlin::e2e::essais {
namespace {

using namespace std::chrono_literals;

const std::string PILOTE_LIAISON = quorlin::essais::PRELUDE_PILOTE + R"(
const evenement = (nom) => new Promise((r) => { const fin = ecouter(nom, (v) => { fin(); r(v); }); });
const vue = document.querySelector(".vue-perso");
document.querySelector(".navigation button[data-vue='perso']").click();
document.querySelector(".ouvrir-perso").click();
const code = await attendre(() => /^([0-9A-Z]{4}-){5}[0-9A-Z]{4}$/.test(vue.querySelector(".code-liaison")?.textContent ?? "") &&
  vue.querySelector(".code-liaison").textContent, "code de liaison");
const texteQr = await attendre(() => vue.querySelector(".qr-liaison").value.length > 40 && vue.querySelector(".qr-liaison").value, "texte du QR");
await attendre(() => { const i = vue.querySelector(".qr-liaison-image");
  return !i.hidden && i.dataset.texte === texteQr && i.complete && i.naturalWidth > 0; }, "dessin du QR");
// The first computer admits the code when the test says so.
const admis = evenement("essai_suite");
await noter("qr " + texteQr);
await noter("code " + code);
await admis;
await attendre(() => vue.querySelector(".statut-perso").textContent.startsWith("Espace Personnel ouvert"), "liaison");
await attendre(() => vue.querySelector(".attente-perso").hidden && !vue.querySelector(".appareils-perso").hidden, "panneau");
// The QR text of another installation, pasted.
const qrRecu = evenement("essai_qr");
await noter("relié");
const qr = await qrRecu;
vue.querySelector("#qr-perso").value = qr;
vue.querySelector(".ajout-qr").requestSubmit();
await attendre(() => vue.querySelector("#qr-perso").value === "", "autorisation par QR");
// Pictures picked by the user: one without a code, then one of a fourth installation's QR code.
const choisirImage = (base64, nom) => {
  const transfert = new DataTransfer();
  transfert.items.add(new File([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], nom, { type: "image/png" }));
  const choix = vue.querySelector(".qr-image-perso-fichier");
  choix.files = transfert.files;
  choix.dispatchEvent(new Event("change"));
};
const avis = (texte) => [...document.querySelectorAll(".avis > *")].some((a) => a.textContent.includes(texte));
const sansCode = evenement("essai_image_sans_code");
await noter("QR autorisé");
choisirImage(await sansCode, "photo.png");
await attendre(() => avis("Aucun code QR lisible dans cette image."), "refus de l’image sans code");
const imageQr = evenement("essai_image_qr");
await noter("image sans code refusée");
// The test sees the fourth installation linked before the page goes on.
const autorisee = evenement("essai_image_autorisee");
choisirImage(await imageQr, "qr.png");
await autorisee;
// The test's simulated camera: offered, its preview runs, its pictures reach the reader (they hold
// no code, and the search goes on), and stopping lets it go, as does leaving the view. The page
// may have the camera or the microphone, never both at once.
// Asked first: once each was granted alone, the web view grants both again without asking.
const essayer = (contraintes) => navigator.mediaDevices.getUserMedia(contraintes)
  .then((f) => { f.getTracks().forEach((p) => p.stop()); return "accordé"; }, (e) => e.name);
const camera_et_micro = await essayer({ audio: true, video: true });
const boutonCamera = await attendre(() => { const b = vue.querySelector(".qr-camera-perso"); return b && !b.hidden && b; }, "bouton caméra");
const apercu = vue.querySelector(".qr-camera-perso-apercu");
const etatCamera = vue.querySelector(".qr-camera-perso-etat");
boutonCamera.click();
await attendre(() => apercu.srcObject && apercu.readyState >= 2 && apercu.videoWidth > 0 && !apercu.paused, "aperçu de la caméra");
await attendre(() => etatCamera.textContent.startsWith("Aucun code QR lisible dans cette image.") &&
  apercu.srcObject?.active, "images de la caméra lues");
const vueCamera = evenement("essai_camera_vue");
await noter("caméra ouverte");
await vueCamera;
const pistes = apercu.srcObject.getTracks();
vue.querySelector(".qr-camera-perso-arret").click();
await attendre(() => pistes.every((p) => p.readyState === "ended") && apercu.srcObject === null &&
  vue.querySelector(".qr-camera-perso-panneau").hidden && !boutonCamera.hidden, "caméra arrêtée");
boutonCamera.click();
await attendre(() => apercu.srcObject?.active, "caméra rouverte");
const pistesVue = apercu.srcObject.getTracks();
document.querySelector(".navigation button[data-vue='telephone']").click();
await attendre(() => pistesVue.every((p) => p.readyState === "ended") && apercu.srcObject === null, "caméra arrêtée avec la vue");
document.querySelector(".navigation button[data-vue='perso']").click();
await noter(`médias ${camera_et_micro} micro ${await essayer({ audio: true })}`);
vue.querySelector(".nouveau-code").click();
const secours = await attendre(() => !vue.querySelector(".code-secours").hidden && vue.querySelector(".code-secours").textContent, "code de secours");
await noter("secours " + secours + " " + (vue.querySelector("#code-sauvegarde").value === secours));
vue.querySelector(".sauvegarde-perso").requestSubmit();
)";

struct PageLiaison : BancPage {
    faux::PolkitFaux polkit;
    Installation premier, troisieme, quatrieme;

    PageLiaison() : BancPage(PILOTE_LIAISON) { programme.capture_simulee = true; }

    // Alice's first computer holds the account before the page opens its space; the page's
    // confirmations are granted.
    void avant_fenetre() override {
        confirmer_par(polkit);
        ouvrir_pret(premier, "alice");
    }

    // The rest of the journal line that starts with `debut`, once it is there.
    std::optional<std::string> attendre_ligne(const std::string& debut) {
        std::optional<std::string> trouvee;
        quorlin::essais::iterer_jusqua([&] {
            const std::string j = journal();
            const auto p = j.find("[interface] " + debut);
            if (p == std::string::npos) return false;
            const auto d = p + 12 + debut.size();
            trouvee = j.substr(d, j.find('\n', d) - d);
            return true;
        });
        return trouvee;
    }
    // Screenshots in both themes; with `qr`, at both sizes, each read by zbarimg back to `qr`: the
    // code on the screen must be one a phone can scan.
    void capturer(GtkWindow* fenetre, const std::string& nom, const std::optional<std::string>& qr = std::nullopt) {
        const std::pair<int, int> tailles[] = {{1280, 800}, {1024, 640}};
        for (const auto& [largeur, hauteur] : std::span<const std::pair<int, int>>(tailles).first(qr ? 2 : 1))
            for (const std::string theme : {"clair", "sombre"}) {
                const std::string capture = nom + "-" + std::to_string(largeur) + "-" + theme;
                SCOPED_TRACE(capture);
                EXPECT_EQ(quorlin::essais::capturer_vue(*programme.fenetres, fenetre, essai->chemin("erreurs-interface.log"),
                                                        largeur, hauteur, capture, "perso", theme,
                                                        qr ? ".image-qr:not([hidden])" : ""),
                          "rien à redire");
                if (!qr) continue;
                EXPECT_EQ(lire_qr_capture(capture), std::make_pair(0, *qr + "\n"));
            }
    }
};

TEST_F(PageLiaison, RelieParSonCodePuisRelieEtSauvegarde) {
    GtkWindow* principale = quorlin::essais::trouver_fenetre(programme.contexte->fenetre.titre);
    ASSERT_NE(principale, nullptr);
    const auto code = attendre_ligne("code ");
    ASSERT_TRUE(code) << journal();
    const auto qr_page = attendre_ligne("qr ");
    ASSERT_TRUE(qr_page) << journal();
    capturer(principale, "perso-liaison", *qr_page);
    // Typed on the first computer, as read on the page's screen.
    auto admis = liaison::e2e_autoriser_appareil(*premier.etat, std::nullopt, std::string("d1"), *code);
    ASSERT_TRUE(admis.ok()) << admis.erreur();
    programme.fenetres->emettre("essai_suite", "null");
    ASSERT_TRUE(attendre_ligne("relié")) << journal();

    connecter(troisieme, "alice");
    ASSERT_EQ(ouvrir(troisieme, "alice")->at("etat"), "a_relier");
    const std::string qr = liaison::e2e_attente_ajout(*troisieme.etat)->at("qr");
    programme.fenetres->emettre("essai_qr", nlohmann::json(qr).dump());
    ASSERT_TRUE(attendre_ligne("QR autorisé")) << journal();
    EXPECT_EQ(liaison::e2e_attente_ajout(*troisieme.etat)->at("confirme"), true);

    const auto sans_code = quorlin::essais::images::png(quorlin::essais::images::dessiner(320, 240, 2));
    programme.fenetres->emettre("essai_image_sans_code",
                                nlohmann::json(commun::base64::encoder_base64(std::span<const std::uint8_t>(sans_code))).dump());
    ASSERT_TRUE(attendre_ligne("image sans code refusée")) << journal();
    connecter(quatrieme, "alice");
    ASSERT_EQ(ouvrir(quatrieme, "alice")->at("etat"), "a_relier");
    const auto dessin = natif::qr::dessiner_qr(liaison::e2e_attente_ajout(*quatrieme.etat)->at("qr").get<std::string>());
    ASSERT_TRUE(dessin.ok());
    programme.fenetres->emettre("essai_image_qr", nlohmann::json(commun::base64::encoder_base64(*dessin)).dump());
    ASSERT_TRUE(quorlin::essais::iterer_jusqua([&] {
        const auto attente = liaison::e2e_attente_ajout(*quatrieme.etat);
        return attente.ok() && attente->at("confirme") == true;
    })) << journal();
    programme.fenetres->emettre("essai_image_autorisee", "null");
    ASSERT_TRUE(attendre_ligne("caméra ouverte")) << journal();
    capturer(principale, "perso-camera");
    programme.fenetres->emettre("essai_camera_vue", "null");
    EXPECT_EQ(attendre_ligne("médias "), "NotAllowedError micro accordé") << journal();

    const auto secours = attendre_ligne("secours ");
    ASSERT_TRUE(secours) << journal();
    // Shown, and put in the backup's field.
    EXPECT_EQ(secours->size(), 29u + 5);
    EXPECT_TRUE(secours->ends_with(" true")) << *secours;
    ASSERT_TRUE(quorlin::essais::iterer_jusqua([&] { return relais.sauvegarde("alice").has_value(); })) << journal();
    capturer(principale, "perso-appareils");
    EXPECT_EQ(journal().find("échec"), std::string::npos) << journal();
    EXPECT_EQ(relais.refus(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorlin::e2e::essais
