// The phone services and permission questions as this desktop answers them, and the contact
// numbers' one international form with their digests.

#include "commandes/autorisations_systeme.hpp"
#include "commandes/telephone.hpp"

#include "commun/json.hpp"
#include "faux/application_faux.hpp"
#include "faux/coffre_memoire.hpp"
#include "natif/services_linux.hpp"

#include <gtest/gtest.h>

using namespace quorlin;
using namespace quorlin::commandes::telephone;

namespace {

// The application with the desktop's native services, as set-up registers them.
struct TelephoneEssai : ::testing::Test, faux::ApplicationFaux {
    TelephoneEssai() {
        application.natif = std::make_shared<natif::services_natifs::EtatNatif>(natif::services_natifs::EtatNatif{
            std::make_shared<natif::services_linux::ServicesNatifsLinux>(std::make_shared<faux::CoffreMemoire>(),
                                                                         natif::services_linux::ConfigurationNatif{})});
    }
};

TEST(Telephone, NormalisationDesNumeros) {
    struct Cas {
        std::string_view brut;
        std::optional<std::string> attendu;
    };
    const Cas cas[] = {
        {"06 12 34 56 78", "+33612345678"},
        {"+33 (0)6 12 34 56 78", "+33612345678"},
        {"0692 12 34 56", "+262692123456"},
        {"0596-12-34-56", "+596596123456"},
        {"0508.12.34.56", "+508508123456"},
        {"0033 6 12 34 56 78", "+33612345678"},
        {"06/12\u00A034\u202F56(78)", "+33612345678"},
        {"+0612345678", std::nullopt},
        {"+1234567", std::nullopt},
        {"+1234567890123456", std::nullopt},
        {"612345678", std::nullopt},
        {"00", std::nullopt},
        {"001234567", std::nullopt},
        {"06 12 34 56 7A", std::nullopt},
        {"06 12 34+56 78", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(std::string(c.brut));
        EXPECT_EQ(normaliser_numero_contact(c.brut), c.attendu);
    }
}

TEST(Telephone, ContactsNormalisesEtEmpreintes) {
    const natif::services_natifs::ReponseContacts reponse{
        "accordee", *commun::json::analyser(R"([{"nom": "  ", "numeros": ["06 12 34 56 78", "+33 (0)6 12 34 56 78", "abc", 7]},
                                                {"nom": "Sans numéro", "numeros": ["12"]},
                                                {"nom": " Bob ", "numeros": ["0692123456"]},
                                                {"nom": "Illisible", "numeros": "0692123456"}, "0692123456"])")};
    // The digests, computed apart: sha256("tel:+33612345678") and sha256("tel:+262692123456").
    EXPECT_EQ(commun::json::ecrire(resultat_contacts(reponse)),
              R"({"autorisation":"accordee","contacts":[)"
              R"({"nom":"+33612345678","numeros":["+33612345678"],"empreintes":[")" +
                  std::string("cfd9dfecfea4f4985bcb4236eade611cf71831f535b299cfca9d7d3fad7ca181") +
                  R"("]},{"nom":"Bob","numeros":["+262692123456"],"empreintes":[")" +
                  std::string("3fa345f53d66e5cf07a14c489ac4763f90626b1d69ccd888db22a6c0eb6b5ec8") + R"("]}]})");
}

// This desktop has no phone book, no position and no permission to ask: each command answers
// as the page's common code expects, its arguments decoded first.
TEST_F(TelephoneEssai, ReponsesDeCettePlateforme) {
    const std::string indisponible = R"({"autorisation":"indisponible","contacts":[]})";
    struct Cas {
        std::string nom, args;
        Reponse attendu;
    };
    const Cas cas[] = {
        {"contacts_etat", "{}", resolu(indisponible)},
        {"contacts_demander", "{}", resolu(indisponible)},
        {"contacts_telephone", "{}", resolu(indisponible)},
        {"position_actuelle", "{}", rejet("La position n'est pas disponible sur ce PC.")},
        {"position_suivre", R"({"duree":"1h"})", rejet("La position n'est pas disponible sur ce PC.")},
        {"position_suivre", R"({"duree":"1 h"})", rejet("Durée de partage inconnue : 15 min, 1 h ou 8 h.")},
        {"position_suivre", R"({"duree":"15MIN"})", rejet("Durée de partage inconnue : 15 min, 1 h ou 8 h.")},
        {"position_arreter", "{}", resolu("null")},
        {"autorisations_telephone", "{}", resolu("null")},
        {"autoriser_micro", R"({"demander":false})", resolu(R"("accordee")")},
        {"autoriser_visio", R"({"demander":true})", resolu(R"("accordee")")},
        {"demander_autorisation", R"({"genre":"contacts"})", resolu(R"("accordee")")},
        {"demander_autorisation", R"({"genre":"notifications"})", resolu(R"("accordee")")},
        {"sms_ecouter", "{}", resolu("null")},
        {"sms_arreter", "{}", resolu("null")},
        {"haut_parleur_mobile", R"({"actif":true})", rejet("sans objet sur cette plateforme")},
        {"haut_parleur_mobile", "{}",
         rejet("invalid args `actif` for command `haut_parleur_mobile`: command haut_parleur_mobile missing "
               "required key actif")},
        {"notifications_systeme", "{}", resolu("null")},
        {"deverrouiller_telephone", "{}", resolu("null")},
        {"demander_notifications", "{}", resolu("null")},
        {"ouvrir_reglages_notifications", "{}", rejet("sans objet sur cette plateforme")},
        {"ouvrir_autorisation", R"({"quoi":"Micro"})", rejet("réglage inconnu")},
        {"ouvrir_autorisation", R"({"quoi":"photos"})", resolu("null")},
        {"ouvrir_autorisation", R"({"quoi":"notifications"})", resolu("null")},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom + " " + c.args);
        EXPECT_EQ(commande(c.nom, c.args), c.attendu);
    }
    // Nothing shared, nothing announced when stopping.
    EXPECT_TRUE(bureau.evenements().empty());

    // Without the native services, the phone book and the position say so; a bad duration is
    // still refused first.
    application.natif.reset();
    const std::string sans_services = "Services du téléphone indisponibles.";
    EXPECT_EQ(commande("contacts_telephone"), rejet(sans_services));
    EXPECT_EQ(commande("position_actuelle"), rejet(sans_services));
    EXPECT_EQ(commande("position_suivre", R"({"duree":"8h"})"), rejet(sans_services));
    EXPECT_EQ(commande("position_suivre", R"({"duree":"2h"})"), rejet("Durée de partage inconnue : 15 min, 1 h ou 8 h."));
}

}  // namespace
