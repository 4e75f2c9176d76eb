#include "velmorand/api.hpp"

#include "coeur/actions.hpp"
#include "coeur/construction.hpp"
#include "commun/crypto.hpp"
#include "faux/coeur_essai.hpp"
#include "faux/serveur_https.hpp"
#include "velmorand/file.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace quorlin::velmorand::api {
namespace {

const std::string CONTACT = std::string(CHEMIN_BASE) + "/contact";

std::span<const std::uint8_t> octets(std::string_view texte) { return commun::crypto::octets_de(texte); }

// The signature a service holding `cle` computes for a request it received.
std::string signature_attendue(const faux::RequeteRecue& r, std::string_view cle, std::string_view methode) {
    const auto chemin = r.requete.empty() ? r.chemin : r.chemin + "?" + r.requete;
    return signer(cle, texte_a_signer(std::stoll(r.entete("x-telephonie-horodatage").value()), methode, chemin, octets(r.corps)));
}

struct AccesEssai : ::testing::Test {
    faux::CoeurEssai essai;
    faux::ServeurHttps serveur;
    std::shared_ptr<AccesVelmorand> acces;
    void SetUp() override {
        essai.appairer(serveur, "clé-secrète");
        acces = *essai.coeur->client_velmorand.valeur;
    }
};

TEST_F(AccesEssai, GetSigneSansCorpsNiTypeEtNumeroEncode) {
    serveur.repondre("GET", CONTACT, {.corps = R"({"statut":"CONNU"})"});
    auto contact = demander_contact(*acces, "+33 1 23");
    ASSERT_TRUE(contact) << contact.erreur().message;
    EXPECT_EQ(*contact, (ContactBrut{"CONNU", std::nullopt, std::nullopt}));

    const auto r = serveur.requetes().at(0);
    EXPECT_EQ(r.requete, "numero=%2B33%201%2023");
    EXPECT_EQ(r.entete("x-poste-id"), "poste-7");
    EXPECT_FALSE(r.entete("content-type"));
    EXPECT_TRUE(r.corps.empty());
    EXPECT_EQ(r.entete("x-telephonie-signature"), signature_attendue(r, "clé-secrète", "GET"));
    // The signed text ends with the digest of zero bytes.
    EXPECT_TRUE(texte_a_signer(1, "get", "/p", {}).ends_with(
        ".GET./p.e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST_F(AccesEssai, PostVideGardeSonTypeEtLaMethodeSigneeEnMajuscules) {
    serveur.repondre("POST", std::string(CHEMIN_BASE) + "/evenements", {.statut = 204});
    auto reponse = envoyer_requete_signee(*acces, "POST", "/evenements", {}, false);
    ASSERT_TRUE(reponse);
    EXPECT_EQ(reponse->statut, 204);
    const auto r = serveur.requetes().back();
    EXPECT_EQ(r.entete("content-type"), "application/json");
    EXPECT_EQ(r.entete("x-telephonie-signature"), signature_attendue(r, "clé-secrète", "POST"));
    EXPECT_EQ(texte_a_signer(7, "post", "/x", {}), texte_a_signer(7, "POST", "/x", {}));
}

TEST_F(AccesEssai, ReponsesIllisiblesEtRefus) {
    struct Cas {
        faux::ReponseScriptee reponse;
        ErreurVelmorand attendu;
    };
    const Cas cas[] = {
        {{.statut = 204}, {204, "réponse illisible", std::nullopt, std::nullopt}},
        {{.statut = 200, .corps = R"({"nom":"Léa"})"}, {200, "réponse illisible", std::nullopt, std::nullopt}},
        {{.statut = 200, .corps = R"({"statut":"CONNU"} x)"}, {200, "réponse illisible", std::nullopt, std::nullopt}},
        {{.statut = 404, .corps = R"({"error":"Poste inconnu","recu":4096})"}, {404, "Poste inconnu", 4096, std::nullopt}},
        {{.statut = 500, .corps = "<html>panne</html>"}, {500, "refus de Velmorand", std::nullopt, std::nullopt}},
        {{.statut = 400, .corps = R"({"error":12,"recu":-1})"}, {400, "refus de Velmorand", std::nullopt, std::nullopt}},
        {{.statut = 413, .corps = R"({"recu":1.5})", }, {413, "refus de Velmorand", std::nullopt, std::nullopt}},
        {{.statut = 429, .entetes = {{"Retry-After", "120"}}}, {429, "refus de Velmorand", std::nullopt, 120}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.reponse.statut);
        serveur.repondre("GET", CONTACT, c.reponse);
        auto contact = demander_contact(*acces, "1");
        ASSERT_FALSE(contact);
        EXPECT_EQ(contact.erreur(), c.attendu);
    }
}

TEST(Velmorand, ReessayerApres) {
    struct Cas {
        std::string_view valeur;
        std::optional<std::uint64_t> attendu;
    };
    const Cas cas[] = {
        {"120", 120},
        {"+5", 5},
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {" 5", std::nullopt},
        {"++5", std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.valeur);
        EXPECT_EQ(lire_reessayer_apres(c.valeur), c.attendu);
    }
}

TEST(Velmorand, InjoignableEtEnteteInvalide) {
    // A port that was just free: nobody listens there.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in adresse{};
    adresse.sin_family = AF_INET;
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse), 0);
    socklen_t taille = sizeof adresse;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&adresse), &taille);
    ::close(s);

    auto client = commun::http::Client::creer({});
    ASSERT_TRUE(client);
    AccesVelmorand acces{"https://127.0.0.1:" + std::to_string(ntohs(adresse.sin_port)), "poste-7", "k", *client};
    auto refus = demander_contact(acces, "1");
    ASSERT_FALSE(refus);
    EXPECT_EQ(refus.erreur(), (ErreurVelmorand{std::nullopt, "Velmorand injoignable (connexion impossible)", std::nullopt, std::nullopt}));

    // An identifier that would split a header is never sent.
    acces.identifiant = "poste\r\nx-autre: 1";
    refus = demander_contact(acces, "1");
    ASSERT_FALSE(refus);
    EXPECT_EQ(refus.erreur().message, "Velmorand injoignable (erreur réseau)");
}

TEST(Velmorand, LaFileEcriteSeRelitAuDemarrage) {
    faux::CoeurEssai essai;
    const std::vector<coeur::coeur::ElementFile> elements{
        {"e1", "a1", "SONNE", commun::json::Valeur::object(), 0, std::nullopt, std::nullopt},
        {"e2", "a1", "FIN", commun::json::Valeur{{"duree", 12}}, 3, 1700000100, std::nullopt},
    };
    ASSERT_TRUE(file::enregistrer_file_evenements(essai.coeur->fichier_file, elements));
    auto relu = coeur::construction::creer_coeur({essai.racine / "donnees", "/nulle/part/baresip", std::nullopt},
                                                 essai.coffre, nullptr);
    ASSERT_TRUE(relu);
    EXPECT_EQ((*relu)->etat.file_evenements, elements);
}

TEST_F(AccesEssai, LEvenementDUnAppelSeRelitAuDemarrage) {
    coeur::actions::executer_actions(essai.coeur, {coeur::actions::EvenementVelmorand{"e1", "a1", "FIN", {{"duree", 3}}}});
    auto relu = coeur::construction::creer_coeur({essai.racine / "donnees", "/nulle/part/baresip", std::nullopt},
                                                 essai.coffre, nullptr);
    ASSERT_TRUE(relu);
    ASSERT_EQ((*relu)->etat.file_evenements.size(), 1u);
    EXPECT_EQ((*relu)->etat.file_evenements[0].idEvenement, "e1");
    EXPECT_FALSE(std::filesystem::exists(essai.chemin("file.illisible")));
}

}  // namespace
}  // namespace quorlin::velmorand::api
