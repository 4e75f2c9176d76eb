/*
 * Checks the signed requests sent to a Velmorand service: what goes over the wire, how replies and
 * failures turn into a value or an ErreurVelmorand, and how queued events in file.qrp come back
 * after a restart. The fixture pairs a test core with a local HTTPS server and takes the access
 * object that pairing left in the core. Signatures are then recomputed from the request as the
 * server received it and compared with the header that came along. Two tests use plain sockets
 * instead, for a port where nothing listens and for replies that are cut short. The queue tests
 * get an encrypted file on disk, then build a second core with the same vault and compare what it
 * loaded.
 */
#include "velmorand/api.hpp"

#include "coeur/actions.hpp"
#include "coeur/construction.hpp"
#include "coeur/sauvegardes.hpp"
#include "coffre/fichier_local.hpp"
#include "commun/crypto.hpp"
#include "faux/coeur_essai.hpp"
#include "faux/serveur_https.hpp"
#include "velmorand/identification.hpp"
#include "velmorand/poste.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace quorlin::velmorand::api {
namespace {

const std::string CONTACT = std::string(CHEMIN_BASE) + "/contact";

// The span owns nothing, so the text passed in has to outlive it; the callers here use it within
// the same expression.
std::span<const std::uint8_t> octets(std::string_view texte) { return commun::crypto::octets_de(texte); }

// The signature a service holding `cle` computes for a request it received.
std::string signature_attendue(const faux::RequeteRecue& r, std::string_view cle, std::string_view methode) {
    // The query is part of the signed path, but the "?" is added only when there is a query: a
    // bare "?" at the end would change the text and so the signature.
    const auto chemin = r.requete.empty() ? r.chemin : r.chemin + "?" + r.requete;
    // The timestamp comes from the request's own header and not from a clock, so the comparison
    // does not depend on when the test runs. A missing header makes value() throw, which fails the
    // test.
    return signer(cle, texte_a_signer(std::stoll(r.entete("x-telephonie-horodatage").value()), methode, chemin, octets(r.corps)));
}

// The paired state the tests below start from. The tests call the client functions directly with
// acces and read the outcome on serveur.
struct AccesEssai : ::testing::Test {
    faux::CoeurEssai essai;
    faux::ServeurHttps serveur;
    std::shared_ptr<AccesVelmorand> acces;
    void SetUp() override {
        essai.appairer(serveur, "clé-secrète");
        // Pairing must have filled the core's client first, since the value is dereferenced
        // without a check. The shared pointer kept here holds the access for the length of the
        // test.
        acces = *essai.coeur->client_velmorand.valeur;
    }
};

// A lookup without a body: the request must carry no content type, and the number must be
// percent-encoded, since a raw "+" in a query is commonly read back as a space. "+33 1 23"
// therefore travels as %2B33%201%2023.
TEST_F(AccesEssai, GetSigneSansCorpsNiTypeEtNumeroEncode) {
    serveur.repondre("GET", CONTACT, {.corps = R"({"statut":"CONNU"})"});
    auto contact = demander_contact(*acces, "+33 1 23");
    ASSERT_TRUE(contact) << contact.erreur().message;
    // The reply holds only a status, and the two fields it leaves out come back as nullopt instead
    // of making the reply unreadable.
    EXPECT_EQ(*contact, (ContactBrut{"CONNU", std::nullopt, std::nullopt}));

    // Entry 0 is already the contact request, so the pairing done in SetUp leaves nothing in this
    // list.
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

// An empty POST differs from a GET: it still announces JSON. The 204 is a success here because the
// caller gets the raw reply, whereas demander_contact needs a body and refuses the same status.
TEST_F(AccesEssai, PostVideGardeSonTypeEtLaMethodeSigneeEnMajuscules) {
    serveur.repondre("POST", std::string(CHEMIN_BASE) + "/evenements", {.statut = 204});
    auto reponse = envoyer_requete_signee(*acces, "POST", "/evenements", {}, false);
    ASSERT_TRUE(reponse);
    EXPECT_EQ(reponse->statut, 204);
    const auto r = serveur.requetes().back();
    EXPECT_EQ(r.entete("content-type"), "application/json");
    EXPECT_EQ(r.entete("x-telephonie-signature"), signature_attendue(r, "clé-secrète", "POST"));
    // The method is put in capitals inside the signed text, so the case a caller writes it in does
    // not change the signature.
    EXPECT_EQ(texte_a_signer(7, "post", "/x", {}), texte_a_signer(7, "POST", "/x", {}));
}

TEST_F(AccesEssai, ReponsesIllisiblesEtRefus) {
    struct Cas {
        faux::ReponseScriptee reponse;
        ErreurVelmorand attendu;
    };
    // The first three rows are success statuses whose body is missing, lacks "statut" or has text
    // after the JSON: the status is kept and the message is fixed. In the refusals, "error" is
    // used only when it is a string and "recu" only when it is a whole number that is not
    // negative, so 12, -1 and 1.5 are dropped and the general wording stands in. The last field is
    // filled from Retry-After.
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
        // The trace shows only the status, so the two rows with status 200 look the same in a
        // failure and the compared values must tell them apart.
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
    // Only a plain count of seconds is read, with at most one leading plus. The largest 64-bit
    // value is accepted and the next one gives nullopt instead of wrapping round to 0. The date
    // form of the header, signs, fractions, spaces and an empty value give nullopt too.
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
    // The port stays 0, which lets the system pick a free one; getsockname then reads back which
    // it was.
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
    // There is no status because no reply came, and the cause stands in brackets after the general
    // wording.
    EXPECT_EQ(refus.erreur(), (ErreurVelmorand{std::nullopt, "Velmorand injoignable (connexion impossible)", std::nullopt, std::nullopt}));

    // An identifier that would split a header is never sent.
    acces.identifiant = "poste\r\nx-autre: 1";
    refus = demander_contact(acces, "1");
    ASSERT_FALSE(refus);
    EXPECT_EQ(refus.erreur().message, "Velmorand injoignable (erreur réseau)");
}

// file.qrp holds each event's body as the text to send and 0 as the next attempt of a new
// event, and reads back as it was written.
TEST(Velmorand, LaFileEcriteSeRelitAuDemarrage) {
    faux::CoeurEssai essai;
    // The two rows cover a new event and one already tried three times. The last field is nullopt
    // in both and adds nothing to the JSON below.
    const std::vector<coeur::coeur::ElementFile> elements{
        {"e1", "a1", "SONNE", R"({"type":"SONNE"})", 0, 0, std::nullopt},
        {"e2", "a1", "FIN", R"({"duree":12})", 3, 1700000100, std::nullopt},
    };
    ASSERT_TRUE(coeur::sauvegardes::enregistrer_file_evenements(essai.coeur->fichier_file, elements));
    // The body is stored as a string, so its quotes are escaped inside the outer JSON; the exact
    // text is compared because later starts have to read it.
    EXPECT_EQ(essai.lire_chiffre("file.qrp"),
              R"({"elements":[{"idEvenement":"e1","idAppel":"a1","typeEvenement":"SONNE","corps":"{\"type\":\"SONNE\"}",)"
              R"("tentatives":0,"prochainEssai":0},{"idEvenement":"e2","idAppel":"a1","typeEvenement":"FIN",)"
              R"("corps":"{\"duree\":12}","tentatives":3,"prochainEssai":1700000100}]})");
    // The second core gets the same vault as the first, so it can open what the first one
    // encrypted.
    auto relu = coeur::construction::creer_coeur(essai.demarrage(), essai.coffre, nullptr);
    ASSERT_TRUE(relu);
    EXPECT_EQ((*relu)->etat.file_evenements, elements);
}

// A queue an earlier version wrote (each body as a JSON value, a new event's next attempt null)
// is read with its events, bodies as their text: an update loses none of them.
TEST(Velmorand, LaFileDUneVersionPrecedenteSeRelit) {
    faux::CoeurEssai essai;
    const std::string ancienne =
        R"({"elements":[{"idEvenement":"e1","idAppel":"a1","typeEvenement":"SONNE","corps":{"type":"SONNE"},)"
        R"("tentatives":0,"prochainEssai":null},{"idEvenement":"e2","idAppel":"a1","typeEvenement":"FIN",)"
        R"("corps":{"duree":12},"tentatives":3,"prochainEssai":1700000100}]})";
    // Encrypting with the core's own local key makes the planted file open like one the core
    // wrote, so only the format of its content is under test.
    const auto blob = coffre::fichier_local::chiffrer_local(essai.coeur->cle_locale.vue(), commun::crypto::octets_de(ancienne));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the new core reads the file.
    std::ofstream(essai.chemin("file.qrp"), std::ios::binary).write(reinterpret_cast<const char*>(blob.data()),
                                                                     static_cast<std::streamsize>(blob.size()));
    auto relu = coeur::construction::creer_coeur(essai.demarrage(), essai.coffre, nullptr);
    ASSERT_TRUE(relu);
    EXPECT_EQ((*relu)->etat.file_evenements,
              (std::vector<coeur::coeur::ElementFile>{{"e1", "a1", "SONNE", R"({"type":"SONNE"})", 0, 0, std::nullopt},
                                                      {"e2", "a1", "FIN", R"({"duree":12})", 3, 1700000100, std::nullopt}}));
    // The queue must also not have been set aside as unreadable on the way.
    EXPECT_FALSE(std::filesystem::exists(essai.chemin("file.illisible")));
}

// Goes through the action a call triggers instead of saving by hand. The body is given as JSON,
// and the file must already hold it as text, with no attempt made yet, when executer_actions
// returns.
TEST_F(AccesEssai, LEvenementDUnAppelSeRelitAuDemarrage) {
    coeur::actions::executer_actions(essai.coeur, {coeur::actions::EvenementVelmorand{"e1", "a1", "FIN", {{"duree", 3}}}});
    const auto texte = essai.lire_chiffre("file.qrp");
    ASSERT_TRUE(texte);
    EXPECT_NE(texte->find(R"("corps":"{\"duree\":3}","tentatives":0,"prochainEssai":0)"), std::string::npos) << *texte;
    auto relu = coeur::construction::creer_coeur(essai.demarrage(), essai.coffre, nullptr);
    ASSERT_TRUE(relu);
    ASSERT_EQ((*relu)->etat.file_evenements.size(), 1u);
    EXPECT_EQ((*relu)->etat.file_evenements[0].idEvenement, "e1");
    EXPECT_FALSE(std::filesystem::exists(essai.chemin("file.illisible")));
}

// A server in clear on 127.0.0.1 that answers each connection with the given bytes and closes
// it: a reply whose head comes whole and whose body is cut short.
class ServeurCoupeApi {
public:
    ServeurCoupeApi() {
        ecoute_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in adresse{};
        adresse.sin_family = AF_INET;
        adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(ecoute_, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse);
        ::listen(ecoute_, 8);
        socklen_t taille = sizeof adresse;
        ::getsockname(ecoute_, reinterpret_cast<sockaddr*>(&adresse), &taille);
        port_ = ntohs(adresse.sin_port);
        // Started last, once the socket listens and port_ is set, so the thread finds everything
        // ready and origine() is right from the start.
        fil_ = std::thread([this] { servir(); });
    }
    ~ServeurCoupeApi() {
        ::shutdown(ecoute_, SHUT_RDWR);
        // On Linux the shutdown makes the blocked accept fail, so servir returns and the join can
        // end. The descriptor is closed only afterwards, so its number cannot be reused while the
        // thread still holds it.
        fil_.join();
        ::close(ecoute_);
    }
    std::string origine() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void repondre(std::string octets) {
        std::lock_guard verrou(verrou_);
        reponse_ = std::move(octets);
    }

private:
    void servir() {
        // Connections are served one after the other on this single thread, until accept fails.
        for (;;) {
            const int c = ::accept(ecoute_, nullptr, nullptr);
            if (c < 0) return;
            // The whole request is read first, so that closing does not reset the connection.
            std::string recu;
            char tampon[4096];
            // npos means that the end of the head has not been seen yet. After that it is the full
            // size of the request: with the blank line found at 100 and a length of 20, 100 + 4 +
            // 20 = 124 bytes.
            std::size_t attendu = std::string::npos;
            while (attendu == std::string::npos || recu.size() < attendu) {
                const auto n = ::recv(c, tampon, sizeof tampon, 0);
                if (n <= 0) break;
                recu.append(tampon, static_cast<std::size_t>(n));
                const auto fin_entete = recu.find("\r\n\r\n");
                if (attendu == std::string::npos && fin_entete != std::string::npos) {
                    std::size_t longueur = 0;
                    // Leaving out the first letter matches it in either case, and the two searches
                    // cover both spellings of "Length". The searched text is 15 characters long,
                    // so the digits start at l + 15. A match past the head belongs to the body and
                    // is ignored; with no such header the length stays 0.
                    if (const auto l = recu.find("ontent-Length: "); l != std::string::npos && l < fin_entete)
                        longueur = std::stoul(recu.substr(l + 15));
                    else if (const auto m = recu.find("ontent-length: "); m != std::string::npos && m < fin_entete)
                        longueur = std::stoul(recu.substr(m + 15));
                    attendu = fin_entete + 4 + longueur;
                }
            }
            std::string reponse;
            {
                std::lock_guard verrou(verrou_);
                // Copied under the lock, so that repondre can change the reply while this one is
                // being sent.
                reponse = reponse_;
            }
            (void)::send(c, reponse.data(), reponse.size(), MSG_NOSIGNAL);
            ::shutdown(c, SHUT_WR);
            // The sending side is already shut, which shows the client the end of the stream.
            // Reading on until the client closes keeps unread bytes from turning the close into a
            // reset.
            while (::recv(c, tampon, sizeof tampon, 0) > 0) {
            }
            ::close(c);
        }
    }

    int ecoute_ = -1;
    int port_ = 0;
    std::thread fil_;
    std::mutex verrou_;
    std::string reponse_;
};

// A reply whose body is cut short is no unreachable service: each client words it as its own
// exchange does, and a readable status goes with an unreadable body.
TEST(Velmorand, CorpsCoupeEtReponseIllisible) {
    faux::CoeurEssai essai;
    ServeurCoupeApi serveur;
    commun::http::ConfigurationClient configuration;
    // The server stays with one connection until the client closes it, so a client that kept
    // connections open could hold up the next request.
    configuration.garder_connexions = false;
    auto client = commun::http::Client::creer(configuration);
    ASSERT_TRUE(client);
    // The head announces 80 bytes but only 9 follow, so the status line is readable and the body
    // never becomes whole.
    const std::string coupee = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 80\r\n\r\n{\"trouve\"";
    serveur.repondre(coupee);

    const AccesVelmorand acces{serveur.origine(), "poste-7", "k", *client};
    auto contact = demander_contact(acces, "1");
    ASSERT_FALSE(contact);
    // The 200 is not reported, since the exchange as a whole failed, and the wording lacks the
    // "injoignable" prefix because the service did answer.
    EXPECT_EQ(contact.erreur(), (ErreurVelmorand{std::nullopt, "erreur réseau", std::nullopt, std::nullopt}));

    auto appairage = poste::appairer_velmorand(essai.coeur, serveur.origine(), "K7QM3XHD");
    ASSERT_FALSE(appairage);
    EXPECT_EQ(appairage.erreur(), "erreur réseau");

    auto lue = identification::requete_identification(**client, serveur.origine() + "/api/caller-id/membres", "cle");
    ASSERT_FALSE(lue);
    EXPECT_EQ(lue.erreur(), (ErreurVelmorand{std::nullopt, "réponse incomplète", std::nullopt, std::nullopt}));

    // Here the length is right and only the content is not JSON, so the exchange succeeds and the
    // error does carry its status, 203.
    serveur.repondre("HTTP/1.1 203 Non-Authoritative Information\r\nContent-Length: 2\r\n\r\nxx");
    auto illisible = identification::identifier_appelant(serveur.origine(), "+262692123456", **client, "cle");
    ASSERT_FALSE(illisible);
    EXPECT_EQ(illisible.erreur(), (ErreurVelmorand{203, "réponse illisible", std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace quorlin::velmorand::api
