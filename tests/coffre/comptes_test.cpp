/*
 * Checks how account records and the TURN password are read from the vault and written to it. The
 * tests plant raw text in an in-memory CoffreMemoire, or make its reads or writes fail, then
 * compare what the lire_ and ecrire_ functions return. A read that yields nothing answers
 * std::nullopt without a reason, while a failed write carries the vault's error text. The stored
 * JSON is pinned byte for byte, and a last test runs both JSON readers over damaged records.
 */
#include "coffre/comptes.hpp"

#include "faux/coffre_memoire.hpp"

#include <gtest/gtest.h>

#include <random>

namespace quorlin::coffre::comptes {
namespace {

using faux::CoffreMemoire;
namespace entrees = coffre::entrees;

TEST(Comptes, LectureDuCompteStandard) {
    struct Cas {
        const char* nom;
        std::string texte;
        std::optional<CompteStandard> attendu;
    };
    // Unknown keys are skipped whatever they hold, and a missing known key leaves its field empty:
    // "MotDePasse" is merely unknown, so motDePasse stays "". A known key given twice, or holding
    // null or a number, refuses the whole record and not just that field.
    const Cas cas[] = {
        {"complet", R"({"serveur":"sip.cabinet.re:5061","utilisateur":"201","motDePasse":"p"})",
         CompteStandard{"sip.cabinet.re:5061", "201", "p"}},
        {"serveur seul", R"({"serveur":"s"})", CompteStandard{"s", "", ""}},
        {"objet vide", "{}", CompteStandard{}},
        {"clé en plus, même un objet", R"({"serveur":"s","x":{"a":[1,null]},"y":null,"utilisateur":"u"})",
         CompteStandard{"s", "u", ""}},
        {"casse différente ignorée", R"({"MotDePasse":"p","serveur":"s"})", CompteStandard{"s", "", ""}},
        {"blancs autour", " \t\r\n{\"serveur\":\"s\"} \n\n", CompteStandard{"s", "", ""}},
        {"clé en double", R"({"utilisateur":"a","serveur":"s","utilisateur":"b"})", std::nullopt},
        {"mot de passe nul", R"({"serveur":"s","motDePasse":null})", std::nullopt},
        {"nombre", R"({"serveur":5060})", std::nullopt},
        {"texte après", R"({"serveur":"s"}x)", std::nullopt},
        {"second objet après", R"({"serveur":"s"} {})", std::nullopt},
        {"tableau", R"(["s","u","p"])", std::nullopt},
        {"chaîne", R"("s")", std::nullopt},
        {"vide", "", std::nullopt},
        {"tronqué", R"({"serveur":"s")", std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        CoffreMemoire coffre;
        coffre.poser(entrees::COMPTE_STANDARD, c.texte);
        EXPECT_EQ(lire_compte_standard(coffre), c.attendu);
    }
}

TEST(Comptes, LectureDuCompteSip) {
    CoffreMemoire coffre;
    EXPECT_EQ(lire_compte_sip(coffre), std::nullopt);

    coffre.poser(entrees::COMPTE_SIP,
                 R"({"transport":"tls","utilisateur":"u","domaine":"d","nomAffiche":"Accueil","autre":1})");
    // Fields absent from the text keep their initial values here, so the comparison also catches a
    // motDePasse, proxy or identifiantAuth filled by mistake.
    CompteSip attendu;
    attendu.utilisateur = "u";
    attendu.domaine = "d";
    attendu.nomAffiche = "Accueil";
    attendu.transport = "tls";
    EXPECT_EQ(lire_compte_sip(coffre), attendu);

    // One null in a known field refuses the record; the valid utilisateur is not returned alone.
    coffre.poser(entrees::COMPTE_SIP, R"({"utilisateur":"u","proxy":null})");
    EXPECT_EQ(lire_compte_sip(coffre), std::nullopt);

    // The page may send the account as an array; the vault keeps an object, and reads only that.
    for (const char* tableau : {R"(["u","p","d","","","",""])", R"( ["u"])", "[]"}) {
        SCOPED_TRACE(tableau);
        // The first array has seven strings, as many as a stored SIP record has fields, so it is
        // refused for its shape and not its length.
        coffre.poser(entrees::COMPTE_SIP, tableau);
        EXPECT_EQ(lire_compte_sip(coffre), std::nullopt);
    }
}

TEST(Comptes, UnePanneDuCoffreDonneAucunCompteEtLeProchainAppelReessaie) {
    CoffreMemoire coffre;
    coffre.poser(entrees::COMPTE_STANDARD, R"({"serveur":"s"})");
    coffre.poser(entrees::TURN_MOT_DE_PASSE, "relais");
    coffre.echouer_lecture();
    EXPECT_EQ(lire_compte_standard(coffre), std::nullopt);
    EXPECT_EQ(lire_mot_de_passe_turn(coffre), std::nullopt);
    // Passing std::nullopt ends the failure. The entries are not planted again, so the values
    // below prove that the failed reads neither erased them nor were remembered.
    coffre.echouer_lecture(std::nullopt);
    EXPECT_EQ(lire_compte_standard(coffre), (CompteStandard{"s", "", ""}));
    EXPECT_EQ(lire_mot_de_passe_turn(coffre), "relais");
}

TEST(Comptes, MotDePasseTurn) {
    CoffreMemoire coffre;
    EXPECT_EQ(lire_mot_de_passe_turn(coffre), std::nullopt);
    // An empty entry counts as no password: the answer is std::nullopt, not "".
    coffre.poser(entrees::TURN_MOT_DE_PASSE, "");
    EXPECT_EQ(lire_mot_de_passe_turn(coffre), std::nullopt);
    // Plain text, not JSON, handed back unchanged.
    coffre.poser(entrees::TURN_MOT_DE_PASSE, " \"x\" ");
    EXPECT_EQ(lire_mot_de_passe_turn(coffre), " \"x\" ");
}

TEST(Comptes, FormeRangee) {
    CoffreMemoire coffre;
    ASSERT_TRUE(ecrire_compte_standard(coffre, {"s:5060", "201", "mot \"de\" passe"}));
    EXPECT_EQ(coffre.entrees().at("compte-standard"),
              R"({"serveur":"s:5060","utilisateur":"201","motDePasse":"mot \"de\" passe"})");

    CompteSip sip;
    sip.utilisateur = "u";
    sip.motDePasse = "p";
    ASSERT_TRUE(ecrire_compte_sip(coffre, sip));
    // Empty fields are written too, so a stored record has its seven keys in a fixed order.
    EXPECT_EQ(coffre.entrees().at("compte-sip"),
              R"({"utilisateur":"u","motDePasse":"p","domaine":"","proxy":"","identifiantAuth":"",)"
              R"("nomAffiche":"","transport":""})");
    EXPECT_EQ(lire_compte_sip(coffre), sip);

    coffre.echouer_ecriture("écriture dans le coffre impossible : panne");
    auto echec = ecrire_compte_sip(coffre, sip);
    ASSERT_FALSE(echec);
    EXPECT_EQ(echec.erreur(), "écriture dans le coffre impossible : panne");
}

TEST(Comptes, ChampsReconnus) {
    // Names match by exact case and belong to one record: "domaine" is unknown to the standard
    // account, "serveur" to the SIP one.
    EXPECT_EQ(champ_compte_standard("motDePasse"), ChampCompteStandard::motDePasse);
    EXPECT_EQ(champ_compte_standard("MotDePasse"), std::nullopt);
    EXPECT_EQ(champ_compte_standard("domaine"), std::nullopt);
    EXPECT_EQ(champ_compte_sip("identifiantAuth"), ChampCompteSip::identifiantAuth);
    EXPECT_EQ(champ_compte_sip("transport"), ChampCompteSip::transport);
    EXPECT_EQ(champ_compte_sip("serveur"), std::nullopt);
}

// Whatever the entry holds, the readers answer: bytes of a valid record cut, repeated or
// replaced at random, and deep nesting.
TEST(Comptes, LesLecteursSontTotaux) {
    const std::string modele = R"({"utilisateur":"u","motDePasse":"p\u00e9","domaine":"d","x":[1,{"y":2}]})";
    // The fixed seed gives the same mutations on each run, so a failure can be replayed.
    std::mt19937 alea(20240611);
    CoffreMemoire coffre;
    for (int i = 0; i < 3000; ++i) {
        std::string texte = modele;
        for (int n = 0; n < 1 + i % 4; ++n) {
            // The extra position lets an insertion append at the end; erasing and replacing skip
            // it, as no byte is there.
            std::size_t position = alea() % (texte.size() + 1);
            switch (alea() % 3) {
                case 0: texte.insert(position, 1, static_cast<char>(alea() % 256)); break;
                case 1: if (position < texte.size()) texte.erase(position, 1); break;
                default: if (position < texte.size()) texte[position] = static_cast<char>(alea() % 256);
            }
        }
        // Both results are dropped because a mutated text may still be valid; the loop only
        // requires that the readers return.
        coffre.poser(entrees::COMPTE_SIP, texte);
        coffre.poser(entrees::COMPTE_STANDARD, texte);
        (void)lire_compte_sip(coffre);
        (void)lire_compte_standard(coffre);
    }
    // A reader recursing once per bracket with no depth limit could exhaust the stack here.
    coffre.poser(entrees::COMPTE_SIP, std::string(100000, '[') + std::string(100000, ']'));
    EXPECT_EQ(lire_compte_sip(coffre), std::nullopt);
    // This time the depth sits under an unknown key, where a value is being skipped and not
    // stored.
    coffre.poser(entrees::COMPTE_SIP, "{\"x\":" + std::string(100000, '{'));
    EXPECT_EQ(lire_compte_sip(coffre), std::nullopt);
}

}  // namespace
}  // namespace quorlin::coffre::comptes
