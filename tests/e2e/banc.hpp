#pragma once
// The personal space against the fake relay over HTTPS, in this process: the account service's
// configured origin is the relay's, and each installation has its own folder and vault.

#include "chiffrement_perso/attestation.hpp"
#include "chiffrement_perso/encodage.hpp"
#include "coffre/coffre.hpp"
#include "e2e/etat.hpp"
#include "e2e/ouverture.hpp"
#include "e2e/transport.hpp"
#include "faux/coffre_memoire.hpp"
#include "faux/dossier_temporaire.hpp"
#include "faux/relais_e2e.hpp"
#include "faux/serveur_https.hpp"
#include "standard/client_standard.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace quorlin::e2e::essais {

// A well-formed recovery code for the tests that back a space up and restore it.
inline constexpr std::string_view CODE_RECUPERATION = "7K3M-Q9TV-A2RX-H8PZ-C4WN-1EG0";

namespace entrees = coffre::coffre::entrees;

// One installation: a folder, a vault, and the personal space's state over them.
struct Installation {
    faux::DossierTemporaire dossier;
    std::shared_ptr<faux::CoffreMemoire> coffre = std::make_shared<faux::CoffreMemoire>();
    std::unique_ptr<etat::EtatE2e> etat = std::make_unique<etat::EtatE2e>(dossier / "e2e", coffre);

    std::filesystem::path fichier(std::string_view nom) const { return dossier / "e2e" / std::string(nom); }
    bool a(std::string_view entree) const { return coffre->entrees().contains(entree); }
    // The program starting again over the same folder and vault.
    void redemarrer() { etat = std::make_unique<etat::EtatE2e>(dossier / "e2e", coffre); }
};

class BancRelais : public ::testing::Test {
protected:
    faux::RelaisE2e relais;
    // Dropped by a test that wants the relay gone (no reply at all).
    std::unique_ptr<faux::ServeurHttps> serveur_ = std::make_unique<faux::ServeurHttps>();
    faux::ServeurHttps& serveur = *serveur_;
    standard::client_standard::ConfigurationStandard avant = standard::client_standard::configuration_standard();

    void SetUp() override {
        faux::servir_relais_e2e(serveur, relais);
        standard::client_standard::definir_configuration_standard({serveur.origine() + "/postes/appairage", serveur.fichier_ac()});
    }
    void TearDown() override { standard::client_standard::definir_configuration_standard(avant); }

    // The account service verified this account for the installation; the relay knows its token.
    void connecter(Installation& i, const std::string& compte) {
        i.coffre->poser(entrees::COMPTE_TITULAIRE, compte);
        relais.accepter_jeton("jeton-de-" + compte, compte);
    }
    commun::Resultat<commun::json::Valeur> ouvrir(Installation& i, const std::string& compte) {
        return ouverture::ouvrir_e2e(*i.etat, serveur.origine(), "jeton-de-" + compte, compte);
    }
    std::string ouvrir_pret(Installation& i, const std::string& compte) {
        connecter(i, compte);
        auto ouvert = ouvrir(i, compte);
        EXPECT_TRUE(ouvert.ok()) << (ouvert ? "" : ouvert.erreur());
        if (!ouvert) return {};
        EXPECT_EQ(ouvert->at("etat"), "pret");
        return ouvert->at("appareilId");
    }
    // `i` commits on the conversation's epoch with one byte of the commit's tag flipped; the relay,
    // which cannot read it, stores it, and no member can move past it.
    void publier_commit_illisible(Installation& i, const std::string& conversation) {
        std::lock_guard verrou(i.etat->verrou_etat);
        auto& contexte = i.etat->espace->contexte;
        auto groupe = perso::client::charger_groupe(contexte.client, conversation).valeur();
        const auto epoque = groupe.epoque();
        auto commit = groupe.engager({}, true).valeur();
        commit.commit.back() ^= 1;
        const nlohmann::json publication = {{"epoque", epoque}, {"appareilId", contexte.client.appareilId},
                                            {"contenu", perso::encodage::encoder_base64_url(commit.commit)},
                                            {"ajoutes", nlohmann::json::array()}, {"retires", nlohmann::json::array()}};
        ASSERT_TRUE(perso::appareil::envoyer_requete_e2e(contexte, "POST", "/conversations/" + conversation + "/commits", publication).ok());
    }
    // A second device `appareil` of the account whose space `principale` holds, attested with its
    // master key as the device layer does, published, and opened on `nouvelle`.
    void lier(Installation& nouvelle, Installation& principale, const std::string& compte, const std::string& appareil) {
        connecter(nouvelle, compte);
        std::lock_guard verrou(principale.etat->verrou_etat);
        const auto& maitre = principale.etat->espace->contexte.client.cleMaitre;
        ASSERT_TRUE(maitre);
        auto client = perso::client::creer_client(compte, appareil).valeur();
        perso::client::attester_appareil(client, perso::attestation::charger_cle_maitresse(maitre->graine.vue()).valeur());
        client.cleMaitre.reset();
        perso::appareil::ContexteAppareil contexte;
        contexte.client = std::move(client);
        contexte.transport = transport::transport_pour({serveur.origine(), "jeton-de-" + compte});
        ASSERT_TRUE(perso::appareil::publier_appareil(contexte).ok());
        nouvelle.coffre->poser(entrees::SESSION_E2E, transport::texte_session_e2e(serveur.origine(), "jeton-de-" + compte, compte));
        etat::installer_rappel_sauvegarde(*nouvelle.etat, contexte);
        ASSERT_TRUE(etat::installer_etat_e2e(*nouvelle.etat, 0, std::move(contexte), std::nullopt).ok());
    }
};

}  // namespace quorlin::e2e::essais
