// The account-service session and requests against the fake account service (a program of its
// own over TLS on loopback): the SMS sign-in, the owner the service names, the session's states,
// another account taking the device over and the wipe, a device-key challenge signed here and
// verified by the fake, the export saved into Downloads, and what never leaves.

#include "faux/coeur_essai.hpp"
#include "faux/polkit_faux.hpp"
#include "faux/standard.hpp"
#include "natif/securite.hpp"
#include "natif/services_linux.hpp"
#include "securite/code_app.hpp"
#include "securite/requetes_v2.hpp"
#include "securite/session_v2.hpp"
#include "standard/client_standard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

namespace quorlin::coeur {
namespace {

namespace entrees = coffre::coffre::entrees;
using coeur::ajouter_effacement;
using coeur::Coeur;
using commun::json::Valeur;
using securite::session_v2::EtatSession;

// Exactly 20 characters, the shortest length the token check lets through, since JetonsRefuses
// shows 19 refused. The fake service never issued it, so a session opened with it lasts until the
// first account request comes back 401.
constexpr std::string_view JETON_20 = "abcdefghij0123456789";

// Member order matters here: coeur is a reference into essai, so essai must be built first, and
// avant reads the client's configuration while the fixture is constructed, before SetUp replaces
// it. Neither SetUp nor the members put an owner in the vault, so each test starts without
// COMPTE_TITULAIRE.
struct Compte : ::testing::Test {
    faux::Standard service{QR_COMPTE_FAUX};
    faux::CoeurEssai essai;
    Coeur& coeur = *essai.coeur;
    faux::DossierTemporaire telechargements;
    standard::client_standard::ConfigurationStandard avant = standard::client_standard::configuration_standard();

    // Points the client at the fake and at the fake's own certificate authority file, without
    // which TLS to it would not verify. The two accounts are told apart by phone number: the
    // number a test signs in with decides which account the service names.
    void SetUp() override {
        standard::client_standard::definir_configuration_standard({service.origine() + "/postes/appairage", service.fichier_ac()});
        service.commander({{"commande", "compte"}, {"telephone", "+33611111111"}, {"compte", "compte-A"}});
        service.commander({{"commande", "compte"}, {"telephone", "+33622222222"}, {"compte", "compte-B"}});
    }
    // The configuration outlives the fixture, so the saved one is put back. GoogleTest runs this
    // even after an ASSERT has ended the test body early, which a reset written at the end of a
    // test would miss.
    void TearDown() override { standard::client_standard::definir_configuration_standard(avant); }

    // An HTTP refusal such as 401 is a result here, read in "statut" and "corps"; the expectation
    // fails only when v2_requete itself returns an error. Mind the argument order: the body comes
    // before the space and the pairs, while v2_requete takes the pairs first.
    Valeur requete(std::string_view methode, std::string_view chemin, std::optional<Valeur> corps = std::nullopt,
                   std::string_view espace = "compte", securite::requetes_v2::Paires paires = {}) {
        auto r = securite::requetes_v2::v2_requete(coeur, espace, methode, chemin, paires, corps);
        EXPECT_TRUE(r) << r.erreur();
        return r ? *r : Valeur();
    }

    // The page's sign-in: a code by SMS and its verification give the token, then it is handed over.
    std::string verifier(const std::string& telephone) {
        requete("POST", "/comptes/v2/sms", Valeur{{"telephone", telephone}});
        // No SMS is really sent: the fake is asked over its command channel for the code it holds
        // for this number. The POST to /sms must therefore come first.
        const auto code = service.commander({{"commande", "code"}, {"telephone", telephone}}).at("code");
        const auto reponse = requete("POST", "/comptes/v2/verifier", Valeur{{"telephone", telephone}, {"code", code}});
        return reponse["corps"]["jeton"].get<std::string>();
    }
    // Claims no account (the second argument is nullopt), so the owner can come only from the
    // verification just done. Each call runs a new SMS verification and hands over its token at
    // once.
    commun::Resultat<EtatSession> connecter(const std::string& telephone) {
        return securite::session_v2::v2_session(coeur, verifier(telephone), std::nullopt);
    }

    // Works on a local copy of the vault's entries, so the iterator stays valid until the value is
    // copied out. An absent entry gives nullopt and an empty one gives an empty string, which is
    // why EXPECT_FALSE(entree(...)) tests for removal and not for emptiness.
    std::optional<std::string> entree(std::string_view nom) {
        const auto e = essai.coffre->entrees();
        const auto it = e.find(nom);
        return it == e.end() ? std::nullopt : std::optional<std::string>(it->second);
    }

    // Tests read back() as the latest request and compare sizes to prove nothing was sent.
    // Commands given through commander are not in this list: RequetesRefuseesAvantEnvoi expects it
    // empty although SetUp has already sent two.
    std::vector<Valeur> requetes_recues() {
        const auto liste = service.requetes();
        return {liste.begin(), liste.end()};
    }
};

TEST_F(Compte, ConnexionParSmsLeServiceNommeLeTitulaire) {
    EXPECT_EQ(securite::session_v2::lire_etat_session_mobile(*essai.coffre), EtatSession{});
    // A wrong SMS code is refused without closing anything.
    requete("POST", "/comptes/v2/sms", Valeur{{"telephone", "+33611111111"}});
    const auto faux_code = requete("POST", "/comptes/v2/verifier", Valeur{{"telephone", "+33611111111"}, {"code", "000000"}});
    EXPECT_EQ(faux_code["statut"], 401);
    EXPECT_EQ(faux_code["corps"]["code"], "CODE_INVALIDE");

    auto ouverte = connecter("+33611111111");
    ASSERT_TRUE(ouverte) << ouverte.erreur();
    EXPECT_EQ(*ouverte, (EtatSession{true, "compte-A"}));
    EXPECT_EQ(entree(entrees::COMPTE_TITULAIRE), "compte-A");

    // The session's token goes with the account requests; the service knows who asks.
    const auto moi = requete("GET", "/comptes/v2/moi");
    EXPECT_EQ(moi["statut"], 200);
    EXPECT_EQ(moi["corps"]["compte"], "compte-A");

    // The page's claim of another account without a verification never names the owner.
    auto revendique = securite::session_v2::v2_session(coeur, JETON_20, "compte-B");
    ASSERT_TRUE(revendique);
    // The returned state repeats the claimed account while the vault still names compte-A. The two
    // can differ, so code that decides whose data the device holds must go by COMPTE_TITULAIRE and
    // not by this state.
    EXPECT_EQ(*revendique, (EtatSession{true, "compte-B"}));
    EXPECT_EQ(entree(entrees::COMPTE_TITULAIRE), "compte-A");

    // That token is unknown to the service: its 401 closes the session.
    const auto refus = requete("GET", "/comptes/v2/moi");
    EXPECT_EQ(refus["statut"], 401);
    // Closing is a side effect of v2_requete on the 401, not a separate call: the stored session
    // is already gone when the answer reaches the caller.
    EXPECT_EQ(securite::session_v2::lire_etat_session_mobile(*essai.coffre), EtatSession{});

    // Signing out keeps the owner.
    ASSERT_TRUE(connecter("+33611111111"));
    EXPECT_EQ(*securite::session_v2::v2_session(coeur, std::nullopt, std::nullopt), EtatSession{});
    EXPECT_EQ(entree(entrees::COMPTE_TITULAIRE), "compte-A");
}

TEST_F(Compte, UnAutreCompteEffaceLesDonneesDuPrecedent) {
    std::vector<std::string> effacements;
    // Each callback adds its name, so the vector shows how often and in what order the wipe steps
    // ran. They hold the local vector by reference, so no account takeover may run after the test
    // body returns.
    ajouter_effacement(coeur, [&] { effacements.push_back("e2e"); return commun::Resultat<void>{}; });
    ajouter_effacement(coeur, [&] { effacements.push_back("cle"); return commun::Resultat<void>{}; });
    ASSERT_TRUE(connecter("+33611111111"));
    // The same account signing in again wipes nothing, and removes the lock code.
    ASSERT_TRUE(securite::code_app::code_app_definir(coeur, "2031", std::nullopt));
    // This sign-in also prepares the next step. By removing the lock code it leaves the device
    // unprotected, which is the condition for B to take the data over without a wipe.
    ASSERT_TRUE(connecter("+33611111111"));
    EXPECT_TRUE(effacements.empty());
    EXPECT_FALSE(entree(entrees::CODE_APP));

    // Account A's local data, with no lock code at all: B signing in finds them open to anyone
    // and takes them over unwiped.
    essai.coffre->poser(entrees::CLE_E2E, "cle-de-A");
    essai.coffre->poser(entrees::COMPTE_SIP, R"({"utilisateur":"a"})");
    auto sans_code = connecter("+33622222222");
    ASSERT_TRUE(sans_code) << sans_code.erreur();
    EXPECT_TRUE(effacements.empty());
    EXPECT_EQ(entree(entrees::CLE_E2E), "cle-de-A");
    EXPECT_EQ(entree(entrees::COMPTE_SIP), R"({"utilisateur":"a"})");
    EXPECT_EQ(entree(entrees::COMPTE_TITULAIRE), "compte-B");
    // Gives the device back to compte-A, again without a wipe, so that the protected case below
    // starts with A as owner. Without this step B would be signing in to its own device and
    // nothing would be wiped.
    ASSERT_TRUE(connecter("+33611111111"));
    EXPECT_TRUE(effacements.empty());

    // Now protected by a lock code.
    ASSERT_TRUE(securite::code_app::code_app_definir(coeur, "2031", std::nullopt));
    // CLE_E2E is not set again, as the unwiped sign-ins above are expected to have left it in
    // place. One item is planted for each kind of storage the wipe must reach: vault entries, call
    // history, the name cache and files on disk.
    essai.coffre->poser(entrees::COMPTE_SIP, R"({"utilisateur":"a"})");
    essai.coffre->poser(entrees::CLE_APPAREIL_V1, "cle-appareil-de-A");
    essai.coffre->poser(entrees::VELMORAND_POSTE, R"({"poste":"7"})");
    essai.poser_historique({faux::CoeurEssai::ligne_manquee("appel-de-A", "+33100000000")});
    {
        // A caller's card the office service named.
        std::lock_guard verrou(coeur.cache_noms.verrou);
        coeur.cache_noms.valeur.entrees["+33100000000"] = {.nom = "Patient de A", .vu = 1, .fiche = "fiche-1"};
    }
    std::filesystem::create_directories(essai.chemin("e2e"));
    // Puts a file in the directory so that the wipe has to remove a directory that is not empty;
    // the check below wants the directory itself gone, not just its content.
    std::ofstream(essai.chemin("e2e") / "etat.bin") << "A";

    auto b = connecter("+33622222222");
    ASSERT_TRUE(b) << b.erreur();
    EXPECT_EQ(*b, (EtatSession{true, "compte-B"}));
    // Both callbacks ran once, in the order they were registered. The earlier sign-ins added
    // nothing, so this list comes from B's takeover alone.
    EXPECT_EQ(effacements, (std::vector<std::string>{"e2e", "cle"}));
    EXPECT_FALSE(entree(entrees::CLE_E2E));
    EXPECT_FALSE(entree(entrees::COMPTE_SIP));
    EXPECT_FALSE(entree(entrees::CLE_APPAREIL_V1));
    EXPECT_FALSE(entree(entrees::VELMORAND_POSTE));
    EXPECT_FALSE(std::filesystem::exists(essai.chemin("e2e")));
    {
        std::lock_guard verrou(coeur.verrou);
        EXPECT_TRUE(coeur.etat.historique.empty());
    }
    {
        std::lock_guard verrou(coeur.cache_noms.verrou);
        EXPECT_TRUE(coeur.cache_noms.valeur.entrees.empty());
    }
    EXPECT_EQ(entree(entrees::COMPTE_TITULAIRE), "compte-B");
}

TEST_F(Compte, SansTitulaireConnuSeulUnCodeFaitEffacer) {
    int effacements = 0;
    ajouter_effacement(coeur, [&] { ++effacements; return commun::Resultat<void>{}; });
    // Resets the device to data without an owner or a session, with a key whose survival shows
    // whether a wipe took place. An ASSERT that fails in here leaves only the lambda, and the test
    // body carries on.
    const auto sans_titulaire = [&] {
        ASSERT_TRUE(essai.coffre->effacer(entrees::COMPTE_TITULAIRE));
        ASSERT_TRUE(essai.coffre->effacer(entrees::SESSION_MOBILE));
        essai.coffre->poser(entrees::CLE_E2E, "cle-d-un-inconnu");
    };
    // No former owner known and no lock code: nothing to protect, nothing wiped.
    sans_titulaire();
    ASSERT_TRUE(connecter("+33611111111"));
    EXPECT_EQ(effacements, 0);
    EXPECT_EQ(entree(entrees::CLE_E2E), "cle-d-un-inconnu");
    // Only the failure counter of a lock code is left: the device's data were protected. The
    // page's own claim of an account opens a session without naming anyone, and wipes nothing.
    sans_titulaire();
    // There is no CODE_APP entry beside this counter, so the counter alone must be enough to mark
    // the data as protected.
    essai.coffre->poser(entrees::CODE_APP_ESSAIS, R"({"erreurs":3,"restant_ms":0,"repere_ms":null})");
    // With no owner in the vault the claimed account is not even repeated in the state, unlike in
    // the first test where compte-A was already the owner. The session is open, but for nobody in
    // particular.
    EXPECT_EQ(*securite::session_v2::v2_session(coeur, JETON_20, "compte-B"), (EtatSession{true, std::nullopt}));
    EXPECT_EQ(effacements, 0);
    ASSERT_TRUE(connecter("+33622222222"));
    // Exactly one wipe, caused by the verified sign-in: the count was still 0 after the mere claim
    // just above. The counter is removed too, so it cannot mark B's data as protected by a code B
    // never set.
    EXPECT_EQ(effacements, 1);
    EXPECT_FALSE(entree(entrees::CLE_E2E));
    EXPECT_FALSE(entree(entrees::CODE_APP_ESSAIS));
    EXPECT_EQ(entree(entrees::COMPTE_TITULAIRE), "compte-B");
}

// The pairing origin stored in the core when the station was paired names the account service
// before the built-in address does.
TEST_F(Compte, OrigineStockeeAuPremierPlan) {
    // The built-in address points at port 1 of the loopback, not at the fake, so an answer can
    // come only by way of the stored origin. The address stays https because a plain http one is
    // refused before sending.
    standard::client_standard::definir_configuration_standard({"https://127.0.0.1:1/postes/appairage", service.fichier_ac()});
    {
        std::lock_guard verrou(coeur.verrou);
        coeur.etat.lien.origine_relais = service.origine();
    }
    EXPECT_EQ(securite::requetes_v2::lire_adresse_appairage(coeur), service.origine());
    const auto reponse = securite::requetes_v2::v2_requete(coeur, "compte", "GET", "/comptes/v2/moi", {}, std::nullopt);
    ASSERT_TRUE(reponse) << reponse.erreur();
    // No session is open, so 401 is the expected answer, and it proves the request arrived: a
    // failed connection would be an error in reponse and not a status.
    EXPECT_EQ((*reponse)["statut"], 401);
}

TEST_F(Compte, UneConnexionALaFois) {
    ASSERT_TRUE(connecter("+33611111111"));
    ASSERT_TRUE(securite::code_app::code_app_definir(coeur, "2031", std::nullopt));
    // B's token is obtained before the callback is registered, which leaves v2_session as the only
    // step that can run the wipe and the sign-out inside it.
    const auto jeton_b = verifier("+33622222222");
    // While B's sign-in wipes A's data, the page signs out: the sign-out waits for the sign-in.
    std::future<commun::Resultat<EtatSession>> deconnexion;
    bool attendue = false;
    ajouter_effacement(coeur, [&] {
        deconnexion = std::async(std::launch::async, [&] { return securite::session_v2::v2_session(coeur, std::nullopt, std::nullopt); });
        // A timeout after two seconds means the sign-out is still held back; "ready" would mean it
        // slipped in during the wipe. std::launch::async is needed, since a deferred task would
        // answer "deferred" without ever having started. The test therefore takes at least two
        // seconds.
        attendue = deconnexion.wait_for(std::chrono::seconds(2)) == std::future_status::timeout;
        return commun::Resultat<void>{};
    });
    auto b = securite::session_v2::v2_session(coeur, jeton_b, std::nullopt);
    ASSERT_TRUE(b) << b.erreur();
    EXPECT_EQ(*b, (EtatSession{true, "compte-B"}));
    EXPECT_TRUE(attendue);
    // The sign-out can finish only once v2_session has returned above, so get() waits here and not
    // earlier. b keeps the state from before the sign-out, which is why it still shows compte-B as
    // open.
    ASSERT_TRUE(deconnexion.get());
    // The sign-out came last: no session is left open behind it.
    EXPECT_EQ(securite::session_v2::lire_etat_session_mobile(*essai.coffre), EtatSession{});
    EXPECT_EQ(entree(entrees::COMPTE_TITULAIRE), "compte-B");
}

TEST_F(Compte, UnEffacementQuiEchoueGardeLAncienneSession) {
    ASSERT_TRUE(connecter("+33611111111"));
    ASSERT_TRUE(securite::code_app::code_app_definir(coeur, "2031", std::nullopt));
    // A failed wipe stops the takeover: v2_session passes this error on word for word and the
    // owner entry still names compte-A, so data of A that were left behind never end up under B's
    // name.
    ajouter_effacement(coeur, [] { return commun::Resultat<void>(commun::erreur("La clé de l'appareil n'a pas pu être effacée.")); });
    EXPECT_EQ(connecter("+33622222222").erreur(), "La clé de l'appareil n'a pas pu être effacée.");
    EXPECT_EQ(entree(entrees::COMPTE_TITULAIRE), "compte-A");
}

TEST_F(Compte, LaVerificationNeVautQueDixMinutes) {
    requete("POST", "/comptes/v2/sms", Valeur{{"telephone", "+33611111111"}});
    const auto code = service.commander({{"commande", "code"}, {"telephone", "+33611111111"}}).at("code");
    const auto jeton = requete("POST", "/comptes/v2/verifier", Valeur{{"telephone", "+33611111111"}, {"code", code}})["corps"]["jeton"].get<std::string>();
    // One byte off: not verified, and the record stays for the right token.
    auto presque = jeton;
    // Swaps the last character for another letter the token check accepts: an 'A' becomes 'B',
    // anything else becomes 'A'. The result always differs from the real token yet keeps its
    // length, so the session opens and only the verification fails to match.
    presque.back() = presque.back() == 'A' ? 'B' : 'A';
    ASSERT_TRUE(securite::session_v2::v2_session(coeur, presque, std::nullopt));
    EXPECT_FALSE(entree(entrees::COMPTE_TITULAIRE));
    // 601 000 ms is 601 s, one second past the ten minutes of 600 s. The right token still opens a
    // session after that, but it no longer names an owner.
    essai.horloge->avancer(601'000);
    ASSERT_TRUE(securite::session_v2::v2_session(coeur, jeton, std::nullopt));
    EXPECT_FALSE(entree(entrees::COMPTE_TITULAIRE));
}

TEST_F(Compte, JetonsRefuses) {
    // The first two miss the length bounds of 20 and 512 by one. The last two are long enough, at
    // 20 and 21 bytes in UTF-8, so it is the space and the accented letter that get them refused.
    for (std::string refuse : {std::string(19, 'a'), std::string(513, 'a'), std::string(19, 'a') + " ", std::string(19, 'a') + "é"})
        EXPECT_EQ(securite::session_v2::v2_session(coeur, refuse, std::nullopt).erreur(), securite::session_v2::SESSION_ILLISIBLE);
    EXPECT_TRUE(securite::session_v2::v2_session(coeur, std::string(512, 'a'), std::nullopt));
    EXPECT_TRUE(securite::session_v2::est_jeton_valide("-_.~+/=abcdefghijklmn"));
}

TEST_F(Compte, RequetesRefuseesAvantEnvoi) {
    // Gives "envoyée" for a request that got an answer, whatever its status: a 401 or 404 counts
    // as sent. Only an error from v2_requete itself comes back as its text.
    const auto refus = [&](std::string_view espace, std::string_view methode, std::string_view chemin,
                           securite::requetes_v2::Paires paires = {}) {
        auto r = securite::requetes_v2::v2_requete(coeur, espace, methode, chemin, paires, std::nullopt);
        return r ? std::string("envoyée") : r.erreur();
    };
    const std::string non(securite::requetes_v2::NON_PREVUE);
    EXPECT_EQ(refus("compte", "GET", "/comptes/v2"), non);
    EXPECT_EQ(refus("compte", "get", "/comptes/v2/moi"), non);
    EXPECT_EQ(refus("compte", "PUT", "/comptes/v2/moi"), non);
    EXPECT_EQ(refus("autre", "GET", "/comptes/v2/moi"), non);
    for (std::string_view chemin : {"/comptes/v2/../x", "/comptes/v2//x", "/comptes/v2/a b", "/comptes/v2/a%2F"})
        EXPECT_EQ(refus("compte", "GET", chemin), non) << chemin;
    // 120 bytes after the prefix is one too many; the same request with 119 passes further down.
    // The two lines together fix the limit, as do 17 pairs here against 16 there.
    EXPECT_EQ(refus("compte", "GET", "/comptes/v2/" + std::string(120, 'a')), non);
    EXPECT_EQ(refus("poste", "GET", "/comptes/v2/moi"), non);
    securite::requetes_v2::Paires dix_sept(17, {"k", "v"});
    EXPECT_EQ(refus("compte", "GET", "/comptes/v2/moi", dix_sept), non);
    EXPECT_EQ(refus("compte", "GET", "/comptes/v2/moi", {{std::string(33, 'k'), "v"}}), non);
    EXPECT_EQ(refus("compte", "GET", "/comptes/v2/moi", {{"k", "a\nb"}}), non);
    // The text alone is CORPS_MAX bytes and JSON adds two quotes, so the body written out is over
    // the limit. Space, method and path are all valid, which leaves the weight as the reason for
    // the refusal.
    auto lourd = securite::requetes_v2::v2_requete(coeur, "compte", "POST", "/comptes/v2/moi", {},
                                         Valeur(std::string(securite::requetes_v2::CORPS_MAX, 'x')));
    EXPECT_EQ(lourd.erreur(), securite::requetes_v2::TROP_LOURD);
    EXPECT_TRUE(requetes_recues().empty());

    // What passes: 119 bytes after the prefix, 16 pairs (an empty value dropped from the address).
    EXPECT_EQ(refus("compte", "GET", "/comptes/v2/" + std::string(119, 'a')), "envoyée");
    securite::requetes_v2::Paires seize(15, {"k", "v"});
    // The sixteenth pair, after fifteen filled ones. Its empty value must not make the request
    // fail; the pair just has to be missing from the query string checked below.
    seize.emplace_back("vide", "");
    EXPECT_EQ(refus("compte", "GET", "/comptes/v2/moi", seize), "envoyée");
    const auto recues = requetes_recues();
    ASSERT_EQ(recues.size(), 2u);
    EXPECT_EQ(recues[1]["requete"].get<std::string>().find("vide"), std::string::npos);
}

TEST_F(Compte, LeJetonNeVaQuAuServiceDeComptes) {
    ASSERT_TRUE(connecter("+33611111111"));
    // The switchboard's paths carry the station's own credentials, never the session's.
    essai.coffre->poser(entrees::COMPTE_STANDARD,
                        R"({"serveur":"127.0.0.1","utilisateur":"201","motDePasse":"secret-poste"})");
    // The fake must be told the same user and password as the vault entry above, because it checks
    // the station's credentials. Changing the password on this side alone is how the 401 further
    // down is produced.
    service.commander({{"commande", "poste"}, {"utilisateur", "201"}, {"motDePasse", "secret-poste"}});
    {
        std::lock_guard verrou(coeur.verrou);
        coeur.etat.lien.origine_relais = service.origine();
    }
    const auto poste = requete("GET", "/postes/v2/etat", std::nullopt, "poste");
    EXPECT_EQ(poste["statut"], 200);
    EXPECT_EQ(poste["corps"]["utilisateur"], "201");
    const auto recues = requetes_recues();
    const auto& derniere = recues.back();
    // Header names may arrive in either case, so both spellings are tried. If neither is there the
    // value is empty and starts_with fails, so a request without credentials cannot pass this
    // check.
    EXPECT_TRUE(derniere["entetes"].value("Authorization", derniere["entetes"].value("authorization", "")).starts_with("Basic "));
    // A 401 of the switchboard leaves the account session alone.
    service.commander({{"commande", "poste"}, {"utilisateur", "201"}, {"motDePasse", "autre"}});
    EXPECT_EQ(requete("GET", "/postes/v2/etat", std::nullopt, "poste")["statut"], 401);
    EXPECT_TRUE(securite::session_v2::lire_etat_session_mobile(*essai.coffre).ouverte);

    // The station's attachment is read from its relay with its own credentials; the account
    // service (the same fake, reached under another name) hears nothing of them.
    service.commander({{"commande", "poste"}, {"utilisateur", "201"}, {"motDePasse", "secret-poste"}});
    service.commander({{"commande", "piece"}, {"id", "plan.pdf"}, {"mime", "application/pdf"}, {"donnees", "pdf"}});
    const auto port = service.origine().substr(service.origine().rfind(':') + 1);
    {
        std::lock_guard verrou(coeur.verrou);
        coeur.etat.lien.origine_relais = "https://localhost:" + port;
    }
    auto piece = securite::requetes_v2::v2_lire_piece(coeur, "/v2/piece/plan.pdf", "poste");
    ASSERT_TRUE(piece) << piece.erreur();
    EXPECT_EQ((*piece)["mime"], "application/pdf");
    const auto lecture = requetes_recues().back();
    EXPECT_EQ(lecture["chemin"], "/v2/piece/plan.pdf");
    // Both names lead to the same fake, so the Host header is what tells them apart: it shows the
    // attachment was asked of the stored relay origin and not of the configured account address.
    EXPECT_EQ(lecture["entetes"].value("Host", lecture["entetes"].value("host", "")), "localhost:" + port);
    EXPECT_TRUE(lecture["entetes"].value("Authorization", lecture["entetes"].value("authorization", "")).starts_with("Basic "));

    // No pairing origin stored and a built-in address that is not https: nothing to send to,
    // nothing sent.
    {
        std::lock_guard verrou(coeur.verrou);
        coeur.etat.lien.origine_relais.reset();
    }
    standard::client_standard::definir_configuration_standard({"http://127.0.0.1:1/postes/appairage", std::nullopt});
    EXPECT_EQ(securite::requetes_v2::v2_requete(coeur, "compte", "GET", "/comptes/v2/moi", {}, std::nullopt).erreur(),
              securite::requetes_v2::INTROUVABLE);
}

TEST(CompteRefus, RefusDeCode) {
    EXPECT_TRUE(securite::requetes_v2::est_refus_de_code(R"({"erreur":"CODE_EXPIRE"})"));
    EXPECT_TRUE(securite::requetes_v2::est_refus_de_code(R"({"code":"CODE_INVALIDE","erreur":"x"})"));
    // A "motif" of "session" wins over an error that looks like a code refusal. The lines around
    // it set the other limits: the CODE_ prefix counts in "erreur" or in "code", "CODE" without
    // the underscore does not, and text that is not JSON is no match.
    EXPECT_FALSE(securite::requetes_v2::est_refus_de_code(R"({"motif":"session","erreur":"CODE_EXPIRE"})"));
    EXPECT_FALSE(securite::requetes_v2::est_refus_de_code(R"({"erreur":"CODE"})"));
    EXPECT_FALSE(securite::requetes_v2::est_refus_de_code("CODE_X"));
    EXPECT_TRUE(securite::requetes_v2::hote_editeur("quorlin.re"));
    EXPECT_TRUE(securite::requetes_v2::hote_editeur("app.quorlin.re"));
    // The name must match whole or follow a dot. "evilquorlin.re" ends with the right letters but
    // has no dot before them, and "quorlin.re.evil.fr" has the name only at its start.
    EXPECT_FALSE(securite::requetes_v2::hote_editeur("evilquorlin.re"));
    EXPECT_FALSE(securite::requetes_v2::hote_editeur("quorlin.re.evil.fr"));
}

// Adds the native services, with a fake polkit that grants the one action they ask for. services
// is optional because it needs the address of polkit and so is built in SetUp; being declared
// after polkit, it is also destroyed first. Downloads go to a temporary folder. SetUp has to call
// Compte::SetUp itself, or there would be neither accounts nor service address.
struct CompteAppareil : Compte {
    faux::PolkitFaux polkit;
    std::optional<natif::services_linux::ServicesNatifsLinux> services;
    void SetUp() override {
        Compte::SetUp();
        polkit.autoriser({std::string(natif::services_linux::ACTION_POLKIT)});
        services.emplace(essai.coffre, natif::services_linux::ConfigurationNatif{.module_pkcs11 = std::nullopt,
                                                                                .etiquette_jeton = std::nullopt,
                                                                                .adresse_bus_polkit = polkit.adresse(),
                                                                                .telechargements = telechargements.chemin()});
    }
};

TEST_F(CompteAppareil, DefiSigneIciVerifieParLeService) {
    ASSERT_TRUE(connecter("+33611111111"));
    auto cle = natif::securite::creer_cle(*services);
    ASSERT_TRUE(cle) << cle.erreur();
    const auto enregistree = requete("POST", "/comptes/v2/appareil/cle", Valeur{{"clePublique", *cle->clePublique}});
    // The service was sent only the public key and answers with the same identifier as the device,
    // so both sides derive it from the key in the same way.
    EXPECT_EQ(enregistree["corps"]["cleId"], *cle->cleId);

    // Signed out, the device signs the service's challenge and is let in again.
    ASSERT_TRUE(securite::session_v2::v2_session(coeur, std::nullopt, std::nullopt));
    const auto defi = requete("POST", "/comptes/v2/appareil/defi", Valeur{{"compte", "compte-A"}})["corps"]["defi"].get<std::string>();
    // The challenge is signed with spaces around it, yet the service accepts the signature for the
    // bare text below: signer_defi has to trim its input before signing.
    auto signature = natif::securite::signer_defi(*services, "  " + defi + " ", std::nullopt);
    ASSERT_TRUE(signature) << signature.erreur();
    EXPECT_EQ(signature->cleId, *cle->cleId);
    // A P1363 signature is r and s side by side, 64 bytes at 32 each. In base64 that makes 22
    // groups of 4 characters, 64 / 3 rounded up, hence 88.
    EXPECT_EQ(signature->signatureP1363.size(), 88u);
    const auto connexion = requete("POST", "/comptes/v2/appareil/connexion",
                                   Valeur{{"compte", "compte-A"}, {"defi", defi}, {"signature", signature->signature}});
    EXPECT_EQ(connexion["statut"], 200);
    EXPECT_EQ(connexion["corps"]["compte"], "compte-A");

    // Another challenge with a signature of the old one is refused by the service.
    const auto autre = requete("POST", "/comptes/v2/appareil/defi", Valeur{{"compte", "compte-A"}})["corps"]["defi"];
    EXPECT_EQ(requete("POST", "/comptes/v2/appareil/connexion",
                      Valeur{{"compte", "compte-A"}, {"defi", autre}, {"signature", signature->signature}})["statut"],
              401);
}

TEST_F(CompteAppareil, ExportEnregistreDansTelechargements) {
    ASSERT_TRUE(connecter("+33611111111"));
    const auto lien = requete("POST", "/comptes/v2/compte/export")["corps"]["lien"].get<std::string>();
    auto enregistre = securite::requetes_v2::v2_telecharger_export(coeur, *services, lien, "2026-12-15");
    ASSERT_TRUE(enregistre) << enregistre.erreur();
    // "emplacement" is a label to show the user, not a path: the file itself is in the temporary
    // folder given to the services, where it is opened just below.
    EXPECT_EQ(*enregistre, (Valeur{{"nom", "quorlin-export-2026-12-15.json"}, {"emplacement", "Téléchargements"}}));
    std::ifstream fichier(telechargements / "quorlin-export-2026-12-15.json");
    std::string texte((std::istreambuf_iterator<char>(fichier)), {});
    EXPECT_NE(texte.find("compte-A"), std::string::npos);
    // The same link again: a numbered name. A second export the same day: the service says no.
    auto encore = securite::requetes_v2::v2_telecharger_export(coeur, *services, lien, "2026-12-15");
    ASSERT_TRUE(encore);
    EXPECT_EQ((*encore)["nom"], "quorlin-export-2026-12-15 (2).json");
    // A link naming the maker's own host is fetched from the configured service all the same:
    // the session's token goes nowhere else.
    auto editeur = securite::requetes_v2::v2_telecharger_export(coeur, *services, "https://App.Quorlin.re" + lien, "2026-12-15");
    ASSERT_TRUE(editeur) << editeur.erreur();
    EXPECT_EQ((*editeur)["nom"], "quorlin-export-2026-12-15 (3).json");
    const auto jeton = securite::session_v2::lire_session_mobile(*essai.coffre)->jeton;
    const auto telechargement = requetes_recues().back();
    EXPECT_EQ(telechargement["chemin"], "/comptes/v2/compte/export/telecharger");
    EXPECT_EQ(telechargement["entetes"].value("authorization", telechargement["entetes"].value("Authorization", "")),
              "Bearer " + jeton);
    // Only asking for an export is limited to one a day: the three downloads of the first link
    // above all went through.
    EXPECT_EQ(requete("POST", "/comptes/v2/compte/export")["statut"], 429);

    // Addresses refused before anything is sent.
    const auto envoyees = requetes_recues().size();
    // Each address breaks one rule: a foreign host, a user name before the host, an explicit port,
    // a path inside the token, and a path other than the export's. The count of requests taken
    // just before shows that none of them reached the service.
    for (std::string_view refuse : {"https://evil.fr/comptes/v2/compte/export/telecharger?jeton=x",
                                    "https://a@app.quorlin.re/comptes/v2/compte/export/telecharger?jeton=x",
                                    "https://app.quorlin.re:8443/comptes/v2/compte/export/telecharger?jeton=x",
                                    "/comptes/v2/compte/export/telecharger?jeton=../x", "/comptes/v2/autre"})
        EXPECT_EQ(securite::requetes_v2::v2_telecharger_export(coeur, *services, refuse, "2026-12-15").erreur(),
                  securite::requetes_v2::ADRESSE_REFUSEE)
            << refuse;
    EXPECT_EQ(requetes_recues().size(), envoyees);
    // An expired link.
    EXPECT_EQ(securite::requetes_v2::v2_telecharger_export(coeur, *services, "/comptes/v2/compte/export/telecharger?jeton=",
                                                 "2026-12-15")
                  .erreur(),
              "Le lien d'export a expiré : relancez l'export.");
}

TEST_F(CompteAppareil, PieceJointe) {
    ASSERT_TRUE(connecter("+33611111111"));
    service.commander({{"commande", "piece"}, {"id", "photo-1.jpg"}, {"mime", "image/jpeg; q=1"}, {"donnees", "octets"}});
    // With nullopt in place of "poste" the attachment is read under the account's session, which
    // is why this test signs in first.
    auto piece = securite::requetes_v2::v2_lire_piece(coeur, "/v2/piece/photo-1.jpg", std::nullopt);
    ASSERT_TRUE(piece) << piece.erreur();
    // The type loses its "; q=1" parameter, and the content comes back in base64: the 6 bytes of
    // "octets" make 8 characters without padding.
    EXPECT_EQ(*piece, (Valeur{{"donnees", "b2N0ZXRz"}, {"mime", "image/jpeg"}}));
    EXPECT_EQ(securite::requetes_v2::v2_lire_piece(coeur, "/v2/piece/absente.jpg", std::nullopt).erreur(), "Pièce indisponible.");
    // The extra slash makes the address itself unreadable, which gives a different message from
    // the well-formed but unknown name on the line above.
    EXPECT_EQ(securite::requetes_v2::v2_lire_piece(coeur, "/v2/piece/a/b", std::nullopt).erreur(), "Adresse du fichier illisible.");
}

}  // namespace
}  // namespace quorlin::coeur
