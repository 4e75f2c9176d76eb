// The commands that hand the account's master key on (admitting a device, a new recovery code,
// a backup, a restore) through the program's dispatcher: each waits for the user's identity
// confirmation from polkit (python3-dbusmock's polkitd on a private bus), and is refused, with
// nothing sent to the relay, when the user refuses or when no authority can be asked.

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

    // The four commands on an application over this state; their answers.
    std::vector<faux::ApplicationFaux::Reponse> commandes(faux::ApplicationFaux& app) {
        app.application.e2e = std::shared_ptr<etat::EtatE2e>(alice.etat.get(), [](etat::EtatE2e*) {});
        std::vector<faux::ApplicationFaux::Reponse> reponses = {
            app.commande("e2e_autoriser_appareil", Json{{"qr", qr}}.dump()),
            app.commande("e2e_nouveau_code"),
            app.commande("e2e_sauvegarder", Json{{"code", CODE_RECUPERATION}}.dump()),
        };
        app.application.e2e = std::shared_ptr<etat::EtatE2e>(neuve.etat.get(), [](etat::EtatE2e*) {});
        reponses.push_back(app.commande("e2e_restaurer", Json{{"code", CODE_RECUPERATION}}.dump()));
        return reponses;
    }
};

TEST_F(ConfirmationIdentite, RefuseeOuImpossibleRienNePart) {
    const std::size_t avant = relais.requetes().size();
    const std::string sauvegarde_avant = *relais.sauvegarde("alice");
    struct Cas {
        const char* nom;
        int mode;  // -1 no native services, 0 no polkit authority, 1 an authority that refuses
        std::string texte;
    };
    for (const Cas& c : {Cas{"sans services", -1, std::string(natif::services_natifs::SERVICES_INDISPONIBLES)},
                         Cas{"sans autorité", 0, std::string(natif::securite::CONFIRMATION_IMPOSSIBLE)},
                         Cas{"refusée", 1, "La confirmation biométrique a échoué."}}) {
        SCOPED_TRACE(c.nom);
        std::optional<faux::PolkitFaux> polkit;
        faux::ApplicationFaux app;
        if (c.mode >= 0) {
            polkit.emplace(c.mode != 0);
            app.application.natif = std::make_shared<natif::services_natifs::EtatNatif>();
            app.application.natif->services = std::make_shared<sl::ServicesNatifsLinux>(
                alice.coffre, sl::ConfigurationNatif{.module_pkcs11 = std::nullopt, .etiquette_jeton = std::nullopt,
                                                     .adresse_bus_polkit = polkit->adresse(), .telechargements = std::nullopt});
        }
        for (const auto& r : commandes(app)) EXPECT_EQ(r, faux::ApplicationFaux::rejet(c.texte));
    }
    EXPECT_EQ(relais.requetes().size(), avant);
    EXPECT_EQ(*relais.sauvegarde("alice"), sauvegarde_avant);
    EXPECT_FALSE(neuve.etat->espace);
    EXPECT_TRUE(liaison::e2e_demandes_ajout(*alice.etat)->size() == 1u);
}

TEST_F(ConfirmationIdentite, AccordeeLesCommandesAgissent) {
    faux::PolkitFaux polkit;
    polkit.autoriser({std::string(sl::ACTION_POLKIT)});
    faux::ApplicationFaux app;
    app.application.natif = std::make_shared<natif::services_natifs::EtatNatif>();
    app.application.natif->services = std::make_shared<sl::ServicesNatifsLinux>(
        alice.coffre, sl::ConfigurationNatif{.module_pkcs11 = std::nullopt, .etiquette_jeton = std::nullopt,
                                             .adresse_bus_polkit = polkit.adresse(), .telechargements = std::nullopt});
    const auto r = commandes(app);
    EXPECT_EQ(r[0], faux::ApplicationFaux::resolu("null"));
    EXPECT_TRUE(r[1].first);
    EXPECT_EQ(Json::parse(r[1].second).get<std::string>().size(), 29u);
    EXPECT_EQ(r[2], faux::ApplicationFaux::resolu("null"));
    // The installation still waiting for its link takes the backup instead.
    ASSERT_TRUE(r[3].first) << r[3].second;
    EXPECT_EQ(Json::parse(r[3].second).at("etat"), "pret");
}

}  // namespace
}  // namespace quorlin::e2e::essais
