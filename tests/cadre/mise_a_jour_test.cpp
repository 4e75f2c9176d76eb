// Self-update against the fake update server, with archives made by tar and signed by the
// minisign command: what installs, what is refused, and that a refusal leaves the installation
// exactly as it was.

#include "plateforme/mise_a_jour.hpp"

#include "cadre/configuration.hpp"
#include "commun/base64.hpp"
#include "faux/application_faux.hpp"
#include "faux/dossier_temporaire.hpp"
#include "faux/serveur_maj.hpp"
#include "outils_bureau.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

using namespace quorlin;
namespace maj = quorlin::plateforme::mise_a_jour;
namespace fs = std::filesystem;

namespace {

// Reads the file as raw bytes. A file that cannot be opened gives an empty string, so a missing
// file shows up as a failed content comparison, not as an error of its own.
std::string lire_tout_maj(const fs::path& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    std::stringstream contenu;
    contenu << f.rdbuf();
    return contenu.str();
}

// Creates the missing parent folders and replaces any earlier content. The stream is a temporary,
// closed at the end of its statement, so the content is written out before the mode is set. The
// default mode value means "leave what the system gave".
void ecrire_tout_maj(const fs::path& chemin, const std::string& texte, fs::perms droits = fs::perms::none) {
    fs::create_directories(chemin.parent_path());
    std::ofstream(chemin, std::ios::binary) << texte;
    if (droits != fs::perms::none) fs::permissions(chemin, droits);
}

// Mode 0755. Set explicitly after writing, it does not depend on the umask of whoever runs the
// tests.
constexpr fs::perms EXECUTABLE_MAJ = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec;

// What a refusal must leave alone: every path under the installation with its link target or
// its content.
std::map<std::string, std::string> releve_installation(const fs::path& installation) {
    // Sorted by path, so two records compare equal whatever order the folder was read in. Modes
    // and times are not recorded.
    std::map<std::string, std::string> releve;
    // The iterator does not follow links to folders, so the version behind the current link is
    // recorded once, under its own folder.
    for (auto it = fs::recursive_directory_iterator(installation); it != fs::recursive_directory_iterator(); ++it) {
        const auto relatif = fs::relative(it->path(), installation).string();
        // Must come first: is_regular_file() follows links, so a link to a file would otherwise be
        // recorded by content and a changed target could go unnoticed.
        if (it->is_symlink())
            releve[relatif] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            releve[relatif] = lire_tout_maj(it->path());
        else
            releve[relatif] = "/";
    }
    return releve;
}

// Gives each test its own installation of version 0.2.12, an update server and two key pairs:
// "cle", whose public half the settings trust, and "autre", which they do not know. The folder is
// declared first because the installation path is built from it.
struct MiseAJourEssai : ::testing::Test {
    faux::DossierTemporaire dossier;
    faux::ServeurMaj serveur;
    fs::path installation = dossier / "installation";
    maj::ReglagesMaj reglages;

    void SetUp() override {
        // -W makes a key without a password, so neither this command nor the later signing waits
        // for someone to type one. A failure here is fatal and keeps the test body from running.
        ASSERT_TRUE(minisign({"-G", "-W", "-p", (dossier / "cle.pub").string(), "-s", (dossier / "cle.sec").string()}));
        ASSERT_TRUE(minisign({"-G", "-W", "-p", (dossier / "autre.pub").string(), "-s", (dossier / "autre.sec").string()}));
        reglages.manifeste = serveur.adresse_manifeste();
        reglages.fichier_ac = serveur.fichier_ac();
        // The setting holds the base64 of the whole .pub file, its comment line included, not just
        // the key line.
        reglages.cle_publique = commun::base64::encoder_base64(lire_tout_maj(dossier / "cle.pub"));
        reglages.dossier_installation = installation;
        // The running version, installed as the README's steps leave it.
        ecrire_tout_maj(maj::dossier_version(installation, "0.2.12") / "quorlin-ruziz", "ancienne\n", EXECUTABLE_MAJ);
        // The target is relative to the folder holding the link; the tests below expect an
        // installed version to be linked in the same form.
        fs::create_directory_symlink("versions/0.2.12", maj::lien_courant(installation));
        reglages.programme = maj::programme_courant_installe(installation);
    }

    static bool minisign(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "/usr/bin/minisign");
        return essais::executer_programme(arguments).first == 0;
    }

    // A release folder packed by tar: the program and a file in a sub-folder.
    std::string archive(const std::string& contenu_programme) {
        // The counter is shared with signer(), so folders and files never collide within a test: a
        // first archive uses paquet-1 and archive-1, and a signature made next uses a-signer-2.
        const fs::path paquet = dossier / ("paquet-" + std::to_string(++numero));
        ecrire_tout_maj(paquet / "quorlin-ruziz", contenu_programme, EXECUTABLE_MAJ);
        ecrire_tout_maj(paquet / "partage" / "lisez-moi.txt", "bonjour\n");
        const fs::path sortie = dossier / ("archive-" + std::to_string(numero) + ".tar.gz");
        // Packing "." from inside the folder keeps the temporary path out of the entry names. The
        // check is an EXPECT because a fatal ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(essais::executer_programme({"/bin/tar", "-czf", sortie.string(), "-C", paquet.string(), "."}).first, 0);
        return lire_tout_maj(sortie);
    }

    // The .minisig text of `octets` by key `cle` ("cle" or "autre"), prehashed unless `ancienne`,
    // its trusted comment stating `version` as a release's does (none: a comment without it).
    std::string signer(const std::string& octets, const std::string& cle, std::optional<std::string> version,
                       bool ancienne = false) {
        const fs::path fichier = dossier / ("a-signer-" + std::to_string(++numero));
        ecrire_tout_maj(fichier, octets);
        // For 0.2.13 the comment reads "file:quorlin-ruziz.tar.gz", a tab, then "version:0.2.13".
        // Minisign signs this trusted comment too, which is what lets the updater rely on the
        // version stated in it.
        const std::string commentaire =
            "file:quorlin-ruziz.tar.gz" + (version ? "\tversion:" + *version : std::string());
        std::vector<std::string> arguments{"-S", "-s", (dossier / (cle + ".sec")).string(), "-m", fichier.string(),
                                           "-t", commentaire};
        if (ancienne) arguments.push_back("-l");
        EXPECT_TRUE(minisign(arguments));
        // Minisign puts the signature beside the signed file, under the same name with .minisig
        // added.
        return lire_tout_maj(fichier.string() + ".minisig");
    }

    int numero = 0;
};

TEST_F(MiseAJourEssai, UneVersionPlusRecenteSigneeSInstalleEtDevientLaCourante) {
    for (bool ancienne : {false, true}) {
        SCOPED_TRACE(ancienne ? "signature Ed" : "signature ED (préhachée)");
        // 0.10.0 is newer than 0.2.12 only when the parts are compared as numbers; as text it
        // would sort before. The second pass installs 0.2.13 after 0.10.0: what counts is the
        // running version passed in, not the one the link already points to.
        const std::string version = ancienne ? "0.2.13" : "0.10.0";
        const std::string octets = archive("nouvelle " + version + "\n");
        serveur.publier(version, octets, signer(octets, "cle", version, ancienne), "Corrections");

        // Two levels of answer: ok() says the manifest was fetched and read, has_value() that it
        // offers something newer.
        auto offre = maj::chercher(reglages, "0.2.12");
        ASSERT_TRUE(offre.ok()) << offre.erreur();
        ASSERT_TRUE(offre->has_value());
        EXPECT_EQ((*offre)->version, version);
        EXPECT_EQ((*offre)->notes, "Corrections");

        auto installee = maj::telecharger_et_installer(reglages, "0.2.12");
        ASSERT_TRUE(installee.ok()) << installee.erreur();
        EXPECT_EQ(*installee, version);
        EXPECT_EQ(fs::read_symlink(maj::lien_courant(installation)), fs::path("versions") / version);
        const fs::path programme = maj::programme_courant_installe(installation);
        EXPECT_EQ(lire_tout_maj(programme), "nouvelle " + version + "\n");
        // The execute permission set before packing must survive the archive and the extraction,
        // or the installed program could not be started.
        EXPECT_EQ(::access(programme.c_str(), X_OK), 0);
        EXPECT_EQ(lire_tout_maj(maj::dossier_version(installation, version) / "partage" / "lisez-moi.txt"), "bonjour\n");
        // The running version stays until the new one starts.
        EXPECT_EQ(lire_tout_maj(maj::dossier_version(installation, "0.2.12") / "quorlin-ruziz"), "ancienne\n");
    }

    // Served under another number, a newer release installs as the version its signature states.
    const std::string octets = archive("nouvelle 0.11.0\n");
    // The manifest's 9.0.0 only gets the download started. The folder, the link and the returned
    // version all follow the signed 0.11.0, so no 9.0.0 folder may appear.
    serveur.publier("9.0.0", octets, signer(octets, "cle", "0.11.0"));
    auto installee = maj::telecharger_et_installer(reglages, "0.2.12");
    ASSERT_TRUE(installee.ok()) << installee.erreur();
    EXPECT_EQ(*installee, "0.11.0");
    EXPECT_EQ(fs::read_symlink(maj::lien_courant(installation)), fs::path("versions/0.11.0"));
    EXPECT_FALSE(fs::exists(maj::dossier_version(installation, "9.0.0")));
}

TEST_F(MiseAJourEssai, UnRefusNeChangeRienEtDitPourquoi) {
    const std::string bonne = archive("nouvelle\n");
    std::string alteree = bonne;
    // Flips a single bit in the middle, leaving the size unchanged, so a length check alone would
    // not notice.
    alteree[alteree.size() / 2] ^= 0x01;
    std::string commentaire_change = signer(bonne, "cle", "0.2.13");
    // "version:0.2.13" is 14 characters, replaced by as many. The archive and its own signature
    // still match; only the signed comment has been altered.
    commentaire_change.replace(commentaire_change.find("version:0.2.13"), 14, "version:0.2.14");
    const std::string signee = signer(bonne, "cle", "0.2.13");

    // One refusal: the version the manifest announces, the bytes and signature served, whether the
    // download is cut short, the exact message expected and how many archive downloads it may
    // cost. The last field has a default, so only the row that runs from elsewhere sets it.
    struct Cas {
        std::string nom, version, servie, signature;
        bool interrompue;
        std::string attendu;
        std::size_t telechargements;
        bool copie_ailleurs = false;
    };
    // The download count tells when a refusal falls. A manifest version that is not newer, or a
    // copy outside the installation, is refused with 0 downloads; what depends on the archive or
    // its signature needs 1.
    const Cas cas[] = {
        {"archive altérée", "0.2.13", alteree, signee, false, std::string(maj::ARCHIVE_ALTEREE), 1},
        {"archive altérée, signature Ed", "0.2.13", alteree, signer(bonne, "cle", "0.2.13", true), false,
         std::string(maj::ARCHIVE_ALTEREE), 1},
        {"version signée modifiée", "0.2.14", bonne, commentaire_change, false, std::string(maj::ARCHIVE_ALTEREE), 1},
        {"autre clé", "0.2.13", bonne, signer(bonne, "autre", "0.2.13"), false, std::string(maj::AUTRE_CLE), 1},
        {"version plus ancienne", "0.2.11", bonne, signer(bonne, "cle", "0.2.11"), false,
         maj::texte_version_pas_plus_recente("0.2.11", "0.2.12"), 0},
        {"même version", "0.2.12", bonne, signer(bonne, "cle", "0.2.12"), false,
         maj::texte_version_pas_plus_recente("0.2.12", "0.2.12"), 0},
        // An older release, validly signed, served under a newer number: the signed one counts.
        {"ancienne version servie pour une nouvelle", "9.0.0", bonne, signer(bonne, "cle", "0.2.11"), false,
         maj::texte_version_pas_plus_recente("0.2.11", "0.2.12"), 1},
        {"même version servie pour une nouvelle", "0.2.13", bonne, signer(bonne, "cle", "0.2.12"), false,
         maj::texte_version_pas_plus_recente("0.2.12", "0.2.12"), 1},
        {"signature sans version", "0.2.13", bonne, signer(bonne, "cle", std::nullopt), false,
         std::string(maj::VERSION_NON_SIGNEE), 1},
        {"version signée illisible", "0.2.13", bonne, signer(bonne, "cle", "0.2.13-pirate"), false,
         std::string(maj::VERSION_NON_SIGNEE), 1},
        {"téléchargement interrompu", "0.2.13", bonne, signee, true, std::string(maj::TELECHARGEMENT_INTERROMPU), 1},
        // A copy started from elsewhere would install a version it never runs.
        {"copie hors de l'installation", "0.2.13", bonne, signee, false, std::string(maj::HORS_INSTALLATION), 0, true},
    };
    const fs::path ailleurs = dossier / "ailleurs" / "quorlin-ruziz";
    ecrire_tout_maj(ailleurs, "ailleurs\n", EXECUTABLE_MAJ);
    const fs::path installe = *reglages.programme;
    // Taken once, before all the cases, so anything left behind by one refusal also fails those
    // after it.
    const auto avant = releve_installation(installation);
    std::size_t deja = 0;
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        serveur.publier(c.version, c.servie, c.signature);
        serveur.interrompre_telechargements(c.interrompue);
        // Set on every pass, so the row that runs from elsewhere does not affect a row added after
        // it.
        reglages.programme = c.copie_ailleurs ? ailleurs : installe;
        auto installee = maj::telecharger_et_installer(reglages, "0.2.12");
        ASSERT_FALSE(installee.ok());
        EXPECT_EQ(installee.erreur(), c.attendu);
        EXPECT_EQ(releve_installation(installation), avant);
        // The server's counter runs over the whole test, so the total at the end of the previous
        // case is subtracted.
        EXPECT_EQ(serveur.telechargements() - deja, c.telechargements);
        deja = serveur.telechargements();
    }
    // An older or equal version is no offer at all.
    serveur.publier("0.2.12", bonne, signer(bonne, "cle", "0.2.12"));
    auto offre = maj::chercher(reglages, "0.2.12");
    ASSERT_TRUE(offre.ok());
    EXPECT_FALSE(offre->has_value());
}

// Archives that are validly signed but hostile or broken, written by Python's tarfile so that
// every entry is exactly what the case says.
TEST_F(MiseAJourEssai, UneArchiveNEcritRienHorsDeSonDossier) {
    // Takes the output path, the case name and an outside folder. The program entry is written
    // first except in "sans-programme", so the other refusals cannot come from its absence. "lien"
    // makes "partage" a symbolic link to the outside folder, then writes a file through it;
    // "lien-dur" does the same with a hard link. "trop-d-entrees" holds 10001 entries with the
    // program. "nom-long" has a 152-character path, beyond the 100 bytes of a tar name field, so
    // it needs GNU's long-name entry.
    const std::string script = R"(
import io, sys, tarfile
sortie, genre = sys.argv[1], sys.argv[2]
def fichier(t, nom, contenu=b"x\n", mode=0o755):
    i = tarfile.TarInfo(nom); i.size = len(contenu); i.mode = mode; t.addfile(i, io.BytesIO(contenu))
with tarfile.open(sortie, "w:gz", format=tarfile.GNU_FORMAT) as t:
    if genre != "sans-programme": fichier(t, "quorlin-ruziz")
    if genre == "remonte": fichier(t, "partage/../../dehors")
    if genre == "absolu": fichier(t, sys.argv[3] + "/dehors")
    if genre in ("lien", "lien-dur"):
        i = tarfile.TarInfo("partage"); i.type = tarfile.SYMTYPE if genre == "lien" else tarfile.LNKTYPE
        i.linkname = sys.argv[3]; t.addfile(i)
        fichier(t, "partage/dehors")
    if genre == "nom-long": fichier(t, "d/" + "n" * 150, b"long\n", 0o644)
    if genre == "sans-programme": fichier(t, "autre")
    if genre == "trop-d-entrees":
        for n in range(10000): fichier(t, "f%d" % n, b"", 0o644)
)";
    struct Cas { std::string genre, attendu; };
    const Cas cas[] = {
        {"remonte", std::string(maj::ARCHIVE_HORS_DOSSIER)},
        {"absolu", std::string(maj::ARCHIVE_HORS_DOSSIER)},
        {"lien", std::string(maj::ARCHIVE_HORS_DOSSIER)},
        {"lien-dur", std::string(maj::ARCHIVE_HORS_DOSSIER)},
        {"sans-programme", std::string(maj::ARCHIVE_SANS_PROGRAMME)},
        {"trop-d-entrees", std::string(maj::ARCHIVE_TROP_GRANDE)},
        {"nom-long", ""},
    };
    const fs::path dehors = dossier / "dehors-cible";
    fs::create_directory(dehors);
    for (const auto& c : cas) {
        SCOPED_TRACE(c.genre);
        const fs::path sortie = dossier / (c.genre + ".tar.gz");
        ASSERT_EQ(essais::executer_programme({"/usr/bin/python3", "-c", script, sortie.string(), c.genre, dehors.string()},
                                             true)
                      .first,
                  0);
        const std::string octets = lire_tout_maj(sortie);
        const auto avant = releve_installation(installation);
        // Called directly, without manifest or signature: extraction has to refuse these archives
        // by itself.
        auto installee = maj::installer_archive(
            installation, "0.3.0", {reinterpret_cast<const std::uint8_t*>(octets.data()), octets.size()});
        // The record of the installation cannot see what lands outside it, so the link target and
        // the folder beside the installation are checked separately, for the accepted archive too.
        EXPECT_TRUE(fs::is_empty(dehors));
        EXPECT_FALSE(fs::exists(dossier / "dehors"));
        // An empty expected text marks the one archive that must install; its long name has to
        // come back whole.
        if (c.attendu.empty()) {
            ASSERT_TRUE(installee.ok()) << installee.erreur();
            EXPECT_EQ(lire_tout_maj(maj::dossier_version(installation, "0.3.0") / "d" / std::string(150, 'n')), "long\n");
            continue;
        }
        ASSERT_FALSE(installee.ok());
        EXPECT_EQ(installee.erreur(), c.attendu);
        EXPECT_EQ(releve_installation(installation), avant);
    }

    // Not gzip, and a gzip stream cut short.
    const std::string bonne = archive("nouvelle\n");
    // The second input starts as a real gzip stream and stops halfway, so the failure only shows
    // once reading has begun. Both must give the same message and leave no partly extracted 0.4.0
    // behind.
    for (const std::string& octets : {std::string("pas une archive"), bonne.substr(0, bonne.size() / 2)}) {
        const auto avant = releve_installation(installation);
        auto installee = maj::installer_archive(
            installation, "0.4.0", {reinterpret_cast<const std::uint8_t*>(octets.data()), octets.size()});
        ASSERT_FALSE(installee.ok());
        EXPECT_EQ(installee.erreur(), maj::ARCHIVE_ILLISIBLE);
        EXPECT_EQ(releve_installation(installation), avant);
    }
}

TEST_F(MiseAJourEssai, LaVersionPrecedenteSEnVaQuandLaNouvelleDemarre) {
    const std::string octets = archive("nouvelle\n");
    serveur.publier("0.2.13", octets, signer(octets, "cle", "0.2.13"));
    ASSERT_TRUE(maj::telecharger_et_installer(reglages, "0.2.12").ok());

    // The old program still running removes nothing; a program from elsewhere neither.
    maj::retirer_anciennes_versions(installation, maj::dossier_version(installation, "0.2.12") / "quorlin-ruziz");
    // The key file exists but lies outside the installation, so it matches no installed version
    // and nothing may be removed on its behalf.
    maj::retirer_anciennes_versions(installation, dossier / "cle.pub");
    EXPECT_TRUE(fs::exists(maj::dossier_version(installation, "0.2.12")));

    // The path goes through the current link, which now leads to 0.2.13: that version is kept and
    // 0.2.12 goes.
    maj::retirer_anciennes_versions(installation, maj::programme_courant_installe(installation));
    EXPECT_FALSE(fs::exists(maj::dossier_version(installation, "0.2.12")));
    EXPECT_EQ(lire_tout_maj(maj::programme_courant_installe(installation)), "nouvelle\n");
}

TEST(MiseAJour, VersionsEtManifeste) {
    struct CasVersion { std::string_view texte; bool valide; };
    // Exactly three numeric parts, with no leading zero, suffix or path. The strictness matters
    // because the version becomes a folder name under the installation: "../1.2.3" would lead out
    // of it.
    const CasVersion versions[] = {{"0.2.13", true}, {"10.0.0", true}, {"0.2", false}, {"0.2.13.1", false},
                                   {"00.2.1", false}, {"0.2.x", false}, {"../1.2.3", false}, {"0.2.13-rc1", false},
                                   {"", false}};
    for (const auto& c : versions) {
        SCOPED_TRACE(c.texte);
        EXPECT_EQ(maj::lire_version(c.texte).has_value(), c.valide);
    }
    // 10 is compared with 9 as a number; as text, "0.10.0" would come before "0.9.99".
    EXPECT_GT(*maj::lire_version("0.10.0"), *maj::lire_version("0.9.99"));

    const std::string entree = R"("platforms":{"linux-x86_64":{"signature":"c2ln","url":"https://maj.exemple/a.tar.gz"}})";
    struct CasManifeste { std::string texte, attendu; };
    // An empty expected text means the manifest is accepted. A well-formed manifest with no entry
    // for this system has its own message, while a plain http address, a "v" before the number or
    // no platforms at all makes it unreadable.
    const CasManifeste manifestes[] = {
        {R"({"version":"0.2.13",)" + entree + "}", ""},
        {R"({"version":"0.2.13","platforms":{"windows-x86_64":{"signature":"c2ln","url":"https://m/a"}}})",
         std::string(maj::RIEN_POUR_CE_SYSTEME)},
        {R"({"version":"0.2.13","platforms":{"linux-x86_64":{"signature":"c2ln","url":"http://m/a"}}})",
         std::string(maj::MANIFESTE_ILLISIBLE)},
        {R"({"version":"v0.2.13",)" + entree + "}", std::string(maj::MANIFESTE_ILLISIBLE)},
        {R"({"version":"0.2.13"})", std::string(maj::MANIFESTE_ILLISIBLE)},
        {"pas du JSON", std::string(maj::MANIFESTE_ILLISIBLE)},
    };
    for (const auto& c : manifestes) {
        SCOPED_TRACE(c.texte);
        auto offre = maj::lire_manifeste(c.texte);
        EXPECT_EQ(offre.ok() ? std::string() : offre.erreur(), c.attendu);
    }
}

TEST(MiseAJour, LaCleIntegreeEstUneCleMinisign) {
    // Uses the settings the application starts with, not the fixture's test key, so a malformed
    // built-in key fails here rather than at a user's first update.
    faux::ApplicationFaux programme;
    EXPECT_EQ(programme.application.reglages_maj.manifeste, cadre::configuration::MANIFESTE_MAJ);
    EXPECT_TRUE(maj::lire_cle_publique(programme.application.reglages_maj.cle_publique).ok());
}

// The page's side: the compact window may check, install and restart, as the main one may.
struct OperationsMajEssai : MiseAJourEssai, faux::ApplicationFaux {};

TEST_F(OperationsMajEssai, LaPageVerifieInstalleEtRelance) {
    // Replaces the built-in address and key with the fake server's before the first command, since
    // the commands read their settings from the application.
    application.reglages_maj = reglages;
    const std::string octets = archive("nouvelle\n");
    serveur.publier("0.2.13", octets, signer(octets, "cle", "0.2.13"), "Corrections");

    EXPECT_EQ(commande("plugin:updater|check", "{}", "mini"),
              resolu(R"({"version":"0.2.13","versionLocale":"0.2.12","notes":"Corrections","date":"2026-12-15T09:30:00Z"})"));
    EXPECT_EQ(commande("plugin:updater|download_and_install", "{}", "mini"), resolu(R"({"version":"0.2.13"})"));
    EXPECT_EQ(commande("plugin:process|restart", "{}", "mini"), resolu("null"));
    // The command only notes which program to start and ends the application with code 0; the
    // replacement of the process is tested on its own at the end. The ASSERT guards the
    // dereference that follows.
    ASSERT_TRUE(application.relance);
    EXPECT_EQ(*application.relance, maj::programme_courant_installe(installation));
    EXPECT_EQ(bureau.code_sortie(), 0);

    serveur.publier("0.2.11", octets, signer(octets, "cle", "0.2.11"));
    // The same older release gives two answers: the check reports nothing to offer, while a direct
    // request to install is rejected with the reason.
    EXPECT_EQ(commande("plugin:updater|check", "{}", "main"), resolu("null"));
    EXPECT_EQ(commande("plugin:updater|download_and_install", "{}", "main"),
              rejet(maj::texte_version_pas_plus_recente("0.2.11", "0.2.12")));
}

// The page's own look asks nothing from a copy that cannot install what it would find (it is
// updated the way it was installed); the user's look still answers there.
TEST_F(OperationsMajEssai, LeRegardDeLaPageNeDemandeRienHorsInstallation) {
    application.reglages_maj = reglages;
    const std::string octets = archive("nouvelle\n");
    serveur.publier("0.2.13", octets, signer(octets, "cle", "0.2.13"));
    const auto offre =
        resolu(R"({"version":"0.2.13","versionLocale":"0.2.12","notes":"","date":"2026-12-15T09:30:00Z"})");
    EXPECT_EQ(commande("plugin:updater|check", R"({"automatique":true})", "main"), offre);

    // Nothing is created at this path: being outside the installation folder is enough to silence
    // the automatic check.
    application.reglages_maj.programme = installation.parent_path() / "ailleurs" / "quorlin-ruziz";
    EXPECT_EQ(commande("plugin:updater|check", R"({"automatique":true})", "main"), resolu("null"));
    EXPECT_EQ(commande("plugin:updater|check", "{}", "main"), offre);
    // With no installation folder set at all, the automatic check stays silent too.
    application.reglages_maj.dossier_installation.reset();
    EXPECT_EQ(commande("plugin:updater|check", R"({"automatique":true})", "main"), resolu("null"));
}

}  // namespace

// The restart replaces the process: the new program gets no argument, and the single-instance
// lock, held on a close-on-exec descriptor as the program holds it, is free for it to take.
TEST(MiseAJour, LaRelanceRemplaceLeProcessusEtLibereLeVerrou) {
    faux::DossierTemporaire dossier;
    const fs::path script = dossier / "quorlin-ruziz";
    const fs::path verrou = dossier / "instance.verrou";
    const fs::path marque = dossier / "marque";
    // The script stands for the new program. flock -n gives up at once if the lock is still held;
    // then the mark is not written and the script ends with an error. $# is the number of
    // arguments received, so the expected mark is "libre 0".
    ecrire_tout_maj(script, "#!/bin/sh\nflock -n '" + verrou.string() + "' true && echo \"libre $#\" > '" +
                                marque.string() + "'\n",
                    EXECUTABLE_MAJ);
    // Forked as it is: a re-run of the test in the child would make another folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    // Replacing the program keeps the process, so the child's exit code is the script's own: 0
    // when it found the lock free. Code 3 means the child could not take the lock beforehand, and
    // 4 that relancer() came back. The lock goes because close-on-exec closes its only descriptor
    // during the replacement.
    EXPECT_EXIT(
        {
            const int fd = ::open(verrou.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) std::_Exit(3);
            (void)maj::relancer(script);
            std::_Exit(4);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(lire_tout_maj(marque), "libre 0\n");
    // relancer() returns only on failure, with the system's error text, so calling it in the test
    // process itself does not end the run.
    EXPECT_EQ(maj::relancer(dossier / "absent"), "No such file or directory");
}
