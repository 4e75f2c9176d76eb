#pragma once
// The fake office service (its own program) and a core paired with it through the real pairing.

#include "faux/coeur_essai.hpp"
#include "faux/standard.hpp"
#include "standard/client_standard.hpp"
#include "velmorand/poste.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace quorlin::velmorand::essai {

using Json = faux::Standard::Json;

inline const std::string CODE = "K7QM3XHD";

// The fake office service: the control protocol of the fake switchboard, its own commands.
struct CabinetFaux : faux::Standard {
    CabinetFaux() : faux::Standard(QR_VELMORAND_FAUX) {}
    Json cabinet() { return commander({{"commande", "cabinet"}}); }
    void code(const std::string& code, const std::string& identifiant, const std::string& cle, int statut = 200) {
        commander({{"commande", "appairage"},
                   {"code", code},
                   {"statut", statut},
                   {"corps", {{"identifiant", identifiant}, {"cle", cle}, {"cabinet", {{"nom", "Cabinet Lenoir"}}},
                              {"poste", "Accueil"}}}});
    }
    // The bodies of the events the service accepted, in order.
    std::vector<std::string> types() {
        std::vector<std::string> t;
        const auto tenu = cabinet();
        for (const auto& e : tenu.at("evenements")) t.push_back(e.at("type").get<std::string>());
        return t;
    }
};

// A core, the fake service, and the clients trusting the fake's certificate.
struct Banc : ::testing::Test {
    CabinetFaux service;
    faux::CoeurEssai essai;
    standard::client_standard::ConfigurationStandard avant = standard::client_standard::configuration_standard();

    void SetUp() override {
        standard::client_standard::definir_configuration_standard({avant.adresse_appairage, service.fichier_ac()});
    }
    void TearDown() override {
        essai.coeur->taches.arreter();
        standard::client_standard::definir_configuration_standard(avant);
    }

    void appairer(const std::string& identifiant = "poste-7", const std::string& cle = "clé-secrète") {
        service.code(CODE, identifiant, cle);
        auto appaire = poste::appairer_velmorand(essai.coeur, service.origine(), CODE);
        ASSERT_TRUE(appaire) << appaire.erreur();
    }
    template <class F>
    auto lire(F f) {
        std::lock_guard verrou(essai.coeur->verrou);
        return f(essai.coeur->etat);
    }
    void avancer(std::int64_t secondes) { essai.horloge->avancer(static_cast<std::uint64_t>(secondes) * 1000); }
};

}  // namespace quorlin::velmorand::essai
