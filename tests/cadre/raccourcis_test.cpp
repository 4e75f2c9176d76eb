// The system side of the settings: the global shortcuts registered and re-registered, what each
// press does to the calls, launch at log-on and the mini window.

#include "cadre/raccourcis.hpp"

#include "cadre/application.hpp"
#include "cadre/entrees_bureau.hpp"
#include "coeur/appel.hpp"
#include "commandes/table.hpp"
#include "faux/application_faux.hpp"
#include "faux/coeur_essai.hpp"
#include "faux/dossier_temporaire.hpp"
#include "faux/environnement.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quorlin::cadre::raccourcis {
namespace {

using coeur::appel::Appel;
using coeur::appel::PhaseAppel;
using coffre::reglages::Reglages;

// The test's own configuration folder: launch at log-on writes there, never in the user's.
struct DossierConfiguration {
    faux::DossierTemporaire dossier;
    faux::VariableEnvironnement variable{"XDG_CONFIG_HOME", dossier.chemin().string()};
    std::filesystem::path entree() const {
        return dossier.chemin() / "autostart" / std::string(entrees_bureau::NOM_ENTREE);
    }
};

struct RaccourcisEssai : ::testing::Test, faux::ApplicationFaux {
    DossierConfiguration configuration;
    faux::CoeurEssai noyau;
    RaccourcisEssai() {
        commandes::table::brancher_commandes();
        EXPECT_TRUE(bureau.creer_fenetre(configuration::fenetre_principale()).ok());
        application.coeur = noyau.coeur;
        bureau.sur_raccourci([this](std::uint32_t id, bool presse) { sur_raccourci(application, id, presse); });
    }
    ~RaccourcisEssai() override { application.coeur.reset(); }

    void poser_appels(std::vector<std::pair<PhaseAppel, bool /*moteur*/>> phases) {
        std::lock_guard verrou(noyau.coeur->verrou);
        int n = 0;
        for (auto [phase, moteur] : phases) {
            Appel a;
            a.id = "appel-" + std::to_string(++n);
            a.debut = "2026-01-01T10:00:00.000Z";
            a.numero = "0692123456";
            a.phase = phase;
            if (moteur) a.idMoteur = std::to_string(n);
            noyau.coeur->etat.appels.push_back(std::move(a));
        }
    }
    Appel appel(std::string_view id) {
        std::lock_guard verrou(noyau.coeur->verrou);
        for (const auto& a : noyau.coeur->etat.appels)
            if (a.id == id) return a;
        return {};
    }
    std::vector<std::string> evenements() const {
        std::vector<std::string> r;
        for (const auto& e : bureau.evenements()) r.push_back(e.nom + " " + e.charge);
        return r;
    }
};

TEST_F(RaccourcisEssai, EnregistrementEtReenregistrement) {
    Reglages r;
    enregistrer_raccourcis(application, nullptr, r);
    EXPECT_EQ(bureau.raccourcis(), (std::vector<std::string>{"<Control><Alt>D", "<Control><Alt>H", "<Control><Alt>K",
                                                             "<Control><Alt>M", "<Control><Alt>T"}));
    EXPECT_EQ(bureau.desenregistrements(), 1);

    // Other settings only: nothing registered again.
    Reglages theme = r;
    theme.theme = coffre::reglages::Theme::Sombre;
    enregistrer_raccourcis(application, &r, theme);
    EXPECT_EQ(bureau.desenregistrements(), 1);

    // An empty, an unreadable and a taken accelerator leave only their own action out.
    Reglages change = theme;
    change.raccourcis.decrocher = "   ";
    change.raccourcis.raccrocher = "Ctrl+Hyper+H";
    change.raccourcis.muet = "Ctrl+Alt+P";
    bureau.prendre_raccourci("Ctrl+Alt+P");
    enregistrer_raccourcis(application, &theme, change);
    EXPECT_EQ(bureau.desenregistrements(), 2);
    EXPECT_EQ(bureau.raccourcis(), (std::vector<std::string>{"<Control><Alt>K", "<Control><Alt>T"}));
    {
        std::lock_guard g(application.raccourcis_actifs.verrou);
        EXPECT_EQ(application.raccourcis_actifs.actions.size(), 2u);
    }

    // Two actions on one accelerator: the later one acts.
    Reglages double_ = change;
    double_.raccourcis.composer = "Ctrl+Alt+T";
    enregistrer_raccourcis(application, &change, double_);
    poser_appels({{PhaseAppel::Attente, true}});
    bureau.presser("Ctrl+Alt+T");
    EXPECT_EQ(evenements(), std::vector<std::string>{"transferer null"});
}

// GTK draws a select's list itself: its dark preference is the user's theme, or the desktop's
// under "Système", from the start and after each change the page makes.
TEST_F(RaccourcisEssai, LaPreferenceSombreDeGtkSuitLeTheme) {
    const auto themes = [&] {
        std::vector<std::string> r;
        for (const auto& o : bureau.operations())
            if (o.starts_with("theme ")) r.push_back(o);
        return r;
    };
    using coffre::reglages::Theme;
    const std::pair<Theme, std::string> depart[] = {
        {Theme::Systeme, "theme bureau"}, {Theme::Clair, "theme clair"}, {Theme::Sombre, "theme sombre"}};
    for (const auto& [theme, attendu] : depart) {
        Reglages r;
        r.theme = theme;
        enregistrer_raccourcis(application, nullptr, r);
        const auto vus = themes();
        ASSERT_FALSE(vus.empty());
        EXPECT_EQ(vus.back(), attendu);
    }

    const auto avant = themes().size();
    const std::pair<std::string, std::vector<std::string>> changements[] = {
        {R"({"theme":"sombre"})", {"theme sombre"}},
        {R"({"theme":"clair"})", {"theme sombre", "theme clair"}},
        {R"({"theme":"systeme"})", {"theme sombre", "theme clair", "theme bureau"}},
        // Another setting, or the same theme again, leaves GTK alone.
        {R"({"theme":"systeme","miniToujoursDessus":false})", {"theme sombre", "theme clair", "theme bureau"}},
    };
    for (const auto& [page, attendu] : changements) {
        SCOPED_TRACE(page);
        EXPECT_EQ(commande("modifier_reglages", R"({"reglages":)" + page + "}"), resolu("null"));
        const auto vus = themes();
        EXPECT_EQ(std::vector<std::string>(vus.begin() + static_cast<std::ptrdiff_t>(avant), vus.end()), attendu);
    }
}

TEST(Raccourcis, FormeGtkDesAccelerateurs) {
    struct Cas {
        std::string_view saisi;
        std::optional<std::string> gtk;
    };
    const Cas cas[] = {
        {"Ctrl+Alt+D", "<Control><Alt>D"},      {"control+SHIFT+f5", "<Control><Shift>F5"},
        {"Super+Space", "<Super>space"},         {"CommandOrControl+Alt+PageUp", "<Control><Alt>Page_Up"},
        {"Ctrl+Alt+", std::nullopt},             {"Ctrl+Hyper+H", std::nullopt},
        {"Ctrl+Alt+<Shift>x", std::nullopt},     {"", std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.saisi);
        EXPECT_EQ(plateforme::bureau::accelerateur_gtk(c.saisi), c.gtk);
    }
}

// Each action picks its call from the state, in the state's order.
TEST_F(RaccourcisEssai, ActionsSurLesAppels) {
    Reglages r;
    enregistrer_raccourcis(application, nullptr, r);

    // Only the press acts; transferer with only a ringing call does nothing at all.
    poser_appels({{PhaseAppel::Sonne, false}, {PhaseAppel::EnCours, true}, {PhaseAppel::Sonne, true}});
    const auto ops = bureau.operations();
    bureau.presser("Ctrl+Alt+K", false);
    EXPECT_TRUE(evenements().empty());

    // muet on the established call, pressed twice: muted, then not.
    bureau.presser("Ctrl+Alt+M");
    EXPECT_TRUE(appel("appel-2").muet);
    bureau.presser("Ctrl+Alt+M");
    EXPECT_FALSE(appel("appel-2").muet);
    EXPECT_EQ(bureau.operations(), ops);

    // decrocher on the first ringing call, which the engine does not know: the refusal reaches
    // the page, with the window brought forward.
    bureau.presser("Ctrl+Alt+D");
    ASSERT_EQ(evenements().size(), 1u);
    EXPECT_TRUE(evenements()[0].starts_with("message ")) << evenements()[0];
    EXPECT_EQ(bureau.operations().back(), "focaliser main");

    // raccrocher ends the first call that is not held: the established one comes before nothing
    // here but the first ringing call.
    bureau.presser("Ctrl+Alt+H");
    EXPECT_TRUE(appel("appel-1").fin || appel("appel-1").raccrocherDesId || appel("appel-1").refuse);

    // composer always: the window forward, then the event.
    bureau.presser("Ctrl+Alt+K");
    EXPECT_EQ(evenements().back(), "composer null");
    EXPECT_EQ(bureau.operations().back(), "focaliser main");
}

TEST_F(RaccourcisEssai, DemarrageDeSessionEtMini) {
    Reglages r;
    enregistrer_raccourcis(application, nullptr, r);
    ASSERT_TRUE(std::filesystem::exists(configuration.entree()));
    std::ifstream lu(configuration.entree());
    const std::string texte((std::istreambuf_iterator<char>(lu)), {});
    EXPECT_NE(texte.find(" --minimise\n"), std::string::npos) << texte;

    Reglages sans = r;
    sans.demarrerAvecWindows = false;
    enregistrer_raccourcis(application, &r, sans);
    EXPECT_FALSE(std::filesystem::exists(configuration.entree()));

    // Removed by hand while wanted: back at the next start.
    enregistrer_raccourcis(application, nullptr, r);
    std::filesystem::remove(configuration.entree());
    enregistrer_raccourcis(application, nullptr, r);
    EXPECT_TRUE(std::filesystem::exists(configuration.entree()));

    // The mini window follows the setting at once when it is open; closed, nothing happens.
    Reglages dessous = r;
    dessous.miniToujoursDessus = false;
    const auto operations = bureau.operations().size();
    enregistrer_raccourcis(application, &r, dessous);
    EXPECT_EQ(bureau.operations().size(), operations);
    ASSERT_TRUE(bureau.creer_fenetre(configuration::fenetre_mini(true)).ok());
    enregistrer_raccourcis(application, &r, dessous);
    EXPECT_EQ(bureau.operations().back(), "plus_dessus mini");
}

}  // namespace
}  // namespace quorlin::cadre::raccourcis
