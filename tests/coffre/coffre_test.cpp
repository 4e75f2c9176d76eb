#include "coffre/coffre.hpp"

#include "plateforme/secrets.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's allocator interface (g++ ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void*);
#define QR_CROCHETS_LIBERATION 1
#endif

namespace quorlin::coffre::coffre {
namespace {

using commun::erreur;
using commun::Resultat;
using plateforme::secrets::EntreeSecrete;

// A store that counts its calls, so a test sees which reads the cache answered.
class MagasinCompteur final : public plateforme::secrets::MagasinSecrets {
public:
    Resultat<std::optional<std::string>> lire(const EntreeSecrete& entree) override {
        ++lectures;
        derniere = entree;
        if (echec_lecture) return erreur(*echec_lecture);
        auto trouve = contenu.find(entree.cible);
        if (trouve == contenu.end()) return std::optional<std::string>{};
        return std::optional<std::string>(trouve->second);
    }
    Resultat<void> ecrire(const EntreeSecrete& entree, std::string_view valeur) override {
        ++ecritures;
        derniere = entree;
        if (echec_ecriture) return erreur(*echec_ecriture);
        contenu[entree.cible] = std::string(valeur);
        return {};
    }
    Resultat<void> effacer(const EntreeSecrete& entree) override {
        ++effacements;
        derniere = entree;
        if (echec_effacement) return erreur(*echec_effacement);
        contenu.erase(entree.cible);
        return {};
    }

    std::map<std::string, std::string> contenu;
    int lectures = 0, ecritures = 0, effacements = 0;
    std::optional<std::string> echec_lecture, echec_ecriture, echec_effacement;
    EntreeSecrete derniere;
};

class CoffreSystemeTest : public ::testing::Test {
protected:
    std::shared_ptr<MagasinCompteur> magasin = std::make_shared<MagasinCompteur>();
    CoffreSysteme coffre{magasin};
};

TEST_F(CoffreSystemeTest, EntreeNommeeParCibleUtilisateurEtService) {
    ASSERT_TRUE(coffre.ecrire("compte-sip", "{}"));
    EXPECT_EQ(magasin->derniere.cible, "compte-sip.Quorlin Ruziz");
    EXPECT_EQ(magasin->derniere.utilisateur, "compte-sip");
    EXPECT_EQ(magasin->derniere.service, "Quorlin Ruziz");
}

TEST_F(CoffreSystemeTest, AbsencesEtEcrituresRepondentSansLeMagasin) {
    // Never written: one store call, then the cached absence.
    for (int i = 0; i < 2; ++i) {
        auto lu = coffre.lire("jamais");
        ASSERT_TRUE(lu);
        EXPECT_FALSE(lu->has_value());
    }
    EXPECT_EQ(magasin->lectures, 1);

    // Erasing a missing entry succeeds and caches the absence.
    ASSERT_TRUE(coffre.effacer("absente"));
    auto lu = coffre.lire("absente");
    ASSERT_TRUE(lu);
    EXPECT_FALSE(lu->has_value());

    // A written value is answered from memory, and a change made outside is not seen.
    ASSERT_TRUE(coffre.ecrire("occupant-poste", "jeton"));
    magasin->contenu["occupant-poste.Quorlin Ruziz"] = "changé dehors";
    lu = coffre.lire("occupant-poste");
    ASSERT_TRUE(lu);
    EXPECT_EQ(lu->value_or("?"), "jeton");
    EXPECT_EQ(magasin->lectures, 1);
}

TEST_F(CoffreSystemeTest, UnePremiereLectureEstMiseEnCache) {
    magasin->contenu["cle-chiffrement-locale.Quorlin Ruziz"] = "clé";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(coffre.lire("cle-chiffrement-locale")->value_or("?"), "clé");
    EXPECT_EQ(magasin->lectures, 1);
}

TEST_F(CoffreSystemeTest, UnEchecNeLaissePasLeNomEnCache) {
    // A failed read caches nothing: the next read asks the store again.
    magasin->echec_lecture = "Platform secure storage failure: x";
    auto lu = coffre.lire("compte-standard");
    ASSERT_FALSE(lu);
    EXPECT_EQ(lu.erreur(), "coffre illisible : Platform secure storage failure: x");
    magasin->echec_lecture.reset();
    magasin->contenu["compte-standard.Quorlin Ruziz"] = "v1";
    EXPECT_EQ(coffre.lire("compte-standard")->value_or("?"), "v1");
    EXPECT_EQ(magasin->lectures, 2);

    // A failed write drops the cached value; the store keeps its own.
    magasin->echec_ecriture = "Couldn't access platform secure storage: y";
    auto ecrit = coffre.ecrire("compte-standard", "v2");
    ASSERT_FALSE(ecrit);
    EXPECT_EQ(ecrit.erreur(), "écriture dans le coffre impossible : Couldn't access platform secure storage: y");
    EXPECT_EQ(coffre.lire("compte-standard")->value_or("?"), "v1");
    EXPECT_EQ(magasin->lectures, 3);

    // A failed erase answers the description alone and drops the cached value too.
    magasin->echec_effacement = "Platform secure storage failure: z";
    auto efface = coffre.effacer("compte-standard");
    ASSERT_FALSE(efface);
    EXPECT_EQ(efface.erreur(), "Platform secure storage failure: z");
    EXPECT_EQ(coffre.lire("compte-standard")->value_or("?"), "v1");
    EXPECT_EQ(magasin->lectures, 4);
}

TEST_F(CoffreSystemeTest, LaValeurEstLimiteeEnUnitesUtf16) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, a surrogate pair in UTF-16
    std::string emojis;
    for (int i = 0; i < 640; ++i) emojis += emoji;
    std::string accents;
    for (int i = 0; i < 1280; ++i) accents += "é";  // 2,560 bytes, 1,280 units
    struct Cas {
        std::string nom;
        std::string valeur;
        bool acceptee;
    };
    const Cas cas[] = {
        {"1280 ASCII", std::string(1280, 'a'), true},
        {"1281 ASCII", std::string(1281, 'a'), false},
        {"640 paires", emojis, true},
        {"640 paires et un", emojis + "a", false},
        {"1280 lettres de deux octets", accents, true},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        magasin->contenu["session-e2e.Quorlin Ruziz"] = "avant";
        ASSERT_TRUE(coffre.lire("session-e2e"));  // whatever it holds, it is now cached
        int ecritures = magasin->ecritures, lectures = magasin->lectures;
        auto ecrit = coffre.ecrire("session-e2e", c.valeur);
        if (c.acceptee) {
            EXPECT_TRUE(ecrit);
            EXPECT_EQ(magasin->contenu["session-e2e.Quorlin Ruziz"], c.valeur);
            EXPECT_EQ(coffre.lire("session-e2e")->value_or("?"), c.valeur);
            EXPECT_EQ(magasin->lectures, lectures);
            ASSERT_TRUE(coffre.effacer("session-e2e"));
        } else {
            ASSERT_FALSE(ecrit);
            EXPECT_EQ(ecrit.erreur(),
                      "écriture dans le coffre impossible : Attribute 'password encoded as UTF-16' is "
                      "longer than platform limit of 2560 chars");
            EXPECT_EQ(magasin->ecritures, ecritures);
            EXPECT_EQ(coffre.lire("session-e2e")->value_or("?"), "avant");
            EXPECT_EQ(magasin->lectures, lectures + 1);
        }
    }
}

TEST_F(CoffreSystemeTest, UnNomTropLongEchoueSansPrefixe) {
    const std::string trop_long(514, 'n');
    const std::string texte = "Attribute 'user' is longer than platform limit of 513 chars";
    auto lu = coffre.lire(trop_long);
    ASSERT_FALSE(lu);
    EXPECT_EQ(lu.erreur(), texte);
    auto ecrit = coffre.ecrire(trop_long, "v");
    ASSERT_FALSE(ecrit);
    EXPECT_EQ(ecrit.erreur(), texte);
    auto efface = coffre.effacer(trop_long);
    ASSERT_FALSE(efface);
    EXPECT_EQ(efface.erreur(), texte);
    EXPECT_EQ(magasin->lectures + magasin->ecritures + magasin->effacements, 0);

    EXPECT_TRUE(coffre.ecrire(std::string(513, 'n'), "v"));
}

#if QR_CROCHETS_LIBERATION
// Watches every block the allocator frees, while the memory is still readable, for a marker.
namespace surveillance {
std::atomic<bool> active{false};
const char* marque = nullptr;
std::size_t taille_marque = 0;
std::atomic<int> blocs_marques{0};

void liberation(const volatile void* bloc) {
    if (!active || !bloc) return;
    auto* octets = const_cast<const void*>(bloc);
    std::size_t taille = __sanitizer_get_allocated_size(octets);
    if (::memmem(octets, taille, marque, taille_marque)) ++blocs_marques;
}
void allocation(const volatile void*, std::size_t) {}
}  // namespace surveillance
#endif

// A store that keeps nothing, so the only copies of a value are the vault's and the test's.
class MagasinSansMemoire final : public plateforme::secrets::MagasinSecrets {
public:
    explicit MagasinSansMemoire(std::string valeur) : valeur_(std::move(valeur)) {}
    Resultat<std::optional<std::string>> lire(const EntreeSecrete&) override {
        return std::optional<std::string>(valeur_);
    }
    Resultat<void> ecrire(const EntreeSecrete&, std::string_view) override { return {}; }
    Resultat<void> effacer(const EntreeSecrete&) override { return {}; }

private:
    std::string valeur_;
};

TEST(CoffreSysteme, LesValeursEnCacheSontEffaceesEnPartant) {
#if QR_CROCHETS_LIBERATION
    static const bool installes = __sanitizer_install_malloc_and_free_hooks(surveillance::allocation,
                                                                            surveillance::liberation) != 0;
    ASSERT_TRUE(installes);
    // A short value lives inside the cache's own node; a long one in a block of its own.
    for (std::string marque : {std::string("c0urt-9!"), std::string(200, 'L') + "-secret-long"}) {
        SCOPED_TRACE(marque.size());
        surveillance::marque = marque.data();
        surveillance::taille_marque = marque.size();
        surveillance::blocs_marques = 0;
        // The test's own copies are moved out of the answers and kept until the count is read.
        std::string copie_lue, copie_c, nouvelle = "autre valeur " + std::string(100, 'n');
        auto magasin = std::make_shared<MagasinSansMemoire>(marque);
        {
            CoffreSysteme coffre(magasin);
            surveillance::active = true;
            // Read from the store, then replaced.
            auto lu = coffre.lire("a");
            ASSERT_TRUE(lu && *lu);
            copie_lue = std::move(**lu);
            ASSERT_TRUE(coffre.ecrire("a", nouvelle));
            // Written, then erased.
            ASSERT_TRUE(coffre.ecrire("b", marque));
            ASSERT_TRUE(coffre.effacer("b"));
            // Written, then dropped with the vault.
            ASSERT_TRUE(coffre.ecrire("c", marque));
            auto lu_c = coffre.lire("c");
            ASSERT_TRUE(lu_c && *lu_c);
            copie_c = std::move(**lu_c);
        }
        surveillance::active = false;
        EXPECT_EQ(copie_c, marque);
        EXPECT_EQ(copie_lue, marque);
        EXPECT_EQ(surveillance::blocs_marques, 0);
    }
#else
    GTEST_SKIP() << "needs AddressSanitizer's allocator hooks";
#endif
}

}  // namespace
}  // namespace quorlin::coffre::coffre
