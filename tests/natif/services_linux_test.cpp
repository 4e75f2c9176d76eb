// The Linux native services for real: the device key on a PKCS#11 token (SoftHSM2 through
// p11-kit) and in the session's keyring, identity confirmation asked of a polkit authority
// (python3-dbusmock's polkitd on a private bus), and files saved into a download folder.
// Signatures are checked with OpenSSL against the exported public key.

#include "coffre/coffre.hpp"
#include "commun/base64.hpp"
#include "faux/coffre_memoire.hpp"
#include "faux/dossier_temporaire.hpp"
#include "faux/ecdsa_openssl.hpp"
#include "faux/polkit_faux.hpp"
#include "natif/securite.hpp"
#include "natif/services_linux.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

extern char** environ;

namespace quorlin::natif {
namespace {

using faux::CoffreMemoire;
using faux::DossierTemporaire;
using faux::PolkitFaux;
using services_linux::ConfigurationNatif;
using services_linux::ServicesNatifsLinux;
using services_natifs::Octets;

constexpr const char* MODULE_SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so";
const std::string ACTION(services_linux::ACTION_POLKIT);

int executer(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int statut = 0;
    waitpid(pid, &statut, 0);
    return WIFEXITED(statut) ? WEXITSTATUS(statut) : -1;
}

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
                         "--pin", "24681357"}) == 0;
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

TEST(CleAppareil, SurLeJetonPkcs11LaCleNeQuitteJamaisLeJeton) {
    JetonLogiciel jeton;
    ASSERT_TRUE(jeton.pret);
    PolkitFaux polkit;
    polkit.autoriser({ACTION});
    auto coffre = std::make_shared<CoffreMemoire>();
    coffre->poser(services_linux::ENTREE_PIN_JETON, "24681357");
    ServicesNatifsLinux services(coffre, ConfigurationNatif{.module_pkcs11 = MODULE_SOFTHSM,
                                                            .etiquette_jeton = "quorlin-ruziz",
                                                            .adresse_bus_polkit = polkit.adresse(),
                                                            .telechargements = std::nullopt});
    vie_de_la_cle(services, "tpm");
    // Nothing of the key went to the vault.
    EXPECT_EQ(coffre->entrees().count(std::string(coffre::coffre::entrees::CLE_APPAREIL_V1)), 0u);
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
        // No authority answers: nothing sensitive goes on.
        Confirmation impossible(0);
        EXPECT_EQ(*impossible.services->lire_etat_biometrie(), services_natifs::EtatBiometrie{});
        EXPECT_EQ(*impossible.services->demander_confirmation_biometrique("Confirmer"),
                  (services_natifs::ReponseConfirmation{.ok = false, .raison = "sans_verrouillage"}));
        EXPECT_EQ(securite::confirmer_par_biometrie(*impossible.services, "x").erreur(),
                  securite::CONFIRMATION_IMPOSSIBLE);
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

}  // namespace
}  // namespace quorlin::natif
