// The vault against the session's real Secret Service (gnome-keyring in the test environment).
// Each test uses entry names of its own, so suites running in parallel never collide.

#include "coffre/coffre.hpp"
#include "coffre/processus.hpp"
#include "plateforme/secrets.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>

namespace quorlin::coffre::coffre {
namespace {

using plateforme::secrets::creer_magasin_secret_service;
using plateforme::secrets::OptionsSecretService;

// The process id keeps parallel test programs apart and the counter keeps apart the names made
// within one program, so the third call for "verrou" in process 4242 gives "essai-verrou-4242-2".
std::string nom_unique(std::string_view sujet) {
    static std::atomic<int> compteur{0};
    return fmt::format("essai-{}-{}-{}", sujet, ::getpid(), compteur++);
}

// Resolves the running binary through /proc so the tests can start themselves again. readlink adds
// no terminating zero, so the length it returns is what bounds the string; a failure gives an
// empty path.
std::string chemin_programme() {
    char chemin[4096];
    ssize_t n = ::readlink("/proc/self/exe", chemin, sizeof chemin - 1);
    return n > 0 ? std::string(chemin, static_cast<std::size_t>(n)) : std::string();
}

// What one read of `nom` gives: "present:<value>", "absent" or "erreur:<text>".
std::string decrire_lecture(Coffre& coffre, std::string_view nom) {
    // The result has two layers: the outer one fails when the vault can't be read, the inner
    // optional is empty when the entry doesn't exist. An entry holding an empty value therefore
    // reads "present:" and stays distinct from "absent".
    auto lu = coffre.lire(nom);
    if (!lu) return "erreur:" + lu.erreur();
    return *lu ? "present:" + **lu : "absent";
}

// Reads `nom` with a fresh vault in a new process of this test program.
std::string lire_dans_un_autre_processus(const std::string& nom, std::vector<std::string> environnement = {}) {
    // mkstemp writes the final name over the X's, so this must be a writable array. The descriptor
    // is closed at once because the child opens the file again by its path.
    char modele[] = "/tmp/quorlin-coffre-XXXXXX";
    int fd = ::mkstemp(modele);
    if (fd < 0) return "mkstemp";
    ::close(fd);
    // The name goes in and the answer comes out through these two variables, which
    // DISABLED_LectureEnfant reads. A file carries the answer because the child's standard output
    // also holds the test framework's own report.
    environnement.push_back("QR_COFFRE_NOM=" + nom);
    environnement.push_back(std::string("QR_COFFRE_SORTIE=") + modele);
    // The filter must match the fixture and test name exactly, prefix included. Without the second
    // flag the child would skip the disabled test and leave the file empty.
    int code = essai::executer({chemin_programme(), "--gtest_filter=SecretService.DISABLED_LectureEnfant",
                                "--gtest_also_run_disabled_tests"},
                               environnement);
    std::string lu = essai::lire_fichier(modele);
    ::unlink(modele);
    // A fatal assertion can't be used in a function that returns a value, so a failed child is
    // recorded here and whatever it wrote is still returned for comparison.
    EXPECT_EQ(code, 0);
    return lu;
}

// Skipping in SetUp keeps the test body from running. This holds in the child process too: without
// a bus address it would skip and write nothing, so a test of an unreachable bus has to give a
// wrong address rather than none.
class SecretService : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "pas de bus de session : lancer sous scripts/environnement-test.sh";
    }
};

// Run only as the second process of the tests below.
TEST_F(SecretService, DISABLED_LectureEnfant) {
    const char* nom = std::getenv("QR_COFFRE_NOM");
    const char* sortie = std::getenv("QR_COFFRE_SORTIE");
    ASSERT_TRUE(nom && sortie);
    CoffreSysteme coffre;
    // The temporary stream is flushed and closed at the end of this statement, so the answer is on
    // disk before the parent reads it. Binary mode keeps the bytes as they are.
    std::ofstream(sortie, std::ios::binary) << decrire_lecture(coffre, nom);
}

TEST_F(SecretService, AllerRetourEntreProcessus) {
    const std::string nom = nom_unique("aller-retour");
    // Accents, a character outside the BMP and the largest value the vault takes.
    std::string valeur = "mot de passe é \xF0\x9F\x98\x80 ";
    // The prefix counts 18 UTF-16 units: 17 characters, of which the emoji takes two. Adding 1262
    // letters makes 1280 units, though the same text is 1283 bytes in UTF-8. Changing the prefix
    // means changing the 18.
    valeur += std::string(1280 - 18, 'x');
    {
        // This vault is gone before the read below, which runs in another process, so the value
        // can come from nowhere but the store.
        CoffreSysteme coffre;
        ASSERT_TRUE(coffre.ecrire(nom, valeur));
    }
    EXPECT_EQ(lire_dans_un_autre_processus(nom), "present:" + valeur);

    // Replacing keeps one item.
    CoffreSysteme coffre;
    ASSERT_TRUE(coffre.ecrire(nom, "{\"serveur\":\"s\"}"));
    EXPECT_EQ(lire_dans_un_autre_processus(nom), "present:{\"serveur\":\"s\"}");

    ASSERT_TRUE(coffre.effacer(nom));
    // A single erase has to leave nothing behind: had the second write added an item instead of
    // replacing the first, one could still be found here. Erasing again then succeeds, as an
    // absent entry is no error.
    EXPECT_EQ(lire_dans_un_autre_processus(nom), "absent");
    EXPECT_TRUE(coffre.effacer(nom));
}

TEST_F(SecretService, SansBusDeSessionLeCoffreEstInaccessible) {
    auto lu = lire_dans_un_autre_processus(nom_unique("sans-bus"),
                                           {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/quorlin-bus"});
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    // What follows the prefix is the bus library's own wording and is left unchecked.
    EXPECT_EQ(lu.rfind("erreur:coffre illisible : Couldn't access platform secure storage: ", 0), 0u) << lu;
}

TEST_F(SecretService, UneValeurQuiNestPasDuTexteEstIllisible) {
    const std::string nom = nom_unique("binaire");
    // The item must carry the same schema name and attributes as the vault's own entries,
    // otherwise the read below would find nothing and report "absent" instead of an error.
    const std::string cible = nom + ".Quorlin Ruziz";
    // An item of our schema holding bytes that are not UTF-8, as another program could leave it.
    static const SecretSchema schema = [] {
        // Zeroing the structure also ends the attribute list, since libsecret stops at the first
        // attribute without a name.
        SecretSchema s{};
        s.name = "re.quorlin.ruziz.Coffre";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"cible", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"utilisateur", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    // C3 opens a two-byte UTF-8 sequence, but 28 is a plain "(" and no continuation byte, so the
    // text is malformed from its second byte on. The braces add no terminating zero, so sizeof
    // gives exactly 4.
    const char octets[] = {'a', '\xC3', '\x28', 'b'};
    SecretValue* valeur = secret_value_new(octets, sizeof octets, "application/octet-stream");
    GError* e = nullptr;
    gboolean pose = secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, cible.c_str(), valeur,
                                                      nullptr, &e, "cible", cible.c_str(), "utilisateur",
                                                      nom.c_str(), "service", "Quorlin Ruziz", nullptr);
    // Released before the assertion, which returns from the test when the store has failed.
    secret_value_unref(valeur);
    ASSERT_TRUE(pose) << (e ? e->message : "");

    CoffreSysteme coffre;
    EXPECT_EQ(decrire_lecture(coffre, nom), "erreur:coffre illisible : Data is not UTF-8 encoded");
    // Not cached: once the item is mended the next read sees it.
    ASSERT_TRUE(coffre.ecrire(nom, "texte"));
    EXPECT_EQ(lire_dans_un_autre_processus(nom), "present:texte");
    EXPECT_TRUE(coffre.effacer(nom));
}

// A collection of the test's own, made and unlocked with a password through gnome-keyring's
// internal interface (no prompt), so that it can be locked without touching the shared one.
class CollectionEssai {
public:
    // Opens the bus, then a session, then creates the collection, in that order because the master
    // secret embeds the session's path. Any step that fails leaves chemin_ empty and the reason in
    // erreur_, which prete() reports since a constructor can't return a failure.
    explicit CollectionEssai(std::string libelle) : libelle_(std::move(libelle)) {
        GError* e = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
        if (!bus_) {
            echec(e);
            return;
        }
        GVariant* session = appeler("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                                    g_variant_new("(sv)", "plain", g_variant_new_string("")));
        if (!session) return;
        const char* chemin_session = nullptr;
        // The "&" in the format borrows the string from the reply, so the path is copied into
        // session_ before the reply is released. The collection's path below is handled the same
        // way.
        g_variant_get(session, "(v&o)", nullptr, &chemin_session);
        session_ = chemin_session;
        g_variant_unref(session);

        GVariantBuilder proprietes;
        g_variant_builder_init(&proprietes, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&proprietes, "{sv}", "org.freedesktop.Secret.Collection.Label",
                              g_variant_new_string(libelle_.c_str()));
        GVariant* cree = appeler("/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                 "CreateWithMasterPassword",
                                 g_variant_new("(a{sv}@(oayays))", &proprietes, secret_maitre()));
        if (!cree) return;
        const char* chemin = nullptr;
        g_variant_get(cree, "(&o)", &chemin);
        chemin_ = chemin;
        g_variant_unref(cree);
    }
    // Deletes the collection even when a test stopped while it was locked, which is why it unlocks
    // first. An empty path means nothing was created, which also covers a missing bus.
    ~CollectionEssai() {
        if (!chemin_.empty()) {
            deverrouiller();
            if (auto* r = appeler(chemin_.c_str(), "org.freedesktop.Secret.Collection", "Delete", nullptr))
                g_variant_unref(r);
        }
        if (bus_) g_object_unref(bus_);
    }

    bool prete() const { return !chemin_.empty() && erreur_.empty(); }
    const std::string& chemin() const { return chemin_; }
    const std::string& erreur() const { return erreur_; }

    void verrouiller() {
        // The temporary array lives until the end of the full expression and the variant copies
        // the path, so no pointer outlives it.
        if (auto* r = appeler("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                              g_variant_new("(@ao)", g_variant_new_objv(objets().data(), 1))))
            g_variant_unref(r);
    }
    void deverrouiller() {
        if (auto* r = appeler("/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                              "UnlockWithMasterPassword",
                              g_variant_new("(o@(oayays))", chemin_.c_str(), secret_maitre())))
            g_variant_unref(r);
    }

private:
    std::array<const char*, 1> objets() const { return {chemin_.c_str()}; }

    // Builds the protocol's secret structure: session path, parameters, value and content type. It
    // returns a new floating variant each time, which the enclosing g_variant_new takes over; the
    // password's length leaves out its terminating zero.
    GVariant* secret_maitre() const {
        static const char mot_de_passe[] = "essai-verrou";
        return g_variant_new("(o@ay@ays)", session_.c_str(),
                             g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                             g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, mot_de_passe, sizeof mot_de_passe - 1, 1),
                             "text/plain");
    }

    // Waits at most 10 seconds. The caller owns the returned reply and must release it; on failure
    // it gets null and the message is already kept by echec.
    GVariant* appeler(const char* objet, const char* interface, const char* methode, GVariant* parametres) {
        GError* e = nullptr;
        GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.secrets", objet, interface, methode,
                                                  parametres, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &e);
        if (!r) echec(e);
        return r;
    }

    // Keeps the first failure and frees the later ones. The message is not cleared, so an empty
    // erreur() after a lock or unlock means that all calls so far went through.
    void echec(GError* e) {
        if (erreur_.empty()) erreur_ = e ? e->message : "?";
        if (e) g_error_free(e);
    }

    std::string libelle_;
    GDBusConnection* bus_ = nullptr;
    std::string session_, chemin_, erreur_;
};

TEST_F(SecretService, UneCollectionVerrouilleeEstUneErreurSansInvite) {
    CollectionEssai collection(nom_unique("verrou"));
    ASSERT_TRUE(collection.prete()) << collection.erreur();

    OptionsSecretService options;
    options.collection = collection.chemin();
    CoffreSysteme coffre(creer_magasin_secret_service(options));
    // A fixed entry name is enough here, since the collection belongs to this test alone.
    ASSERT_TRUE(coffre.ecrire("compte-sip", "avant"));

    collection.verrouiller();
    ASSERT_TRUE(collection.erreur().empty()) << collection.erreur();
    // A second vault that has read nothing yet, so a value remembered by the first one can't hide
    // the lock.
    CoffreSysteme autre(creer_magasin_secret_service(options));
    const std::string verrouillee = fmt::format("Couldn't access platform secure storage: the collection '{}' is locked", collection.chemin());
    EXPECT_EQ(decrire_lecture(autre, "compte-sip"), "erreur:coffre illisible : " + verrouillee);
    auto ecrit = autre.ecrire("compte-sip", "pendant");
    ASSERT_FALSE(ecrit);
    EXPECT_EQ(ecrit.erreur(), "écriture dans le coffre impossible : " + verrouillee);
    auto efface = autre.effacer("compte-sip");
    ASSERT_FALSE(efface);
    // Erasing gives the store's message bare, whereas reading and writing put their own prefix
    // before it.
    EXPECT_EQ(efface.erreur(), verrouillee);

    // Nothing was cached or changed while locked.
    collection.deverrouiller();
    ASSERT_TRUE(collection.erreur().empty()) << collection.erreur();
    EXPECT_EQ(decrire_lecture(autre, "compte-sip"), "present:avant");
}

TEST_F(SecretService, CollectionAbsenteOuMagasinMuet) {
    OptionsSecretService sans_collection;
    sans_collection.collection = nom_unique("sans-collection");
    CoffreSysteme coffre(creer_magasin_secret_service(sans_collection));
    EXPECT_EQ(decrire_lecture(coffre, "compte-sip"),
              fmt::format("erreur:coffre illisible : Couldn't access platform secure storage: no collection is "
                          "known as '{}'",
                          sans_collection.collection));

    // A store that does not answer in time is cut short rather than waited for.
    OptionsSecretService sans_delai;
    // With a delay of zero the wait has run out before any answer can come, which makes the
    // timeout reproducible without a slow service.
    sans_delai.delai = std::chrono::milliseconds(0);
    CoffreSysteme presse(creer_magasin_secret_service(sans_delai));
    EXPECT_EQ(decrire_lecture(presse, "compte-sip"),
              "erreur:coffre illisible : Couldn't access platform secure storage: the Secret Service did not "
              "answer within 0 ms");
}

}  // namespace
}  // namespace quorlin::coffre::coffre
