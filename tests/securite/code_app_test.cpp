// The application lock code over an in-memory vault and a clock the test drives: weak codes,
// the counted failures and their waits, the final lock, the old-code rule, and the stored
// records read strictly.

#include "commun/base64.hpp"
#include "commun/json.hpp"
#include "faux/coeur_essai.hpp"
#include "securite/code_app.hpp"

#include <gtest/gtest.h>

namespace quorlin::securite::code_app {
namespace {

namespace entrees = coffre::coffre::entrees;

constexpr std::int64_t MUR_MS = 1'700'000'000'000;

struct CodeApp : ::testing::Test {
    faux::CoeurEssai essai;
    Coeur& coeur = *essai.coeur;

    void SetUp() override { essai.coffre->poser(entrees::COMPTE_TITULAIRE, "compte-A"); }

    Verification verifier(std::string_view code) {
        auto v = code_app_verifier(coeur, code);
        EXPECT_TRUE(v) << v.erreur();
        return v ? *v : Verification{};
    }
    Essais essais() { return *commun::json::lire<Essais>(essai.coffre->entrees().at(std::string(entrees::CODE_APP_ESSAIS))); }
};

TEST(CodeAppFaible, CodesRefusesEtAcceptes) {
    for (std::string_view faible : {"1234", "9876", "5555", "1212", "2580", "1987", "2030", "0123", "3210", "1004", "0852"})
        EXPECT_TRUE(code_app_faible(faible)) << faible;
    for (std::string_view bon : {"2031", "1939", "1357", "8520", "9012", "7890"}) EXPECT_FALSE(code_app_faible(bon)) << bon;
}

TEST_F(CodeApp, DefinitionRefusee) {
    EXPECT_EQ(code_app_definir(coeur, "123", std::nullopt).erreur(), FORMAT);
    EXPECT_EQ(code_app_definir(coeur, "12a4", std::nullopt).erreur(), FORMAT);
    EXPECT_EQ(code_app_definir(coeur, "1234", std::nullopt).erreur(), FAIBLE);
    // No owner and no signed-in account: the code is not even looked at.
    faux::CoeurEssai sans;
    EXPECT_EQ(code_app_definir(*sans.coeur, "12", std::nullopt).erreur(), SESSION_REQUISE);
    // A session with an account: it becomes the owner.
    sans.coffre->poser(entrees::SESSION_MOBILE, R"({"jeton":"aaaaaaaaaaaaaaaaaaaaaaaa","compteId":"compte-B"})");
    ASSERT_TRUE(code_app_definir(*sans.coeur, "2031", std::nullopt));
    EXPECT_EQ(sans.coffre->entrees().at(std::string(entrees::COMPTE_TITULAIRE)), "compte-B");
}

TEST_F(CodeApp, LesEchecsSontComptesPuisAttendusPuisVerrouilles) {
    ASSERT_TRUE(code_app_definir(coeur, "2031", std::nullopt));
    auto rangee = commun::json::lire<EmpreinteRangee>(essai.coffre->entrees().at(std::string(entrees::CODE_APP)));
    ASSERT_TRUE(rangee);
    EXPECT_EQ(rangee->m, 19456u);
    EXPECT_EQ(rangee->sel.size(), 24u);
    EXPECT_EQ(rangee->empreinte.size(), 44u);

    EXPECT_EQ(verifier("1111"), (Verification{.ok = false, .bloqueJusqua = std::nullopt, .essaisRestants = 9, .verrouille = false}));
    EXPECT_EQ(verifier("1111").essaisRestants, 8u);
    const auto troisieme = verifier("1111");
    EXPECT_EQ(troisieme, (Verification{.ok = false, .bloqueJusqua = MUR_MS + 30'000, .essaisRestants = 7, .verrouille = false}));
    // During the wait, even the right code is not looked at, and nothing is counted.
    essai.horloge->avancer(10'000);
    EXPECT_EQ(verifier("2031"), (Verification{.ok = false, .bloqueJusqua = MUR_MS + 30'000, .essaisRestants = 7, .verrouille = false}));
    EXPECT_EQ(essais().erreurs, 3u);
    EXPECT_EQ(code_app_etat(coeur)->bloqueJusqua, MUR_MS + 30'000);
    EXPECT_EQ(code_app_effacer(coeur, std::nullopt).erreur(), BLOQUE);
    EXPECT_EQ(code_app_definir(coeur, "2031", std::nullopt).erreur(), BLOQUE);

    // The waits of the table, one failure after another.
    const std::uint64_t attentes[] = {30, 60, 300, 900, 3600, 3600, 3600};
    for (int echec = 4; echec <= 9; ++echec) {
        essai.horloge->avancer(attentes[echec - 4] * 1000);
        const auto v = verifier("1111");
        EXPECT_EQ(v.essaisRestants, 10u - echec) << echec;
        EXPECT_EQ(v.bloqueJusqua, essai.horloge->horodatage_ms() + static_cast<std::int64_t>(attentes[echec - 3] * 1000))
            << echec;
    }
    essai.horloge->avancer(3600'000);
    EXPECT_EQ(verifier("1111"), (Verification{.ok = false, .bloqueJusqua = std::nullopt, .essaisRestants = 0, .verrouille = true}));
    // Locked for good, the right code included; only a verified sign-in removes it.
    EXPECT_EQ(verifier("2031"), (Verification{.ok = false, .bloqueJusqua = std::nullopt, .essaisRestants = 0, .verrouille = true}));
    EXPECT_EQ(code_app_definir(coeur, "2031", std::nullopt).erreur(), VERROUILLE);
    EXPECT_EQ(code_app_effacer(coeur, "2031").erreur(), VERROUILLE);
    EXPECT_EQ(*code_app_etat(coeur), (EtatCode{.defini = true, .bloqueJusqua = std::nullopt, .verrouille = true}));
    ASSERT_TRUE(retirer_code_app(coeur));
    EXPECT_EQ(*code_app_etat(coeur), EtatCode{});
}

TEST_F(CodeApp, LeBonCodeDeverrouilleEtOuvreUneMinute) {
    ASSERT_TRUE(code_app_definir(coeur, "2031", std::nullopt));
    EXPECT_EQ(verifier("1111").essaisRestants, 9u);
    EXPECT_EQ(verifier("2031"), (Verification{.ok = true, .bloqueJusqua = std::nullopt, .essaisRestants = std::nullopt, .verrouille = false}));
    EXPECT_EQ(essai.coffre->entrees().count(std::string(entrees::CODE_APP_ESSAIS)), 0u);
    // One change without the old code right after, not two.
    ASSERT_TRUE(code_app_definir(coeur, "1357", std::nullopt));
    EXPECT_EQ(code_app_definir(coeur, "8520", std::nullopt).erreur(), ANCIEN_REQUIS);
    EXPECT_TRUE(verifier("1357").ok);
    essai.horloge->avancer(60'000);
    EXPECT_EQ(code_app_effacer(coeur, std::nullopt).erreur(), ANCIEN_REQUIS);
    // A wrong old code counts as a failure.
    EXPECT_EQ(code_app_definir(coeur, "8520", "2031").erreur(), ANCIEN_FAUX);
    EXPECT_EQ(essais().erreurs, 1u);
    EXPECT_EQ(code_app_effacer(coeur, "1357").erreur(), BLOQUE);
    EXPECT_TRUE(verifier("1357").ok);
    ASSERT_TRUE(code_app_effacer(coeur, "1357"));
    EXPECT_FALSE(code_app_etat(coeur)->defini);
    EXPECT_EQ(code_app_verifier(coeur, "1357").erreur(), AUCUN_CODE);
}

TEST_F(CodeApp, UneAttenteSurvitAuRedemarrage) {
    ASSERT_TRUE(code_app_definir(coeur, "2031", std::nullopt));
    for (int i = 0; i < 3; ++i) (void)verifier("1111");
    for (int i = 0; i < 3; ++i) {
        essai.horloge->avancer(i == 0 ? 30'000 : i == 1 ? 60'000 : 300'000);
        (void)verifier("1111");
    }
    // The 6th failure imposed 900 s. The program stops at once and starts again much later: its
    // clock begins near zero, and only the 5 s of this run count.
    essai.horloge->definir_instant(5'000);
    essai.horloge->definir_horodatage(MUR_MS + 86'400'000);
    const auto etat = code_app_etat(coeur);
    ASSERT_TRUE(etat);
    EXPECT_EQ(etat->bloqueJusqua, MUR_MS + 86'400'000 + 895'000);
    EXPECT_EQ(essais().repere_ms, 5'000u);
}

TEST_F(CodeApp, EnregistrementsIllisiblesOuTropCouteux) {
    ASSERT_TRUE(code_app_definir(coeur, "2031", std::nullopt));
    const std::string bon = essai.coffre->entrees().at(std::string(entrees::CODE_APP));
    auto rangee = *commun::json::lire<EmpreinteRangee>(bon);

    // An unreadable counter locks the code.
    essai.coffre->poser(entrees::CODE_APP_ESSAIS, "{pas du json");
    EXPECT_TRUE(code_app_etat(coeur)->verrouille);
    (void)essai.coffre->effacer(entrees::CODE_APP_ESSAIS);

    struct Cas {
        std::function<void(EmpreinteRangee&)> abimer;
        std::string_view erreur;
    };
    const Cas cas[] = {
        {[](EmpreinteRangee& r) { r.v = 2; }, CODE_ILLISIBLE},
        {[](EmpreinteRangee& r) { r.sel = "AAAA"; }, CODE_ILLISIBLE},
        {[](EmpreinteRangee& r) { r.empreinte = "AAAA"; }, CODE_ILLISIBLE},
        {[](EmpreinteRangee& r) { r.p = 0; }, PARAMETRES_INVALIDES},
        // More than the costs of new codes: refused before anything is run or counted.
        {[](EmpreinteRangee& r) { r.m = 4u << 20; }, PARAMETRES_INVALIDES},
        {[](EmpreinteRangee& r) { r.t = 1000; }, PARAMETRES_INVALIDES},
        {[](EmpreinteRangee& r) { r.p = 4; r.m = 19456; }, PARAMETRES_INVALIDES},
    };
    for (const auto& c : cas) {
        auto abimee = rangee;
        c.abimer(abimee);
        essai.coffre->poser(entrees::CODE_APP, commun::json::ecrire(abimee));
        EXPECT_EQ(code_app_verifier(coeur, "2031").erreur(), c.erreur);
        EXPECT_EQ(essai.coffre->entrees().count(std::string(entrees::CODE_APP_ESSAIS)), 0u);
    }
    essai.coffre->poser(entrees::CODE_APP, bon);
    EXPECT_TRUE(verifier("2031").ok);
}

TEST_F(CodeApp, UnCompteurQuiNePeutEtreEcritNeLaissePasEssayer) {
    ASSERT_TRUE(code_app_definir(coeur, "2031", std::nullopt));
    essai.coffre->echouer_ecriture();
    EXPECT_EQ(code_app_verifier(coeur, "2031").erreur(), faux::CoffreMemoire::ECHEC_ECRITURE);
}

}  // namespace
}  // namespace quorlin::securite::code_app
