/*
 * Checks the call history from its JSON text up to the encrypted file on disk. The first tests
 * work in memory: lines are serialised and read back, one defect at a time is put into a valid
 * line, and enumeration names are parsed. The Fichier tests then go through sauver_historique and
 * charger_historique in a temporary folder with a random key. Loading gives an empty list both for
 * an absent file and for an unreadable one, so those tests tell the cases apart by what is left on
 * disk.
 */
#include "coeur/historique.hpp"

#include "coeur/coeur.hpp"
#include "coffre/fichier_local.hpp"
#include "commun/crypto.hpp"
#include "faux/dossier_temporaire.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace quorlin::coeur::historique {
namespace {

namespace fs = std::filesystem;

// Fields other than the id and a fixed start date keep their defaults, so a test sets only what it
// is about and the expected JSON can be written by hand.
LigneHistorique ligne(std::string id) {
    LigneHistorique l;
    l.id = std::move(id);
    l.debut = "2026-12-14T08:00:00.000Z";
    return l;
}

TEST(Historique, MembresOmisOuNuls) {
    auto pleine = ligne("a");
    pleine.fiche = "https://velmorand.example/c/1";
    pleine.sens = SensAppel::Sortant;
    pleine.numero = "0692";
    pleine.nom = "Marie";
    pleine.dureeSecondes = 61;
    pleine.issue = IssueAppel::Messagerie;
    pleine.enregistrement = StatutEnregistrement::EnAttente;
    pleine.note = true;
    pleine.agenceAppelee = "Nord";
    pleine.organisation = "hoarau";
    pleine.video = true;
    pleine.appelService = "c1";
    auto nue = ligne("b");
    nue.issue = IssueAppel::NonRepondu;
    nue.manque = true;
    nue.vu = false;
    // The comparison is on the exact text, so member order counts. The second line shows the two
    // ways of being unset: numero and nom are written as null, while fiche, agenceAppelee,
    // organisation, video and appelService are left out.
    EXPECT_EQ(serialiser_historique({pleine, nue}),
              R"([{"fiche":"https://velmorand.example/c/1","id":"a","sens":"sortant","numero":"0692","nom":"Marie",)"
              R"("debut":"2026-12-14T08:00:00.000Z","dureeSecondes":61,"issue":"MESSAGERIE","manque":false,"vu":true,)"
              R"("enregistrement":"en_attente","note":true,"agenceAppelee":"Nord","organisation":"hoarau",)"
              R"("video":true,"appelService":"c1"},)"
              R"({"id":"b","sens":"entrant","numero":null,"nom":null,"debut":"2026-12-14T08:00:00.000Z",)"
              R"("dureeSecondes":0,"issue":"NON_REPONDU","manque":true,"vu":false,"enregistrement":"aucun",)"
              R"("note":false}])");
    const auto relu = lire_historique(serialiser_historique({pleine, nue}));
    ASSERT_TRUE(relu) << relu.erreur().texte();
    EXPECT_EQ(*relu, (std::vector{pleine, nue}));
}

TEST(Historique, Lecture) {
    using commun::json::Valeur;
    // The start date is just "d" and the line is still accepted: reading requires debut to be
    // present but does not check that it is a date.
    const Valeur base = Valeur::parse(R"({"id":"a","sens":"entrant","debut":"d","dureeSecondes":3,"issue":"ABOUTI",)"
                                      R"("manque":false,"vu":true,"enregistrement":"aucun","note":false})");
    // Works on a copy of the base line, so each case differs from a readable line by one member
    // only.
    const auto avec = [&](std::string_view cle, Valeur valeur) {
        auto objet = base;
        objet[std::string(cle)] = std::move(valeur);
        return "[" + objet.dump() + "]";
    };
    const auto sans = [&](std::string_view cle) {
        auto objet = base;
        objet.erase(std::string(cle));
        return "[" + objet.dump() + "]";
    };
    const std::string seule = "[" + base.dump() + "]";
    struct Cas {
        std::string nom, texte;
        bool lisible;
    };
    // The repeated issue is built by cutting the final "}]" off the text and appending a second
    // member, because a parsed object cannot hold one key twice. Both values are the same, so it
    // is the repetition itself that is refused. One bad line makes the whole list unreadable, even
    // after a good one.
    const Cas cas[] = {
        {"membres facultatifs absents", seule, true},
        {"numero nul", avec("numero", nullptr), true},
        {"membre inconnu", avec("autre", Valeur::array({1})), true},
        {"issue nulle", avec("issue", nullptr), false},
        {"issue répétée", seule.substr(0, seule.size() - 2) + R"(,"issue":"ABOUTI"}])", false},
        {"durée négative", avec("dureeSecondes", -1), false},
        {"durée fractionnaire", avec("dureeSecondes", 1.5), false},
        {"enregistrement inconnu", avec("enregistrement", "inconnu"), false},
        {"vu en texte", avec("vu", "oui"), false},
        {"note manquante", sans("note"), false},
        {"debut manquant", sans("debut"), false},
        {"une ligne fautive parmi d'autres", "[" + base.dump() + R"(,{"id":"b"}])", false},
        {"pas un tableau", base.dump(), false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        EXPECT_EQ(lire_historique(c.texte).ok(), c.lisible);
    }
    auto lu = lire_historique(avec("numero", nullptr));
    ASSERT_TRUE(lu);
    EXPECT_EQ(lu->front().numero, std::nullopt);
    EXPECT_FALSE(lu->front().video);
}

TEST(Historique, Enumerations) {
    EXPECT_EQ(lire_issue("OCCUPE"), IssueAppel::Occupe);
    EXPECT_EQ(lire_issue("occupe"), std::nullopt);
    EXPECT_EQ(lire_statut_enregistrement("local"), StatutEnregistrement::Local);
    EXPECT_EQ(lire_sens("sortant"), SensAppel::Sortant);
}

TEST(Historique, BornerGardeLesPlusRecentes) {
    std::vector<LigneHistorique> lignes;
    // The bound is inclusive, so LIGNES_MAX + 1 lines go in. The newest line is at the front, so
    // the one dropped is the last, whose id is LIGNES_MAX.
    for (std::size_t i = 0; i <= LIGNES_MAX; ++i) lignes.push_back(ligne(std::to_string(i)));
    borner_historique(lignes);
    ASSERT_EQ(lignes.size(), LIGNES_MAX);
    EXPECT_EQ(lignes.front().id, "0");
    EXPECT_EQ(lignes.back().id, std::to_string(LIGNES_MAX - 1));
}

struct Fichier : ::testing::Test {
    // Must stay the first member: fichier and illisible are initialised from it, in declaration
    // order.
    faux::DossierTemporaire dossier;
    coeur::FichierChiffre fichier{dossier / "historique.qrp", commun::crypto::secret_aleatoire(32)};
    fs::path illisible = dossier / "historique.illisible";

    void ecrire_brut(const fs::path& chemin, std::string_view octets) { std::ofstream(chemin, std::ios::binary) << octets; }
    // The key is a parameter so that a test can write a well-formed file that the fixture's own
    // key does not open.
    void ecrire_chiffre(std::string_view texte, const commun::crypto::OctetsSecrets& cle) {
        const auto blob = coffre::fichier_local::chiffrer_local(cle, commun::crypto::octets_de(texte));
        ecrire_brut(fichier.chemin, std::string(blob.begin(), blob.end()));
    }
    std::string lire_brut(const fs::path& chemin) {
        std::ifstream f(chemin, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
};

TEST_F(Fichier, AllerRetour) {
    auto a = ligne("a");
    a.numero = "0692";
    auto b = ligne("b");
    b.video = true;
    ASSERT_EQ(sauver_historique(fichier, {a, b}), std::nullopt);
    EXPECT_NE(lire_brut(fichier.chemin).find("QRPv1"), std::string::npos);
    EXPECT_EQ(charger_historique(fichier), (std::vector{a, b}));
    EXPECT_FALSE(fs::exists(illisible));
}

TEST_F(Fichier, AbsentDonneUnHistoriqueVideSansRienDeplacer) {
    EXPECT_TRUE(charger_historique(fichier).empty());
    EXPECT_FALSE(fs::exists(illisible));
}

TEST_F(Fichier, ImpossibleALireLaisseEnPlace) {
    // A directory at the file's path exists but cannot be read as a file. That is a failure to
    // read, not bad content, so nothing is set aside.
    fs::create_directory(fichier.chemin);
    EXPECT_TRUE(charger_historique(fichier).empty());
    EXPECT_TRUE(fs::is_directory(fichier.chemin));
    EXPECT_FALSE(fs::exists(illisible));
}

TEST_F(Fichier, IllisibleMisDeCote) {
    struct Cas {
        std::string nom;
        std::function<void()> preparer;
    };
    const Cas cas[] = {
        {"autre clé", [&] { ecrire_chiffre("[]", commun::crypto::secret_aleatoire(32)); }},
        {"vide", [&] { ecrire_brut(fichier.chemin, ""); }},
        {"JSON d'autre chose", [&] { ecrire_chiffre(R"({"lignes":[]})", fichier.cle); }},
        {"ligne fautive", [&] { ecrire_chiffre(R"([{"id":"a"}])", fichier.cle); }},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        // Takes up the plain name first, so the unreadable file has to go to the numbered one.
        ecrire_brut(illisible, "ancien");
        c.preparer();
        // Read before loading, because loading moves the file away.
        const auto contenu = lire_brut(fichier.chemin);
        EXPECT_TRUE(charger_historique(fichier).empty());
        EXPECT_FALSE(fs::exists(fichier.chemin));
        // The earlier copy stays; this one takes the next number.
        EXPECT_EQ(lire_brut(illisible), "ancien");
        EXPECT_EQ(lire_brut(dossier / "historique-2.illisible"), contenu);
        // Frees number 2 again for the next case, which expects the same name.
        fs::remove(dossier / "historique-2.illisible");
    }
    // The next save starts a fresh file.
    ASSERT_EQ(sauver_historique(fichier, {ligne("n")}), std::nullopt);
    EXPECT_EQ(charger_historique(fichier).size(), 1u);
}

TEST_F(Fichier, EchecDEcritureRendSonTexte) {
    // The parent "bloque" is about to be created as a regular file, so the path below it cannot be
    // written, whatever the access rights.
    coeur::FichierChiffre dans_un_fichier{dossier / "bloque" / "historique.qrp", fichier.cle};
    ecrire_brut(dossier / "bloque", "pas un dossier");
    const auto echec = sauver_historique(dans_un_fichier, {ligne("a")});
    ASSERT_TRUE(echec);
    EXPECT_NE(echec->find("os error"), std::string::npos) << *echec;
}

}  // namespace
}  // namespace quorlin::coeur::historique
