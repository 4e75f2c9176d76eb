/*
 * Checks, on real files, that a write either replaces its target whole or leaves it untouched, and
 * that stored files are read and set aside under strict rules. Each file test works in its own
 * temporary folder. The writer goes through a sibling file named by chemin_temporaire, which the
 * tests use both to plant obstacles at that name and to verify that nothing stays there
 * afterwards. Errors are compared as full texts, system message and number included. One test
 * installs a simulated write failure, which must be removed before later writes.
 */
#include "coffre/fichier_local.hpp"
#include "coffre/processus.hpp"
#include "faux/dossier_temporaire.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>

namespace quorlin::coffre::fichier_local {
namespace {

namespace fs = std::filesystem;
using essai::lire_fichier;

// Gives the permission bits of the name itself, since lstat does not follow a link. If lstat
// fails, the zeroed structure yields 0, which matches neither 0600 nor 0700, so the comparison
// fails.
unsigned mode(const fs::path& chemin) {
    struct stat etat {};
    ::lstat(chemin.c_str(), &etat);
    // The mask drops the file type bits: a regular file with st_mode 0100600 gives 0600.
    return etat.st_mode & 0777;
}

TEST(EcritureAtomique, CheminTemporaire) {
    struct Cas {
        const char* cible;
        const char* temporaire;
    };
    // Only the last extension is replaced, so "a.b.c" gives "a.b.tmp". A name without one gets
    // .tmp added, and a leading dot does not start an extension: ".cache" gives ".cache.tmp".
    // Targets that differ only in their last extension therefore share one temporary name.
    const Cas cas[] = {
        {"/d/reglages.json", "/d/reglages.tmp"},
        {"/d/historique.qrp", "/d/historique.tmp"},
        {"/d/enregistrements/1712-3.flac.qrp", "/d/enregistrements/1712-3.flac.tmp"},
        {"/d/baresip", "/d/baresip.tmp"},
        {"/d/a.b.c", "/d/a.b.tmp"},
        {"/d/.cache", "/d/.cache.tmp"},
        {"standard-ca.pem", "standard-ca.tmp"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.cible);
        EXPECT_EQ(chemin_temporaire(c.cible).string(), c.temporaire);
    }
}

TEST(EcritureAtomique, CreeLesDossiersEtRemplaceLaCible) {
    faux::DossierTemporaire dossier;
    const fs::path cible = dossier.chemin() / "donnees" / "e2e" / "noms.qrp";
    // Neither "donnees" nor "e2e" exists yet; the write creates both, and each must be closed to
    // other users, not just the innermost.
    ASSERT_TRUE(ecrire_fichier_atomique(cible, "premier contenu, plus long"));
    EXPECT_EQ(lire_fichier(cible), "premier contenu, plus long");
    EXPECT_EQ(mode(cible), 0600u);
    EXPECT_EQ(mode(cible.parent_path()), 0700u);
    EXPECT_EQ(mode(cible.parent_path().parent_path()), 0700u);

    // The length is explicit because a C string would stop at the zero byte: 6 + 1 + 6 = 13. The
    // new content is also shorter than the first, so any old bytes left behind would show.
    ASSERT_TRUE(ecrire_fichier_atomique(cible, std::string_view("second\0octets", 13)));
    EXPECT_EQ(lire_fichier(cible), std::string("second\0octets", 13));
    EXPECT_FALSE(fs::exists(chemin_temporaire(cible)));
    // Counts the folder's entries: the target must be alone, whatever name a leftover might have.
    EXPECT_EQ(std::distance(fs::directory_iterator(cible.parent_path()), fs::directory_iterator()), 1);
}

TEST(EcritureAtomique, UnReliquatTemporaireEstTronqueEtReutilise) {
    faux::DossierTemporaire dossier;
    const fs::path cible = dossier.chemin() / "reglages.json";
    // The leftover is longer than "{}", so if its bytes were kept the target would end with some
    // of them.
    ASSERT_TRUE(ecrire_fichier_atomique(chemin_temporaire(cible), "un long reste d'une écriture interrompue"));
    ASSERT_TRUE(ecrire_fichier_atomique(cible, "{}"));
    EXPECT_EQ(lire_fichier(cible), "{}");
    EXPECT_FALSE(fs::exists(chemin_temporaire(cible)));
}

TEST(EcritureAtomique, EchecsSansToucherLaCible) {
    faux::DossierTemporaire dossier;
    const fs::path racine = dossier.chemin();

    // The parent "folder" is a file: nothing is written.
    ASSERT_TRUE(ecrire_fichier_atomique(racine / "fichier", "x"));
    auto echec = ecrire_fichier_atomique(racine / "fichier" / "cible.json", "y");
    ASSERT_FALSE(echec);
    EXPECT_EQ(echec.erreur(), "Not a directory (os error 20)");

    // A folder that cannot be written: the target keeps its content.
    ASSERT_TRUE(ecrire_fichier_atomique(racine / "ferme" / "poste-standard.json", "ancien"));
    // Read and search stay allowed, so the old content can still be checked, but no temporary file
    // can be created in the folder.
    fs::permissions(racine / "ferme", fs::perms::owner_read | fs::perms::owner_exec);
    if (::access((racine / "ferme").c_str(), W_OK) != 0) {  // root writes anyway
        echec = ecrire_fichier_atomique(racine / "ferme" / "poste-standard.json", "nouveau");
        ASSERT_FALSE(echec);
        EXPECT_EQ(echec.erreur(), "Permission denied (os error 13)");
        EXPECT_EQ(lire_fichier(racine / "ferme" / "poste-standard.json"), "ancien");
    }
    // Write permission must come back, or the file inside could not be deleted with the folder.
    fs::permissions(racine / "ferme", fs::perms::owner_all);
}

// Whatever holds the temporary file's name is never written through: not a link (its target
// stays intact), not a pipe (the open would wait for a reader for ever).
TEST(EcritureAtomique, LeTemporaireEstToujoursUnFichierNeuf) {
    faux::DossierTemporaire dossier;
    const fs::path racine = dossier.chemin();
    ASSERT_TRUE(ecrire_fichier_atomique(racine / "victime", "intacte"));
    // Each function plants one kind of obstacle at the path it receives. An ASSERT inside it
    // leaves only that function, not the test, so the loop would still go on to the write.
    const std::pair<const char*, std::function<void(const fs::path&)>> cas[] = {
        {"lien", [&](const fs::path& t) { fs::create_symlink(racine / "victime", t); }},
        {"tube", [](const fs::path& t) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); }},
        {"reste", [](const fs::path& t) { ASSERT_TRUE(ecrire_fichier_atomique(t, "reste d'une écriture interrompue")); }},
    };
    for (const auto& [nom, planter] : cas) {
        SCOPED_TRACE(nom);
        const fs::path cible = racine / "historique.qrp";
        planter(chemin_temporaire(cible));
        ASSERT_TRUE(ecrire_fichier_atomique(cible, nom));
        EXPECT_EQ(lire_fichier(cible), nom);
        // symlink_status examines the name without following it; a plain exists would report a
        // dangling link as absent.
        EXPECT_FALSE(fs::exists(fs::symlink_status(chemin_temporaire(cible))));
        EXPECT_EQ(lire_fichier(racine / "victime"), "intacte");
    }
}

// A failed write leaves the target as it was and nothing beside it: the disk full while writing,
// or a folder in the target's place making the rename fail.
TEST(EcritureAtomique, UnEchecNeLaissePasDeTemporaire) {
    faux::DossierTemporaire dossier;
    const fs::path cible = dossier.chemin() / "historique.qrp";
    ASSERT_TRUE(ecrire_fichier_atomique(cible, "ancien"));
    // The hook receives the path being written and answers with an errno to simulate, or nothing
    // to let the write proceed. Comparing with cible confines the failure to this file.
    simuler_panne_ecriture([&](const fs::path& c) { return c == cible ? std::optional<int>(ENOSPC) : std::nullopt; });
    auto echec = ecrire_fichier_atomique(cible, "nouveau");
    // Removed before the first ASSERT, which would otherwise leave the test with the failure still
    // installed.
    simuler_panne_ecriture(nullptr);
    ASSERT_FALSE(echec);
    EXPECT_EQ(echec.erreur(), "No space left on device (os error 28)");
    EXPECT_EQ(lire_fichier(cible), "ancien");
    EXPECT_FALSE(fs::exists(chemin_temporaire(cible)));

    fs::remove(cible);
    // The target is now a folder that is not empty, and a file cannot be renamed over a folder.
    // The error thus comes at the last step, once the temporary file is complete.
    fs::create_directories(cible / "occupe");
    echec = ecrire_fichier_atomique(cible, "contenu complet");
    ASSERT_FALSE(echec);
    EXPECT_EQ(echec.erreur(), "Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(cible));
    EXPECT_FALSE(fs::exists(chemin_temporaire(cible)));

    fs::remove_all(cible);
    // A normal write after both failures shows that they left nothing behind that blocks the next
    // one.
    ASSERT_TRUE(ecrire_fichier_atomique(cible, "ensuite"));
    EXPECT_EQ(lire_fichier(cible), "ensuite");
    EXPECT_FALSE(fs::exists(chemin_temporaire(cible)));
}

// Two writers of one target share its temporary file; each write must still land whole, and a
// reader sees only whole contents.
TEST(EcritureAtomique, EcrivainsConcurrentsEtLecteur) {
    faux::DossierTemporaire dossier;
    const fs::path cible = dossier.chemin() / "reglages.json";
    constexpr int ECRIVAINS = 6;
    std::vector<std::string> contenus;
    // Each content has its own letter and length, from 65536 bytes for i = 0 to 86031 for i = 5,
    // so a mixed or cut file equals none of them.
    for (int i = 0; i < ECRIVAINS; ++i)
        contenus.push_back(std::string(static_cast<std::size_t>(64 * 1024 + i * 4099), static_cast<char>('a' + i)));
    // The target must exist before the reader starts, or its first read could find no file and be
    // counted as partial.
    ASSERT_TRUE(ecrire_fichier_atomique(cible, contenus[0]));

    std::atomic<bool> fini{false};
    // The threads only count problems; the main thread checks the totals once they have been
    // joined.
    std::atomic<int> echecs{0}, lectures_partielles{0};
    std::thread lecteur([&] {
        while (!fini) {
            std::string lu = lire_fichier(cible);
            if (std::find(contenus.begin(), contenus.end(), lu) == contenus.end()) ++lectures_partielles;
        }
    });
    std::vector<std::thread> ecrivains;
    for (int i = 0; i < ECRIVAINS; ++i)
        ecrivains.emplace_back([&, i] {
            for (int n = 0; n < 40; ++n)
                if (!ecrire_fichier_atomique(cible, contenus[static_cast<std::size_t>(i)])) ++echecs;
        });
    // The writers are joined before fini is set, so the reader keeps running through the whole of
    // their 240 writes.
    for (auto& e : ecrivains) e.join();
    fini = true;
    lecteur.join();

    EXPECT_EQ(echecs, 0);
    EXPECT_EQ(lectures_partielles, 0);
    // Which writer comes last is not fixed, so any one of the contents is accepted.
    EXPECT_NE(std::find(contenus.begin(), contenus.end(), lire_fichier(cible)), contenus.end());
    EXPECT_FALSE(fs::exists(chemin_temporaire(cible)));
}

// Stored files are read only when they are regular files, and only up to their limit.
TEST(LectureStockee, FichiersNonLusOuTropGrands) {
    faux::DossierTemporaire dossier;
    const fs::path racine = dossier.chemin();
    ASSERT_TRUE(ecrire_fichier_atomique(racine / "juste", std::string(100, 'a')));
    ASSERT_TRUE(ecrire_fichier_atomique(racine / "vide", ""));
    ASSERT_TRUE(ecrire_fichier_atomique(racine / "long", std::string(101, 'a')));
    ASSERT_EQ(::mkfifo((racine / "tube").c_str(), 0600), 0);
    fs::create_directories(racine / "dossier");
    // A link to a device that never ends. It must come back NonLisible and not TropGrand, so it is
    // refused for its kind and not after reading up to the limit.
    fs::create_symlink("/dev/zero", racine / "sans-fin");
    struct Cas {
        const char* nom;
        EtatLecture etat;
        std::size_t octets;
    };
    // The limit is inclusive: 100 bytes are read, 101 are refused, and then no bytes come back at
    // all. An empty file is Lu, so only etat tells it from a missing or refused one.
    const Cas cas[] = {
        {"juste", EtatLecture::Lu, 100},         {"vide", EtatLecture::Lu, 0},
        {"long", EtatLecture::TropGrand, 0},     {"absent", EtatLecture::Absent, 0},
        {"tube", EtatLecture::NonLisible, 0},    {"dossier", EtatLecture::NonLisible, 0},
        {"sans-fin", EtatLecture::NonLisible, 0},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        const auto lu = lire_fichier_stocke(racine / c.nom, 100);
        EXPECT_EQ(lu.etat, c.etat);
        EXPECT_EQ(lu.octets.size(), c.octets);
    }
}

// Each damaged copy is kept: a later one never replaces an earlier one.
TEST(LectureStockee, CopiesMisesDeCoteNumerotees) {
    faux::DossierTemporaire dossier;
    const fs::path cible = dossier.chemin() / "historique.qrp";
    for (const char* contenu : {"premier", "deuxième", "troisième"}) {
        ASSERT_TRUE(ecrire_fichier_atomique(cible, contenu));
        // Moving the file frees its name, which lets the next turn write a new one there. The
        // first copy has no number and the second takes -2.
        EXPECT_TRUE(mettre_de_cote(cible));
        EXPECT_FALSE(fs::exists(cible));
    }
    EXPECT_EQ(lire_fichier(dossier.chemin() / "historique.illisible"), "premier");
    EXPECT_EQ(lire_fichier(dossier.chemin() / "historique-2.illisible"), "deuxième");
    EXPECT_EQ(lire_fichier(dossier.chemin() / "historique-3.illisible"), "troisième");
    EXPECT_FALSE(mettre_de_cote(cible));  // nothing left to move
}

}  // namespace
}  // namespace quorlin::coffre::fichier_local
