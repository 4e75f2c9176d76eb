/*
 * Runs the engine installer against a local HTTPS server and a temporary data folder, and checks
 * the path returned, the files left on disk and the texts shown on the way. The fixture's
 * `installer` goes through the retry loop with a SuiviEssai, which records details and waits
 * instead of showing or sleeping them, so a long back-off runs at once. Tests change the fixture's
 * `descripteur` before the call to choose the address, and read the tracker afterwards. Calls to
 * installer_moteur make a single attempt without that loop.
 */
#include "moteur/installation.hpp"

#include "commun/base64.hpp"
#include "commun/crypto.hpp"
#include "faux/dossier_temporaire.hpp"
#include "faux/serveur_https.hpp"
#include "moteur/moteur_essai.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace quorlin::moteur::installation {
namespace {

using namespace std::chrono_literals;

// Gives the SHA-256 in hexadecimal, the form the descriptor carries. Its first 12 digits also
// appear in the installed file's name and in the mismatch message.
std::string empreinte(std::string_view octets) {
    return commun::base64::encoder_hex(commun::crypto::sha256(commun::crypto::octets_de(octets)));
}

// The core as the retry loop sees it: the details it shows, the waits, and a start generation
// that a newer supervisor replaces after `courant_pour` details.
struct SuiviEssai : SuiviInstallation {
    std::vector<std::string> details;
    std::vector<std::chrono::seconds> attentes;
    int effacements = 0;
    // The default is a count that `details` cannot reach, so the start stays current unless a test
    // lowers it.
    std::size_t courant_pour = SIZE_MAX;

    // The count is checked before the detail is added: with `courant_pour` = 1 the first detail is
    // kept and the second is refused without being recorded.
    bool noter_si_courant(const std::string& detail) override {
        if (details.size() >= courant_pour) return false;
        details.push_back(detail);
        return true;
    }
    void effacer_detail() override { ++effacements; }
    // Returns at once, so waits adding up to several minutes cost the test nothing.
    void attendre(std::chrono::seconds delai) override { attentes.push_back(delai); }
};

class Installation : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, and the later ones use the earlier:
    // `dossier` and `attendu` need `donnees`, `descripteur` needs `programme` and `serveur`,
    // `installe` needs `dossier` and `programme`. Keep that order when adding one.
    const std::string programme = "#!/bin/sh\necho moteur\n";
    faux::DossierTemporaire donnees;
    faux::ServeurHttps serveur;
    std::filesystem::path dossier = dossier_installation(donnees.chemin());
    // The fixture does not create the "absent" folder, so no program stands here until a test puts
    // one there.
    std::filesystem::path attendu = donnees / "absent" / "baresip";
    TelechargementMoteur descripteur{"1.0.0", serveur.origine() + "/moteur", empreinte(programme)};
    // The installed name joins the version and the first 12 digits of the fingerprint, so a new
    // build under the same version gets another file.
    std::filesystem::path installe = dossier / ("baresip-1.0.0-" + empreinte(programme).substr(0, 12));

    auto installer(SuiviEssai& suivi) {
        return installer_avec_reprises(attendu, dossier, descripteur, suivi, serveur.fichier_ac());
    }
};

// A non-empty regular file at the expected place is taken as it is: "x" does not match the
// descriptor's fingerprint, yet its path is returned.
TEST_F(Installation, ProgrammePresentSansTelechargement) {
    std::filesystem::create_directories(attendu.parent_path());
    essai::ecrire_texte(attendu, "x");
    SuiviEssai suivi;
    auto chemin = installer(suivi);
    ASSERT_TRUE(chemin) << chemin.erreur();
    EXPECT_EQ(*chemin, attendu);
    // The installation text is noted even when nothing has to be downloaded, and then cleared once
    // on success.
    EXPECT_EQ(suivi.details, std::vector<std::string>{std::string(TEXTE_INSTALLATION)});
    EXPECT_EQ(suivi.effacements, 1);
    EXPECT_TRUE(serveur.requetes().empty());

    // An empty file or a link is not the program: it is downloaded.
    for (bool lien : {false, true}) {
        SCOPED_TRACE(lien);
        std::filesystem::remove(attendu);
        if (lien)
            std::filesystem::create_symlink(donnees / "absent" / "ailleurs", attendu);
        else
            essai::ecrire_texte(attendu, "");
        // The link's target is a real, non-empty file, so it is the link itself that gets refused,
        // not a missing or empty target.
        essai::ecrire_texte(donnees / "absent" / "ailleurs", "x");
        // Nothing is expected to listen on port 1, so the connection error shows that a download
        // was tried instead of the file being accepted.
        auto essai = installer_moteur(attendu, dossier, {"v", "https://127.0.0.1:1/", "0"});
        ASSERT_FALSE(essai);
        EXPECT_EQ(essai.erreur().texte.find("téléchargement du moteur impossible (connexion internet ?) : "), 0u);
    }
}

TEST_F(Installation, TelechargeVerifieEtInstalle) {
    serveur.repondre("GET", "/moteur", {.statut = 200, .corps = programme});
    std::filesystem::create_directories(dossier);
    // Only the "baresip-" prefix marks a file as an older engine to remove after an install;
    // "autre" lacks it and must survive.
    essai::ecrire_texte(dossier / "baresip-0.9-ancien", "vieux");
    essai::ecrire_texte(dossier / "autre", "gardé");
    SuiviEssai suivi;
    auto chemin = installer(suivi);
    ASSERT_TRUE(chemin) << chemin.erreur();
    EXPECT_EQ(*chemin, installe);
    EXPECT_EQ(essai::lire_texte(installe), programme);
    struct stat etat {};
    ASSERT_EQ(::stat(installe.c_str(), &etat), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: read, write and
    // execute for the owner alone.
    EXPECT_EQ(etat.st_mode & 0777, 0700u) << "le moteur installé doit pouvoir s'exécuter";
    EXPECT_FALSE(std::filesystem::exists(dossier / "baresip-0.9-ancien"));
    EXPECT_TRUE(std::filesystem::exists(dossier / "autre"));
    // The two entries are the new engine and "autre", so no partial download is left beside them.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dossier), {}), 2);

    // Found again on the next start: no download, the other files left alone.
    essai::ecrire_texte(dossier / "baresip-0.8", "vieux");
    // Older engines are removed after a download, not when the installed one is found again, hence
    // "baresip-0.8" stays. The request count still being 1 covers both starts.
    auto encore = installer_moteur(attendu, dossier, descripteur, serveur.fichier_ac());
    ASSERT_TRUE(encore);
    EXPECT_EQ(*encore, installe);
    EXPECT_EQ(serveur.requetes().size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(dossier / "baresip-0.8"));
}

TEST_F(Installation, EchecsDefinitifs) {
    faux::ServeurHttps clair(faux::ServeurHttps::Mode::Clair);
    clair.repondre("GET", "/moteur", {.statut = 200, .corps = programme});
    serveur.repondre("GET", "/moteur", {.statut = 200, .corps = "autre chose"});
    struct Cas {
        std::string adresse;
        std::string texte;
    };
    const Cas cas[] = {
        {serveur.origine() + "/moteur", "empreinte du moteur téléchargé incorrecte (reçu " +
                                            empreinte("autre chose").substr(0, 12) + "…, attendu " +
                                            empreinte(programme).substr(0, 12) + "…) : fichier refusé"},
        {"http://localhost/moteur", "adresse du moteur refusée (https exigé) : http://localhost/moteur"},
        {"http://192.0.2.1:80/moteur", "adresse du moteur refusée (https exigé) : http://192.0.2.1:80/moteur"},
        {"HTTPS://127.0.0.1/moteur", "adresse du moteur refusée (https exigé) : HTTPS://127.0.0.1/moteur"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.adresse);
        descripteur.adresse = c.adresse;
        SuiviEssai suivi;
        auto chemin = installer(suivi);
        ASSERT_FALSE(chemin);
        EXPECT_EQ(chemin.erreur(), c.texte);
        // The single detail is the installation text. A final failure comes back as the error,
        // with no retry notice and no wait.
        EXPECT_EQ(suivi.details.size(), 1u) << "pas de nouvel essai";
        EXPECT_FALSE(std::filesystem::exists(installe));
    }
    // Plain HTTP to this machine with a port is accepted.
    descripteur.adresse = clair.origine() + "/moteur";
    // Makes sure the plain server's address has the accepted form, so that the success below tests
    // that exception and nothing else.
    ASSERT_EQ(descripteur.adresse.find("http://127.0.0.1:"), 0u);
    SuiviEssai suivi;
    EXPECT_TRUE(installer(suivi));
}

TEST_F(Installation, NouveauxEssaisEspaces) {
    // The address and the failure mention "https" and "empreinte": the kind of failure decides.
    descripteur.adresse = serveur.origine() + "/empreinte-https";
    serveur.repondre("GET", "/empreinte-https", {.statut = 404});
    SuiviEssai suivi;
    // Each failed attempt notes two details, the installation text and then the failure with its
    // delay. Twelve details are thus six attempts and six waits; the seventh attempt is refused at
    // its first note and ends with DEMARRAGE_REMPLACE.
    suivi.courant_pour = 12;
    auto chemin = installer(suivi);
    ASSERT_FALSE(chemin);
    EXPECT_EQ(chemin.erreur(), DEMARRAGE_REMPLACE);
    const std::string echec = "téléchargement du moteur : le serveur répond 404 Not Found";
    ASSERT_EQ(suivi.details.size(), 12u);
    EXPECT_EQ(suivi.details[0], TEXTE_INSTALLATION);
    EXPECT_EQ(suivi.details[1], echec + " — nouvel essai dans 5 s");
    EXPECT_EQ(suivi.details[2], TEXTE_INSTALLATION);
    EXPECT_EQ(suivi.details[3], echec + " — nouvel essai dans 10 s");
    // The delay doubles from 5 s and is capped at 60 s, where a fifth doubling step would have
    // given 80 s.
    EXPECT_EQ(suivi.attentes, (std::vector<std::chrono::seconds>{5s, 10s, 20s, 40s, 60s, 60s}));
    EXPECT_EQ(suivi.effacements, 0);

    // Replaced while waiting to retry: the failure's own text ends the loop.
    SuiviEssai remplace;
    // The installation text uses up the one accepted detail, so the retry notice is refused. The
    // error is then the bare failure, without the "nouvel essai" ending, and no wait begins.
    remplace.courant_pour = 1;
    chemin = installer(remplace);
    ASSERT_FALSE(chemin);
    EXPECT_EQ(chemin.erreur(), echec);
    EXPECT_TRUE(remplace.attentes.empty());
}

TEST_F(Installation, EchecsRepris) {
    const std::string limite(TAILLE_MAX_MOTEUR, 'm');
    struct Cas {
        std::string nom;
        std::string adresse;
        std::string corps;
        std::string texte;   // the start of the error
    };
    // One byte over the limit, against exactly the limit on the next line, so the two together pin
    // the boundary.
    serveur.repondre("GET", "/trop", {.statut = 200, .corps = limite + "m"});
    serveur.repondre("GET", "/limite", {.statut = 200, .corps = limite});
    const Cas cas[] = {
        {"trop volumineux", serveur.origine() + "/trop", "", "moteur téléchargé trop volumineux : refusé"},
        {"port fermé", "https://127.0.0.1:" + std::to_string(essai::port_libre()) + "/moteur", "",
         "téléchargement du moteur impossible (connexion internet ?) : "},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        descripteur.adresse = c.adresse;
        SuiviEssai suivi;
        // Room for one full attempt: installation text, failure, one wait. The second attempt is
        // then refused, which shows that these failures are retried, unlike those of
        // EchecsDefinitifs.
        suivi.courant_pour = 2;
        EXPECT_EQ(installer(suivi).erreur(), DEMARRAGE_REMPLACE);
        ASSERT_EQ(suivi.details.size(), 2u);
        // Only the start is compared, because the retry notice follows it and, for the closed
        // port, the system's own reason too.
        EXPECT_EQ(suivi.details[1].find(c.texte), 0u) << suivi.details[1];
        EXPECT_EQ(suivi.attentes.size(), 1u) << "un nouvel essai suit";
    }
    // Exactly the limit is accepted.
    descripteur = {"2", serveur.origine() + "/limite", empreinte(limite)};
    auto chemin = installer_moteur(attendu, dossier, descripteur, serveur.fichier_ac());
    ASSERT_TRUE(chemin) << chemin.erreur().texte;
    EXPECT_EQ(std::filesystem::file_size(*chemin), TAILLE_MAX_MOTEUR);
}

TEST(EmpreinteFichier, VideOuIllisibleSansEmpreinte) {
    faux::DossierTemporaire dossier;
    essai::ecrire_texte(dossier / "vide", "");
    essai::ecrire_texte(dossier / "abc", "abc");
    // The published SHA-256 test value for "abc", which checks the digest without relying on
    // `empreinte` above.
    EXPECT_EQ(calculer_empreinte_fichier(dossier / "abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // An empty file does have a SHA-256, but it is reported as having none, just like a missing
    // file or a folder.
    EXPECT_FALSE(calculer_empreinte_fichier(dossier / "vide"));
    EXPECT_FALSE(calculer_empreinte_fichier(dossier / "absent"));
    EXPECT_FALSE(calculer_empreinte_fichier(dossier.chemin()));
}

}  // namespace
}  // namespace quorlin::moteur::installation
