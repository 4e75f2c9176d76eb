// The Linux native services for real: the device key on PKCS#11 tokens through p11-kit (a
// software TPM behind tpm2-pkcs11, as on a machine with a TPM, and SoftHSM2) and in the
// session's keyring, identity confirmation asked of a polkit authority
// (python3-dbusmock's polkitd on a private bus), and files saved into a download folder.
// Signatures are checked with OpenSSL against the exported public key.

#include "coffre/coffre.hpp"
#include "coffre/processus.hpp"
#include "commun/base64.hpp"
#include "faux/attente.hpp"
#include "faux/bus_prive.hpp"
#include "faux/coffre_memoire.hpp"
#include "faux/dossier_temporaire.hpp"
#include "faux/ecdsa_openssl.hpp"
#include "faux/environnement.hpp"
#include "faux/polkit_faux.hpp"
#include "natif/securite.hpp"
#include "natif/services_linux.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace quorlin::natif {
namespace {

using faux::CoffreMemoire;
using faux::DossierTemporaire;
using faux::PolkitFaux;
using services_linux::ConfigurationNatif;
using services_linux::ServicesNatifsLinux;
using services_natifs::Octets;

using coffre::essai::executer;

constexpr const char* MODULE_SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so";
const std::string ACTION(services_linux::ACTION_POLKIT);
constexpr const char* PIN_JETON = "24681357";

// A TPM token as tpm2-pkcs11 finds one on a machine with a TPM: a software TPM (swtpm) on a Unix
// socket of the test's folder, the TPM access broker (tpm2-abrmd) in front of it on the session
// bus under a name of this test's own, and a token of the device's label made by tpm2_ptool in a
// store of that folder. The module finds the store and the broker through the environment.
struct JetonTpm {
    DossierTemporaire dossier;
    pid_t tpm = -1, courtier = -1;
    std::optional<faux::VariableEnvironnement> magasin, tcti, journal;
    std::string echec;  // why it is not ready; empty once it is

    JetonTpm() {
        const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (session == nullptr) {
            echec = "pas de bus de session";
            return;
        }
        const auto prise = (dossier / "tpm.sock").string();
        tpm = faux::lancer_en_fond({"swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + dossier.chemin().string(),
                                    "--server", "type=unixio,path=" + prise, "--ctrl",
                                    "type=unixio,path=" + prise + ".ctrl", "--flags", "not-need-init,startup-clear"},
                                   {});
        (void)essais::attendre_que([&] { return std::filesystem::exists(prise + ".ctrl"); });
        const std::string nom = "re.quorlin.essai.Tabrmd" + std::to_string(getpid());
        std::vector<std::string> arguments = {"tpm2-abrmd", "--session", "--dbus-name=" + nom, "--tcti=swtpm:path=" + prise};
        // The broker refuses to run as root unless told to: the tests may run as root.
        if (geteuid() == 0) arguments.push_back("--allow-root");
        courtier = faux::lancer_en_fond(arguments, {});
        if (!faux::attendre_nom_sur_bus(session, nom)) {
            echec = "tpm2-abrmd ne répond pas";
            return;
        }
        const std::string chemin_tcti = "tabrmd:bus_type=session,bus_name=" + nom;
        const std::string chemin_magasin = (dossier / "magasin").string();
        std::filesystem::create_directories(chemin_magasin);
        const std::vector<std::string> outils = {"TPM2TOOLS_TCTI=" + chemin_tcti};
        if (executer({"tpm2_ptool", "init", "--path=" + chemin_magasin}, outils) != 0 ||
            executer({"tpm2_ptool", "addtoken", "--pid=1", "--sopin=87654321", std::string("--userpin=") + PIN_JETON,
                      "--label=quorlin-ruziz", "--path=" + chemin_magasin},
                     outils) != 0) {
            echec = "tpm2_ptool n'a pas fait le jeton";
            return;
        }
        magasin.emplace("TPM2_PKCS11_STORE", chemin_magasin);
        tcti.emplace("TPM2_PKCS11_TCTI", chemin_tcti);
        journal.emplace("TPM2_PKCS11_LOG_LEVEL", "0");
    }
    ~JetonTpm() {
        faux::arreter_en_fond(courtier);
        faux::arreter_en_fond(tpm);
    }
};

// A SoftHSM2 token of the device's label, in a folder of the test's own.
struct JetonLogiciel {
    DossierTemporaire dossier;
    bool pret = false;
    JetonLogiciel() {
        std::filesystem::create_directories(dossier / "jetons");
        std::ofstream(dossier / "softhsm2.conf") << "directories.tokendir = " << (dossier / "jetons").string()
                                                 << "\nobjectstore.backend = file\nlog.level = ERROR\n";
        setenv("SOFTHSM2_CONF", (dossier / "softhsm2.conf").c_str(), 1);
        pret = executer({"softhsm2-util", "--init-token", "--free", "--label", "quorlin-ruziz", "--so-pin", "87654321",
                         "--pin", PIN_JETON}) == 0;
    }
};

// Creation, reading, a signature checked by OpenSSL, deletion: the same life on either store.
void vie_de_la_cle(ServicesNatifsLinux& services, std::string_view protection_attendue) {
    ASSERT_EQ(*services.lire_cle_publique_appareil(), std::nullopt);
    EXPECT_EQ(services.signer_avec_cle_appareil(commun::crypto::octets_de("x"), "r").erreur(),
              services_linux::AUCUNE_CLE);

    auto cree = services.creer_cle_appareil();
    ASSERT_TRUE(cree) << cree.erreur();
    EXPECT_EQ(cree->protection, protection_attendue);
    EXPECT_TRUE(securite::est_spki_p256(cree->cle_publique));
    auto lue = services.lire_cle_publique_appareil();
    ASSERT_TRUE(lue && *lue);
    EXPECT_EQ(**lue, cree->cle_publique);

    const std::string message = "repondeur-appareil.v1.defi-du-service-0123";
    auto signature = services.signer_avec_cle_appareil(commun::crypto::octets_de(message), "Se connecter");
    ASSERT_TRUE(signature) << signature.erreur();
    EXPECT_TRUE(faux::verifier_ecdsa_sha256(cree->cle_publique, message, *signature));
    EXPECT_TRUE(securite::der_vers_p1363(*signature));
    EXPECT_FALSE(faux::verifier_ecdsa_sha256(cree->cle_publique, message + "!", *signature));

    // A second creation replaces the first key.
    auto seconde = services.creer_cle_appareil();
    ASSERT_TRUE(seconde);
    EXPECT_NE(seconde->cle_publique, cree->cle_publique);
    EXPECT_EQ(**services.lire_cle_publique_appareil(), seconde->cle_publique);

    ASSERT_TRUE(services.effacer_cle_appareil());
    EXPECT_EQ(*services.lire_cle_publique_appareil(), std::nullopt);
    EXPECT_TRUE(services.effacer_cle_appareil());
}

// The device key's life on a token of the device's label: nothing of it goes to the vault.
void vie_sur_le_jeton(std::optional<std::string> module) {
    PolkitFaux polkit;
    polkit.autoriser({ACTION});
    auto coffre = std::make_shared<CoffreMemoire>();
    coffre->poser(services_linux::ENTREE_PIN_JETON, PIN_JETON);
    ServicesNatifsLinux services(coffre, ConfigurationNatif{.module_pkcs11 = module,
                                                            .etiquette_jeton = "quorlin-ruziz",
                                                            .adresse_bus_polkit = polkit.adresse(),
                                                            .telechargements = std::nullopt});
    vie_de_la_cle(services, "tpm");
    EXPECT_EQ(coffre->entrees().count(std::string(coffre::coffre::entrees::CLE_APPAREIL_V1)), 0u);
}

TEST(CleAppareil, DansLeTpmLaCleNeQuitteJamaisLeJeton) {
    JetonTpm jeton;
    ASSERT_TRUE(jeton.echec.empty()) << jeton.echec;
#if defined(__SANITIZE_ADDRESS__)
    // tpm2-pkcs11 1.9 leaks one ASN.1 string in each C_SignInit; the same path of the program is
    // leak-checked on SoftHSM2 below.
    __lsan::ScopedDisabler fuite_du_module;
#endif
    // As the program is set up: the token is found among the modules registered with p11-kit.
    vie_sur_le_jeton(std::nullopt);
}

TEST(CleAppareil, SurLeJetonPkcs11LaCleNeQuitteJamaisLeJeton) {
    JetonLogiciel jeton;
    ASSERT_TRUE(jeton.pret);
    vie_sur_le_jeton(MODULE_SOFTHSM);
}

TEST(CleAppareil, SansJetonLaCleLogicielleVaDansLeTrousseau) {
    PolkitFaux polkit;
    polkit.autoriser({ACTION});
    auto trousseau = std::make_shared<coffre::coffre::CoffreSysteme>();
    ASSERT_TRUE(trousseau->effacer(coffre::coffre::entrees::CLE_APPAREIL_V1));
    // As the product is set up, with no token PIN in the vault: the software key serves.
    ServicesNatifsLinux services(trousseau, ConfigurationNatif{.module_pkcs11 = std::nullopt,
                                                               .etiquette_jeton = "quorlin-ruziz",
                                                               .adresse_bus_polkit = polkit.adresse(),
                                                               .telechargements = std::nullopt});
    ASSERT_TRUE(services.creer_cle_appareil());
    auto rangee = trousseau->lire(coffre::coffre::entrees::CLE_APPAREIL_V1);
    ASSERT_TRUE(rangee && *rangee);
    // Its PKCS#8 form, readable by OpenSSL.
    auto der = commun::base64::decoder_base64(**rangee);
    ASSERT_TRUE(der);
    const unsigned char* p = der->data();
    EVP_PKEY* cle = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der->size()));
    ASSERT_NE(cle, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(cle), 256);
    EVP_PKEY_free(cle);
    ASSERT_TRUE(services.effacer_cle_appareil());
    vie_de_la_cle(services, "logiciel");
}

// ---- Identity confirmation ----

struct Confirmation {
    std::optional<PolkitFaux> polkit;
    std::shared_ptr<CoffreMemoire> coffre = std::make_shared<CoffreMemoire>();
    std::optional<ServicesNatifsLinux> services;
    explicit Confirmation(int mode) {  // 0 no authority, 1 refusing, 2 granting
        polkit.emplace(mode != 0);
        if (mode == 2) polkit->autoriser({ACTION});
        services.emplace(coffre, ConfigurationNatif{.module_pkcs11 = std::nullopt,
                                                    .etiquette_jeton = std::nullopt,
                                                    .adresse_bus_polkit = polkit->adresse(),
                                                    .telechargements = std::nullopt});
    }
};

TEST(ConfirmationIdentite, AccordeeRefuseeOuImpossible) {
    {
        Confirmation accordee(2);
        EXPECT_EQ(*accordee.services->lire_etat_biometrie(),
                  (services_natifs::EtatBiometrie{.disponible = true, .type = "polkit", .verrouillage = true}));
        EXPECT_EQ(*accordee.services->demander_confirmation_biometrique("Confirmer"),
                  (services_natifs::ReponseConfirmation{.ok = true, .raison = std::nullopt}));
        auto confirme = securite::confirmer_par_biometrie(*accordee.services, "Sauvegarder vos messages avec le code de secours");
        ASSERT_TRUE(confirme);
        EXPECT_TRUE(*confirme);
        ASSERT_TRUE(accordee.services->creer_cle_appareil());
        EXPECT_TRUE(securite::signer_defi(*accordee.services, "  ABCDEFGHabcdefgh0123  ", std::nullopt));
    }
    {
        Confirmation refusee(1);
        EXPECT_TRUE(refusee.services->lire_etat_biometrie()->disponible);
        EXPECT_FALSE(refusee.services->demander_confirmation_biometrique("Confirmer")->ok);
        EXPECT_EQ(securite::confirmer_par_biometrie(*refusee.services, "x").erreur(),
                  "La confirmation biométrique a échoué.");
        ASSERT_TRUE(refusee.services->creer_cle_appareil());
        EXPECT_EQ(securite::signer_defi(*refusee.services, "ABCDEFGHabcdefgh0123", std::nullopt).erreur(),
                  "La confirmation biométrique a échoué.");
    }
    {
        // No authority answers: the machine has no lock, which the caller tells and goes on.
        Confirmation impossible(0);
        EXPECT_EQ(*impossible.services->lire_etat_biometrie(), services_natifs::EtatBiometrie{});
        EXPECT_EQ(*impossible.services->demander_confirmation_biometrique("Confirmer"),
                  (services_natifs::ReponseConfirmation{.ok = false, .raison = "sans_verrouillage"}));
        const auto sans_verrou = securite::confirmer_par_biometrie(*impossible.services, "x");
        ASSERT_TRUE(sans_verrou.ok()) << sans_verrou.erreur();
        EXPECT_FALSE(*sans_verrou);
        ASSERT_TRUE(impossible.services->creer_cle_appareil());
        EXPECT_EQ(securite::signer_defi(*impossible.services, "ABCDEFGHabcdefgh0123", std::nullopt).erreur(),
                  services_linux::SANS_AUTHENTIFICATION);
    }
}

// ---- Downloads ----

TEST(Telechargements, NomsLibresEtNomsRefuses) {
    DossierTemporaire dossier;
    const auto contenu = commun::crypto::octets_de("{}");
    const auto nom = [&](std::string_view n) {
        auto r = services_linux::enregistrer_dans(dossier.chemin(), contenu, n);
        return r ? r->nom : r.erreur();
    };
    EXPECT_EQ(nom("export.json"), "export.json");
    EXPECT_EQ(nom("export.json"), "export (2).json");
    EXPECT_EQ(nom("export.json"), "export (3).json");
    EXPECT_EQ(nom("rapport"), "rapport");
    EXPECT_EQ(nom("rapport"), "rapport (2)");
    EXPECT_EQ(nom(".env"), ".env");
    EXPECT_EQ(nom(".env"), " (2).env");
    for (std::string_view refuse : {"", "a/b", "a\\b", "x..y"}) EXPECT_EQ(nom(refuse), "Nom de fichier refusé.");
    // A link in the folder is never followed: the next free name is used.
    std::filesystem::create_symlink("/dev/null", dossier / "lien.txt");
    EXPECT_EQ(nom("lien.txt"), "lien (2).txt");
    std::ifstream relu(dossier / "export (2).json");
    std::string texte((std::istreambuf_iterator<char>(relu)), {});
    EXPECT_EQ(texte, "{}");
}

TEST(Telechargements, DansLeDossierQueNommentLesDossiersXdg) {
    DossierTemporaire configuration, telechargements;
    faux::VariableEnvironnement xdg("XDG_CONFIG_HOME", configuration.chemin().string());
    std::ofstream(configuration / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << telechargements.chemin().string() << "\"\n";
    ServicesNatifsLinux services(std::make_shared<CoffreMemoire>(), ConfigurationNatif{.module_pkcs11 = std::nullopt,
                                                                                     .etiquette_jeton = std::nullopt,
                                                                                     .adresse_bus_polkit = std::nullopt,
                                                                                     .telechargements = std::nullopt});
    auto enregistre = services.enregistrer_dans_telechargements(commun::crypto::octets_de("{}"), "export.json");
    ASSERT_TRUE(enregistre) << enregistre.erreur();
    EXPECT_EQ(*enregistre, (services_natifs::Enregistrement{"export.json", "Téléchargements"}));
    EXPECT_TRUE(std::filesystem::exists(telechargements / "export.json"));
}

}  // namespace
}  // namespace quorlin::natif
