// The commands that hand the account's master key on (admitting a device, a new recovery code,
// a backup) through the program's dispatcher: each waits for the user's identity confirmation
// from polkit (python3-dbusmock's polkitd on a private bus) and is refused, with nothing sent to
// the relay, when the user refuses; on a machine where nobody can be asked they go on after a
// notice. A restore, whose proof is the recovery code, asks nothing.

#include "banc.hpp"

#include "cadre/application.hpp"
#include "e2e/liaison.hpp"
#include "e2e/sauvegarde.hpp"
#include "faux/application_faux.hpp"
#include "faux/polkit_faux.hpp"
#include "natif/securite.hpp"
#include "natif/services_linux.hpp"

namespace quorlin::e2e::essais {
namespace {

using Json = nlohmann::json;
namespace sl = natif::services_linux;

class ConfirmationIdentite : public BancRelais {
protected:
    Installation alice, neuve;
    std::string qr;

    void SetUp() override {
        BancRelais::SetUp();
        ouvrir_pret(alice, "alice");
        connecter(neuve, "alice");
        ASSERT_EQ(ouvrir(neuve, "alice")->at("etat"), "a_relier");
        qr = liaison::e2e_attente_ajout(*neuve.etat)->at("qr");
        ASSERT_TRUE(sauvegarde::e2e_sauvegarder(*alice.etat, CODE_RECUPERATION).ok());
    }

    // Native services over a polkit authority (none: no services at all).
    static void services(faux::ApplicationFaux& app, const faux::PolkitFaux* polkit,
                         std::shared_ptr<coffre::coffre::Coffre> coffre_) {
        if (!polkit) return;
        app.application.natif = std::make_shared<natif::services_natifs::EtatNatif>();
        app.application.natif->services = std::make_shared<sl::ServicesNatifsLinux>(
            std::move(coffre_), sl::ConfigurationNatif{.module_pkcs11 = std::nullopt, .etiquette_jeton = std::nullopt,
                                   .adresse_bus_polkit = polkit->adresse(), .telechargements = std::nullopt});
    }

    // The three guarded commands on an application over alice's state; their answers.
    std::vector<faux::ApplicationFaux::Reponse> commandes(faux::ApplicationFaux& app) {
        app.application.e2e = std::shared_ptr<etat::EtatE2e>(alice.etat.get(), [](etat::EtatE2e*) {});
        return {
            app.commande("e2e_autoriser_appareil", Json{{"qr", qr}}.dump()),
            app.commande("e2e_nouveau_code"),
            app.commande("e2e_sauvegarder", Json{{"code", CODE_RECUPERATION}}.dump()),
        };
    }

    // The notices the page got.
    static std::size_t avis(const faux::ApplicationFaux& app) {
        const auto texte = Json(std::string(natif::securite::AVIS_SANS_VERROUILLAGE)).dump();
        std::size_t n = 0;
        for (const auto& e : app.bureau.evenements()) n += e.nom == "message" && e.charge == texte;
        return n;
    }
};

TEST_F(ConfirmationIdentite, RefuseeRienNePart) {
    const std::size_t avant = relais.requetes().size();
    const std::string sauvegarde_avant = *relais.sauvegarde("alice");
    struct Cas {
        const char* nom;
        bool services;
        std::string texte;
    };
    for (const Cas& c : {Cas{"sans services", false, std::string(natif::services_natifs::SERVICES_INDISPONIBLES)},
                         Cas{"refusée", true, "La confirmation biométrique a échoué."}}) {
        SCOPED_TRACE(c.nom);
        std::optional<faux::PolkitFaux> polkit;
        if (c.services) polkit.emplace(true);
        faux::ApplicationFaux app;
        services(app, polkit ? &*polkit : nullptr, alice.coffre);
        for (const auto& r : commandes(app)) EXPECT_EQ(r, faux::ApplicationFaux::rejet(c.texte));
        EXPECT_EQ(avis(app), 0u);
    }
    EXPECT_EQ(relais.requetes().size(), avant);
    EXPECT_EQ(*relais.sauvegarde("alice"), sauvegarde_avant);
    EXPECT_TRUE(liaison::e2e_demandes_ajout(*alice.etat)->size() == 1u);
}

// A machine without any lock (no authority answers): each command tells so, then acts.
TEST_F(ConfirmationIdentite, SansVerrouillageUnAvisPuisLAction) {
    faux::PolkitFaux polkit(false);
    faux::ApplicationFaux app;
    services(app, &polkit, alice.coffre);
    const auto r = commandes(app);
    EXPECT_EQ(r[0], faux::ApplicationFaux::resolu("null"));
    EXPECT_TRUE(r[1].first) << r[1].second;
    EXPECT_EQ(r[2], faux::ApplicationFaux::resolu("null"));
    EXPECT_EQ(avis(app), 3u);
}

TEST_F(ConfirmationIdentite, AccordeeLesCommandesAgissent) {
    faux::PolkitFaux polkit;
    polkit.autoriser({std::string(sl::ACTION_POLKIT)});
    faux::ApplicationFaux app;
    services(app, &polkit, alice.coffre);
    const auto r = commandes(app);
    EXPECT_EQ(r[0], faux::ApplicationFaux::resolu("null"));
    EXPECT_TRUE(r[1].first);
    EXPECT_EQ(Json::parse(r[1].second).get<std::string>().size(), 29u);
    EXPECT_EQ(r[2], faux::ApplicationFaux::resolu("null"));
    EXPECT_EQ(avis(app), 0u);
}

// Restoring asks no confirmation: an authority that would refuse everything is not asked, and
// the installation still waiting for its link takes the backup.
TEST_F(ConfirmationIdentite, RestaurerSansConfirmation) {
    faux::PolkitFaux polkit(true);
    faux::ApplicationFaux app;
    services(app, &polkit, neuve.coffre);
    app.application.e2e = std::shared_ptr<etat::EtatE2e>(neuve.etat.get(), [](etat::EtatE2e*) {});
    const auto r = app.commande("e2e_restaurer", Json{{"code", CODE_RECUPERATION}}.dump());
    ASSERT_TRUE(r.first) << r.second;
    EXPECT_EQ(Json::parse(r.second).at("etat"), "pret");
}

}  // namespace
}  // namespace quorlin::e2e::essais
