// Linking and backup on the real page under the test display: Alice's first computer (an
// installation in this process) already holds her account; the page's installation opens the
// space, shows its linking code and QR text, and becomes a device of the account once the first
// computer admits the code. Then, holding the master key itself, the page admits a third
// installation from its QR text, makes a recovery code and backs up; identity confirmations are
// granted by a polkit authority of the test's own.

#include "banc_page.hpp"

#include "e2e/liaison.hpp"
#include "faux/polkit_faux.hpp"
#include "natif/services_linux.hpp"

#include <cstdlib>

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
await attendre(() => vue.querySelector(".qr-liaison").value.length > 40, "texte du QR");
// The first computer admits the code when the test says so.
const admis = evenement("essai_suite");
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
await noter("QR autorisé");
vue.querySelector(".nouveau-code").click();
const secours = await attendre(() => !vue.querySelector(".code-secours").hidden && vue.querySelector(".code-secours").textContent, "code de secours");
await noter("secours " + secours + " " + (vue.querySelector("#code-sauvegarde").value === secours));
vue.querySelector(".sauvegarde-perso").requestSubmit();
)";

struct PageLiaison : BancPage {
    faux::PolkitFaux polkit;
    Installation premier, troisieme;

    PageLiaison() : BancPage(PILOTE_LIAISON) {}

    // Alice's first computer holds the account before the page opens its space; the page's
    // confirmations are granted.
    void avant_fenetre() override {
        polkit.autoriser({std::string(natif::services_linux::ACTION_POLKIT)});
        programme.application->natif = std::make_shared<natif::services_natifs::EtatNatif>();
        programme.application->natif->services = std::make_shared<natif::services_linux::ServicesNatifsLinux>(
            essai->coffre, natif::services_linux::ConfigurationNatif{.module_pkcs11 = std::nullopt,
                                                                     .etiquette_jeton = std::nullopt,
                                                                     .adresse_bus_polkit = polkit.adresse(),
                                                                     .telechargements = std::nullopt});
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
    void capturer(GtkWindow* fenetre, const std::string& nom) {
        for (const std::string theme : {"clair", "sombre"})
            EXPECT_EQ(quorlin::essais::capturer_vue(*programme.fenetres, fenetre, essai->chemin("erreurs-interface.log"),
                                                    1280, 800, nom + "-" + theme, "perso", theme),
                      "rien à redire");
    }
};

TEST_F(PageLiaison, RelieParSonCodePuisRelieEtSauvegarde) {
    GtkWindow* principale = quorlin::essais::trouver_fenetre(programme.contexte->fenetre.titre);
    ASSERT_NE(principale, nullptr);
    const auto code = attendre_ligne("code ");
    ASSERT_TRUE(code) << journal();
    capturer(principale, "perso-liaison");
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
