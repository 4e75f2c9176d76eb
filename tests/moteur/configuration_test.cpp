/*
 * Runs the code that fills the engine's folder on temporary folders and reads back what lands on
 * disk, then checks its helpers through tables of cases. Whole "config" files are compared with
 * stored references once config_generique() has removed what changes from run to run; smaller
 * tests search for single lines. Folder choices follow XDG_RUNTIME_DIR and the trusted roots
 * follow SSL_CERT_FILE and SSL_CERT_DIR, so tests that depend on these set them first through
 * VariableEnvironnement.
 */
#include "moteur/configuration.hpp"

#include "commun/base64.hpp"
#include "faux/attendu.hpp"
#include "faux/dossier_temporaire.hpp"
#include "faux/environnement.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace quorlin::moteur::configuration {
namespace {

namespace fs = std::filesystem;
using coffre::comptes::CompteSip;
using coffre::comptes::CompteStandard;
using standard::modeles::chiffre::BlocChiffrement;
using faux::DossierTemporaire;
using faux::VariableEnvironnement;

// A file that cannot be opened reads as an empty text.
std::string lire(const fs::path& chemin) {
    std::ifstream entree(chemin, std::ios::binary);
    return {std::istreambuf_iterator<char>(entree), std::istreambuf_iterator<char>()};
}

// Replaces the whole content. The parent folder must already exist, since a file stream makes
// none.
void ecrire(const fs::path& chemin, std::string_view contenu) {
    std::ofstream(chemin, std::ios::binary) << contenu;
}

// A private folder for the tests' $XDG_RUNTIME_DIR, as the session gives one.
fs::path dossier_execution(const fs::path& chemin) {
    fs::create_directories(chemin);
    // The mode is set outright, because the one given at creation depends on the umask and a
    // private folder must have exactly 700 to be accepted.
    fs::permissions(chemin, fs::perms::owner_all, fs::perm_options::replace);
    return chemin;
}

// "config" with the test's own folder and the port of this run put back as placeholders.
std::string config_generique(const fs::path& moteur, const fs::path& donnees, std::uint16_t port) {
    std::string texte = lire(moteur / "config");
    // The port is looked for together with its address, so the same digits elsewhere in the file
    // are left alone.
    const std::string port_texte = fmt::format("127.0.0.1:{}", port);
    if (auto position = texte.find(port_texte); position != std::string::npos)
        texte.replace(position, port_texte.size(), "127.0.0.1:<port>");
    // Each pass removes one occurrence and the placeholder does not contain the path, so the loop
    // ends.
    for (std::size_t position; (position = texte.find(donnees.string())) != std::string::npos;)
        texte.replace(position, donnees.string().size(), "<donnees>");
    return texte;
}

TEST(ConfigurationMoteur, ConfigComplete) {
    DossierTemporaire dossier;
    const fs::path donnees = dossier / "donnees";
    // The speaker name has blanks around it and the gain is negative on purpose; the reference
    // file fixes how both are written.
    ParametresMoteur parametres{
        .dossier_moteur = donnees / "moteur",
        .dossier_enregistrements = donnees / "enregistrements-en-cours",
        .micro = "plughw:CARD=USB,DEV=0",
        .haut_parleur = " dmix:CARD=PCH,DEV=0 ",
        .sonnerie = std::nullopt,
        .fichier_confiance = donnees / "moteur" / "standard-ca.pem",
        .adresse_locale = "192.168.1.20",
        .instance = "0f8fad5b-d9cb-469f-a165-70867728950e",
        .keepalive = 25,
        .enregistrement_possible = true,
        .gain_micro = -6,
    };
    const auto port = ecrire_configuration_moteur(parametres);
    ASSERT_TRUE(port) << port.erreur();
    EXPECT_NE(port.valeur(), 0);
    faux::verifier_attendu("moteur/attendu/config", config_generique(donnees / "moteur", donnees, port.valeur()));

    EXPECT_EQ(lire(donnees / "moteur" / "accounts"), "");
    EXPECT_EQ(lire(donnees / "moteur" / "contacts"), "");
    // Compared as a whole, so the file holds the identifier alone, with no line feed after it.
    EXPECT_EQ(lire(donnees / "moteur" / "uuid"), "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_TRUE(fs::is_directory(donnees / "enregistrements-en-cours"));
    // The engine folder's path has no white space here, so the tones are written straight into it.
    for (const auto* nom : {"sonnerie.wav", "signal-attente.wav", "retour-appel.wav", "occupation.wav"})
        EXPECT_TRUE(fs::is_regular_file(donnees / "moteur" / nom)) << nom;
    struct stat etat {};
    ASSERT_EQ(::stat((donnees / "moteur").c_str(), &etat), 0);
    // Only the permission bits are compared; the mask drops the file type that stat also gives.
    EXPECT_EQ(etat.st_mode & 0777, 0700u);
}

// A data folder whose path holds a space, and a private folder that holds one too: the recording
// folder keeps its path, the tones have nowhere to go, and the trust file cannot be named.
TEST(ConfigurationMoteur, ConfigSansDossierDeTonalites) {
    DossierTemporaire dossier;
    VariableEnvironnement execution("XDG_RUNTIME_DIR", dossier_execution(dossier / "mon execution").string());
    const fs::path donnees = dossier / "mes donnees";
    fs::create_directories(donnees / "moteur");
    // A file from an earlier run. The instance below is in capitals, which est_uuid_valide()
    // refuses, so the old file must be removed and not left to speak for this run.
    ecrire(donnees / "moteur" / "uuid", "ancien");
    const auto port = ecrire_configuration_moteur({
        .dossier_moteur = donnees / "moteur",
        .dossier_enregistrements = donnees / "enregistrements-en-cours",
        .sonnerie = "dmix:CARD=PCH,DEV=0",
        .fichier_confiance = donnees / "moteur" / "standard-ca.pem",
        .adresse_locale = "fe80::1",
        .instance = "0F8FAD5B-D9CB-469F-A165-70867728950E",
    });
    ASSERT_TRUE(port) << port.erreur();
    faux::verifier_attendu("moteur/attendu/config-minimal",
                           config_generique(donnees / "moteur", donnees, port.valeur()));
    EXPECT_FALSE(fs::exists(donnees / "moteur" / "uuid"));
    EXPECT_FALSE(fs::exists(donnees / "moteur" / "sonnerie.wav"));
    EXPECT_FALSE(fs::exists(dossier / "mon execution" / "quorlin-tonalites"));
}

TEST(ConfigurationMoteur, TonalitesDansLeDossierPrive) {
    DossierTemporaire dossier;
    const fs::path execution = dossier_execution(dossier / "execution");
    // This private folder has no white space, unlike the data folder, so the tones can go under
    // it.
    VariableEnvironnement variable("XDG_RUNTIME_DIR", execution.string());
    const fs::path donnees = dossier / "mes donnees";
    const auto port = ecrire_configuration_moteur(
        {.dossier_moteur = donnees / "moteur", .dossier_enregistrements = donnees / "enregistrements-en-cours"});
    ASSERT_TRUE(port) << port.erreur();
    const std::string config = lire(donnees / "moteur" / "config");
    // The line feed in front ties the match to the start of a line, so a longer key ending in the
    // same word would not pass.
    EXPECT_NE(config.find(fmt::format("\naudio_path              {}/quorlin-tonalites\n", execution.string())),
              std::string::npos);
    EXPECT_NE(config.find("\nringback_aufile         retour-appel.wav\n"), std::string::npos);
    // The recording folder is written with its blank; only the tones are moved.
    EXPECT_NE(config.find(fmt::format("\nsnd_path                {}\n", (donnees / "enregistrements-en-cours").string())),
              std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(execution / "quorlin-tonalites" / "occupation.wav"));
    EXPECT_FALSE(fs::exists(donnees / "moteur" / "occupation.wav"));
}

TEST(ConfigurationMoteur, Echecs) {
    DossierTemporaire dossier;
    ecrire(dossier / "fichier", "pas un dossier");
    // The parent of the engine folder is a regular file, so creating the folder fails with the
    // system's own error, number 20.
    const auto port = ecrire_configuration_moteur(
        {.dossier_moteur = dossier / "fichier" / "moteur", .dossier_enregistrements = dossier / "enregistrements"});
    ASSERT_FALSE(port);
    EXPECT_EQ(port.erreur(), "Not a directory (os error 20)");

    // "config" itself cannot be written: the engine folder holds a folder of that name.
    fs::create_directories(dossier / "moteur" / "config" / "occupe");
    const auto bloque = ecrire_configuration_moteur(
        {.dossier_moteur = dossier / "moteur", .dossier_enregistrements = dossier / "enregistrements"});
    ASSERT_FALSE(bloque);
    // The failure must end the run before "accounts" is written.
    EXPECT_FALSE(fs::exists(dossier / "moteur" / "accounts"));
}

// Each row names lines that must be in "config" and words that must be nowhere in it. The two
// folders are left out of the rows because the loop gives each row its own.
TEST(ConfigurationMoteur, LignesConditionnelles) {
    struct Cas {
        std::string nom;
        ParametresMoteur parametres;
        std::vector<std::string> presentes, absentes;
    };
    const Cas cas[] = {
        {"adresse IPv4", {.adresse_locale = "10.0.0.1"}, {"net_interface           10.0.0.1\n"}, {}},
        {"adresse IPv4 maximale", {.adresse_locale = "255.255.255.255"}, {"net_interface           255.255.255.255\n"}, {}},
        {"zéro en tête", {.adresse_locale = "010.0.0.1"}, {}, {"net_interface"}},
        {"trois nombres", {.adresse_locale = "10.0.1"}, {}, {"net_interface"}},
        {"espace final", {.adresse_locale = "10.0.0.1 "}, {}, {"net_interface"}},
        {"gain nul, keepalive nul", {}, {}, {"augain", "sip_keepalive"}},
        {"gain positif", {.gain_micro = 12}, {"augain_level            12\n", "module                  augain.so\n"}, {}},
        {"périphériques par défaut",
         {.micro = "  ", .haut_parleur = std::nullopt, .sonnerie = std::nullopt},
         {"audio_player            alsa,default\n", "audio_source            alsa,default\n",
          "audio_alert             alsa,default\n"},
         {}},
        {"sonnerie choisie",
         {.haut_parleur = "hp", .sonnerie = "cloche"},
         {"audio_player            alsa,hp\n", "audio_alert             alsa,cloche\n"},
         {}},
        {"enregistrement jamais", {.enregistrement_possible = false}, {"module                  webrtc_aec.so\nmodule                  netroam.so\n"},
         {"sndfile"}},
        {"confiance sans espace", {.fichier_confiance = "/var/ca.pem"}, {"\nsip_cafile              /var/ca.pem\n"}, {}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        // A new folder for each row, so that no file of one row can make another pass.
        DossierTemporaire dossier;
        auto parametres = c.parametres;
        parametres.dossier_moteur = dossier / "moteur";
        parametres.dossier_enregistrements = dossier / "enregistrements";
        ASSERT_TRUE(ecrire_configuration_moteur(parametres));
        const std::string config = lire(dossier / "moteur" / "config");
        for (const auto& ligne : c.presentes) EXPECT_NE(config.find(ligne), std::string::npos) << ligne;
        for (const auto& mot : c.absentes) EXPECT_EQ(config.find(mot), std::string::npos) << mot;
    }
}

TEST(ConfigurationMoteur, LigneConfig) {
    struct Cas {
        std::string_view cle, valeur, attendu;
    };
    // The key is padded to 24 columns and is followed by at least one space. A key of 23
    // characters gets one space from the padding; one of 24 fills the columns and still gets its
    // space. An empty key leaves 24 spaces.
    const Cas cas[] = {
        {"poll_method", "select", "poll_method             select\n"},
        {"augain_level", "-6", "augain_level            -6\n"},
        {"ctrl_tcp_listen_address", "x", "ctrl_tcp_listen_address x\n"},    // 23 characters
        {"audio_jitter_buffer_type", "adaptive", "audio_jitter_buffer_type adaptive\n"},  // 24
        {"", "v", "                        v\n"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.cle);
        // The text already there shows that the line is added at the end and replaces nothing.
        std::string texte = "avant\n";
        ecrire_ligne_config(texte, c.cle, c.valeur);
        EXPECT_EQ(texte, "avant\n" + std::string(c.attendu));
    }
}

TEST(ConfigurationMoteur, Uuid) {
    struct Cas {
        std::optional<std::string> texte;
        bool valide;
    };
    // Accepted: 36 characters, groups of 8, 4, 4, 4 and 12 lower-case hexadecimal digits, all
    // zeros included. The refused rows each break one point: capitals, a digit short, a hyphen
    // missing at the right length, a letter past "f", braces, empty or absent text.
    const Cas cas[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true},  {"00000000-0000-0000-0000-000000000000", true},
        {"0F8FAD5B-d9cb-469f-a165-70867728950e", false}, {"0f8fad5b-d9cb-469f-a165-70867728950", false},
        {"0f8fad5bd9cb-469f-a165-70867728950e0", false}, {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
        {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false}, {"", false}, {std::nullopt, false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.texte.value_or("(aucun)"));
        EXPECT_EQ(est_uuid_valide(c.texte), c.valide);
    }
}

TEST(ConfigurationMoteur, LigneDeCompte) {
    // The part that the rows have in common, for an interval of 600 seconds.
    const std::string fin = ";regint=600;answermode=manual;audio_codecs=opus/48000/1,PCMA,PCMU;ptime=20;mwi=yes;dtmfmode=rtpevent";
    struct Cas {
        std::string nom;
        CompteSip compte;
        std::string attendu;
    };
    // The fields are user, password, domain, proxy, login, display name and transport. The display
    // name loses angle brackets, quotes and line breaks, which would upset a one-line entry, but
    // keeps its outer blanks; a name that is only white space is left out with its quotes. Login
    // and proxy are trimmed, and an empty transport becomes udp. The proxy's scheme is matched in
    // lower case only, so "SIP:p" gets a second "sip:" in front. An empty password still writes
    // "auth_pass=".
    const Cas cas[] = {
        {"simple", {"alice", "secret", "sip.exemple.re", "", "", "", ""},
         "<sip:alice@sip.exemple.re;transport=udp>;auth_pass=secret" + fin},
        {"nom affiché nettoyé", {"alice", "s", "d", "", "", " Dr <Alice> \"A\"\r\n ", "tls"},
         "\" Dr Alice A \" <sip:alice@d;transport=tls>;auth_pass=s" + fin},
        {"nom affiché blanc", {"alice", "s", "d", "", "", " \t ", "tcp"}, "<sip:alice@d;transport=tcp>;auth_pass=s" + fin},
        {"identifiant et mot de passe vide", {"alice", "", "d", "", " bob ", "", ""},
         "<sip:alice@d;transport=udp>;auth_user=bob;auth_pass=" + fin},
        {"proxy sans schéma", {"a", "s", "d", " proxy.exemple.re:5061 ", "", "", ""},
         "<sip:a@d;transport=udp>;auth_pass=s;outbound=\"sip:proxy.exemple.re:5061;lr\"" + fin},
        {"proxy sips", {"a", "s", "d", "sips:p.exemple.re", "", "", ""},
         "<sip:a@d;transport=udp>;auth_pass=s;outbound=\"sips:p.exemple.re;lr\"" + fin},
        {"proxy sip", {"a", "s", "d", "sip:p", "", "", ""}, "<sip:a@d;transport=udp>;auth_pass=s;outbound=\"sip:p;lr\"" + fin},
        {"proxy en majuscules", {"a", "s", "d", "SIP:p", "", "", ""},
         "<sip:a@d;transport=udp>;auth_pass=s;outbound=\"sip:SIP:p;lr\"" + fin},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        EXPECT_EQ(composer_ligne_compte(c.compte, 600), c.attendu);
    }
    // The second argument changes regint and nothing else in the line.
    EXPECT_EQ(composer_ligne_compte({"a", "s", "d", "", "", "", ""}, 30),
              "<sip:a@d;transport=udp>;auth_pass=s;regint=30;answermode=manual;audio_codecs=opus/48000/1,PCMA,"
              "PCMU;ptime=20;mwi=yes;dtmfmode=rtpevent");
}

TEST(ConfigurationMoteur, CompteStandardConverti) {
    // The order differs between the two types: address, number, password here, then number,
    // password, address after conversion. The blanks show that conversion trims nothing.
    const CompteStandard standard{" pbx.exemple.re:5060 ", " 201 ", " mot "};
    const std::pair<TransportStandard, std::string> cas[] = {
        {TransportStandard::Tcp, "tcp"}, {TransportStandard::Udp, "udp"}, {TransportStandard::Tls, "tls"}};
    for (const auto& [transport, texte] : cas) {
        SCOPED_TRACE(texte);
        // The parentheses are needed: without them the macro would take the commas between the
        // braces as separators of its own arguments.
        EXPECT_EQ(convertir_compte_standard(standard, transport),
                  (CompteSip{" 201 ", " mot ", " pbx.exemple.re:5060 ", "", "", "", texte}));
    }
}

TEST(ConfigurationMoteur, ChoixDeConfiance) {
    // Not a real certificate. The PEM conversion only encodes bytes, and the verifiers below stand
    // for the check.
    const Octets der{0x30, 0x03, 0x02, 0x01, 0x05};
    const std::string pem = convertir_certificat_pem(der);
    auto verifie = [&](const BlocChiffrement&) -> commun::Resultat<Octets> { return der; };
    auto refuse = [](const BlocChiffrement&) -> commun::Resultat<Octets> {
        return commun::erreur("empreinte différente du certificat");
    };
    auto bloc = [](std::string verification) {
        BlocChiffrement b;
        b.verification = std::move(verification);
        return b;
    };
    struct Cas {
        std::string nom;
        std::optional<BlocChiffrement> bloc;
        bool avec_racines;
        VerificationCertificat verifier;
        std::optional<ChoixConfiance> attendu;
    };
    // Without a block there is no choice, even when roots are allowed. "autorite" gives the system
    // roots, and its row uses the refusing verifier to show that the verdict plays no part there.
    // The word is matched exactly: "Autorite" goes the way of a pinned certificate, which must
    // pass the verifier. A refused certificate gives no choice at all, with no fall back to the
    // roots that the row allows.
    const Cas cas[] = {
        {"sans bloc", std::nullopt, true, verifie, std::nullopt},
        {"autorité", bloc("autorite"), false, refuse, RacinesSysteme{}},
        {"Autorité n'est pas autorité", bloc("Autorite"), false, verifie, Certificat{pem}},
        {"épinglage", bloc("epinglage"), false, verifie, Certificat{pem}},
        {"épinglage avec les racines", bloc("epinglage"), true, verifie, CertificatEtRacines{pem}},
        {"certificat refusé", bloc("epinglage"), true, refuse, std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        EXPECT_EQ(choisir_confiance_moteur(c.bloc, c.avec_racines, c.verifier), c.attendu);
    }
}

TEST(ConfigurationMoteur, CertificatPem) {
    // 100 bytes make 34 groups of three, the last one padded, so 34 * 4 = 136 characters, cut into
    // lines of 64, 64 and 8.
    Octets der(100);
    for (std::size_t i = 0; i < der.size(); ++i) der[i] = static_cast<std::uint8_t>(i * 7);
    const std::string pem = convertir_certificat_pem(der);
    const std::string base64 = commun::base64::encoder_base64(der);
    ASSERT_EQ(base64.size(), 136u);
    EXPECT_EQ(pem, "-----BEGIN CERTIFICATE-----\n" + base64.substr(0, 64) + "\n" + base64.substr(64, 64) + "\n" +
                       base64.substr(128) + "\n-----END CERTIFICATE-----\n");
    // 48 bytes give exactly 64 characters, the edge where a careless cut would add an empty line.
    // Bits that are all ones encode as "/".
    EXPECT_EQ(convertir_certificat_pem(Octets(48, 0xFF)),
              "-----BEGIN CERTIFICATE-----\n" + std::string(64, '/') + "\n-----END CERTIFICATE-----\n");
}

// The certificates of a PEM text, as OpenSSL reads them back, each as DER.
std::vector<std::string> certificats(const std::string& pem) {
    std::vector<std::string> liste;
    // The BIO reads the text in place without copying it, so `pem` must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    // Stops at the end of the text or at the first block that OpenSSL cannot read.
    while (X509* lu = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        unsigned char* der = nullptr;
        // Given a null pointer, i2d_X509 allocates the buffer itself; it is copied into the list
        // and then freed with OPENSSL_free.
        const int taille = i2d_X509(lu, &der);
        liste.emplace_back(reinterpret_cast<const char*>(der), static_cast<std::size_t>(taille));
        OPENSSL_free(der);
        X509_free(lu);
    }
    return liste;
}

TEST(ConfigurationMoteur, RacinesDuSysteme) {
    // Both variables are removed first, so that the system's own places are read whatever the
    // machine's environment says.
    VariableEnvironnement fichier("SSL_CERT_FILE", std::nullopt);
    VariableEnvironnement dossiers("SSL_CERT_DIR", std::nullopt);
    const std::string systeme = lire_racines_systeme_pem();
    const auto racines = certificats(systeme);
    // Stops the test here if it fails, since racines[0] to racines[2] are used below.
    ASSERT_GE(racines.size(), 3u) << "le paquet ca-certificates est-il installé ?";
    // Same certificates in the same order as the system bundle.
    EXPECT_EQ(certificats(lire("/etc/ssl/certs/ca-certificates.crt")), racines);
    // Each block is ours, written again from the certificate's bytes.
    const auto premier = std::string_view(systeme).substr(0, systeme.find("-----END CERTIFICATE-----\n") + 26);
    // The 26 added above is the length of the end line with its line feed, so `premier` holds one
    // whole block.
    EXPECT_EQ(premier, convertir_certificat_pem(
                           std::span(reinterpret_cast<const std::uint8_t*>(racines[0].data()), racines[0].size())));

    auto pem = [](const std::string& der) {
        return convertir_certificat_pem(std::span(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()));
    };
    DossierTemporaire dossier;
    // The text in front and the second copy of racines[1] must both disappear, while the order of
    // first appearance stays.
    ecrire(dossier / "paquet.pem", "commentaire\n" + pem(racines[1]) + pem(racines[0]) + pem(racines[1]));
    fs::create_directories(dossier / "certs");
    ecrire(dossier / "certs" / "b.0", pem(racines[2]));
    // Written after "b.0" but expected before it. The stray text after the block must be ignored,
    // and so must the subfolder made next.
    ecrire(dossier / "certs" / "a.0", pem(racines[0]) + "pas un certificat");
    fs::create_directories(dossier / "certs" / "sous-dossier");

    fichier.changer((dossier / "paquet.pem").string());
    EXPECT_EQ(lire_racines_systeme_pem(), pem(racines[1]) + pem(racines[0]));
    // The variable takes several folders separated by ":", and one that does not exist is passed
    // over. The bundle comes first, then the folder; racines[0] is already known from the bundle,
    // so only racines[2] is added.
    dossiers.changer((dossier / "certs").string() + ":" + (dossier / "absent").string());
    EXPECT_EQ(lire_racines_systeme_pem(), pem(racines[1]) + pem(racines[0]) + pem(racines[2]));
    // With only the folder variable set, the system bundle must not come back in.
    fichier.changer(std::nullopt);
    EXPECT_EQ(lire_racines_systeme_pem(), pem(racines[0]) + pem(racines[2]));
    dossiers.changer(std::nullopt);
    // A named file that is missing gives an empty text and not the system's roots.
    fichier.changer((dossier / "absent.pem").string());
    EXPECT_EQ(lire_racines_systeme_pem(), "");
}

TEST(ConfigurationMoteur, TexteDuFichierDeConfiance) {
    const std::string pem = "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n";
    struct Cas {
        std::string nom;
        ChoixConfiance choix;
        std::string racines, attendu;
    };
    // A certificate alone ignores the roots, and roots alone pass unchanged, leading blank
    // included. Together they are parted by exactly one empty line, whether or not the roots begin
    // with one. Roots made only of white space add nothing after the certificate.
    const Cas cas[] = {
        {"certificat", Certificat{pem}, "R\n", pem},
        {"racines", RacinesSysteme{}, " R\n", " R\n"},
        {"certificat et racines", CertificatEtRacines{pem}, "R\n", pem + "\nR\n"},
        {"racines après une ligne vide", CertificatEtRacines{pem}, "\nR\n", pem + "\nR\n"},
        {"pas de racines", CertificatEtRacines{pem}, " \n\t", pem},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        // The roots are passed as a function, so the callee decides whether to ask for them.
        EXPECT_EQ(texte_fichier_confiance(c.choix, [&] { return c.racines; }), c.attendu);
    }
}

TEST(ConfigurationMoteur, Chemins) {
    struct Cas {
        std::string chemin;
        bool sans_blanc;
    };
    // White space is meant in the Unicode sense, and a byte that is not valid UTF-8 does not count
    // as such. That last text is written in two pieces because "d" is a hexadecimal digit and
    // would be read as part of the escape.
    const Cas cas[] = {
        {"/home/marie/.local/share/re.quorlin.ruziz/moteur", true},
        {"/home/marie dupont/moteur", false},
        {"/home/marie\tdupont", false},
        {"/home/marie\u00A0dupont", false},  // no-break space
        {"/home/marie\u3000dupont", false},  // ideographic space
        {"/home/marie\u200Bdupont", true},   // zero-width space is not white space
        {"/home/marie\xFF" "dupont", true},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.chemin);
        // The two functions must give the same answer for the same path.
        EXPECT_EQ(est_sans_blanc(c.chemin), c.sans_blanc);
        EXPECT_EQ(chemin_sans_blanc(c.chemin), c.sans_blanc);
    }
    // The invalid byte becomes U+FFFD, so the written text is valid UTF-8; accented letters pass
    // unchanged.
    EXPECT_EQ(ecrire_chemin_moteur("/home/marie\xFF" "dupont/moteur"), "/home/marie\uFFFDdupont/moteur");
    EXPECT_EQ(ecrire_chemin_moteur("/home/marie/été"), "/home/marie/été");
}

TEST(ConfigurationMoteur, DossierPrive) {
    DossierTemporaire dossier;
    const fs::path nouveau = dossier / "nouveau";
    const auto cree = creer_dossier_prive(nouveau);
    ASSERT_TRUE(cree) << cree.erreur();
    EXPECT_EQ(cree.valeur(), nouveau);
    EXPECT_EQ(fs::status(nouveau).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(creer_dossier_prive(nouveau));  // already there and ours

    const fs::path ouvert = dossier / "ouvert";
    fs::create_directory(ouvert);
    // Set apart from the creation because the umask could have taken away the rights that this
    // case needs, mode 707.
    fs::permissions(ouvert, fs::perms::owner_all | fs::perms::others_all, fs::perm_options::replace);
    const fs::path lien = dossier / "lien";
    // The target is a folder that was just accepted, so the refusal comes from the link itself: it
    // must not be followed.
    fs::create_directory_symlink(nouveau, lien);
    const fs::path fichier = dossier / "fichier";
    ecrire(fichier, "");
    const fs::path autrui = dossier / "autrui";
    fs::create_directory(autrui);
    fs::permissions(autrui, fs::perms::owner_all, fs::perm_options::replace);
    // Giving a folder away normally takes root's rights. When it fails, the case of another owner
    // is left out and the others still run.
    const bool chown_possible = ::chown(autrui.c_str(), ::geteuid() + 1, ::getegid()) == 0;

    struct Cas {
        fs::path chemin;
        std::string raison;
    };
    std::vector<Cas> cas = {{ouvert, "mode 707 au lieu de 700"},
                            {lien, "ce n'est pas un dossier"},
                            {fichier, "ce n'est pas un dossier"}};
    if (chown_possible) cas.push_back({autrui, "il appartient à un autre utilisateur"});
    for (const auto& c : cas) {
        SCOPED_TRACE(c.chemin.string());
        const auto refuse = creer_dossier_prive(c.chemin);
        ASSERT_FALSE(refuse);
        EXPECT_EQ(refuse.erreur(), fmt::format("dossier privé « {} » refusé : {}", c.chemin.string(), c.raison));
        // The same folder offered as the session's private one must be refused too, with no quiet
        // fall back to /tmp.
        VariableEnvironnement execution("XDG_RUNTIME_DIR", c.chemin.string());
        EXPECT_FALSE(dossier_temporaire_prive());
    }
    // Only the last level is created: a missing parent is an error.
    const auto absent = creer_dossier_prive(dossier / "absent" / "dedans");
    ASSERT_FALSE(absent);
    EXPECT_NE(absent.erreur().find("No such file or directory (os error 2)"), std::string::npos);

    {
        VariableEnvironnement execution("XDG_RUNTIME_DIR", nouveau.string());
        EXPECT_EQ(dossier_temporaire_prive().valeur(), nouveau);
    }
    // An empty variable counts as an absent one. Both lead to a folder in /tmp that carries the
    // effective user's number, so two users never share a path.
    for (const std::optional<std::string>& vide : {std::optional<std::string>(), std::optional<std::string>("")}) {
        VariableEnvironnement execution("XDG_RUNTIME_DIR", vide);
        const auto tmp = dossier_temporaire_prive();
        ASSERT_TRUE(tmp) << tmp.erreur();
        EXPECT_EQ(tmp.valeur(), fs::path(fmt::format("/tmp/quorlin-{}", ::geteuid())));
    }
}

TEST(ConfigurationMoteur, DossiersDeTonalitesEtDeConfiance) {
    DossierTemporaire dossier;
    const fs::path execution = dossier_execution(dossier / "execution");
    const fs::path execution_blanche = dossier_execution(dossier / "mon execution");
    const fs::path ouvert = dossier / "ouvert";
    fs::create_directory(ouvert);
    fs::permissions(ouvert, fs::perms::all, fs::perm_options::replace);
    struct Cas {
        std::string nom;
        fs::path moteur;
        std::optional<std::string> xdg;
        std::optional<fs::path> tonalites, confiance;
    };
    // The engine folder is used when its path has no white space, whatever the private folder is.
    // Otherwise each use gets its own subfolder of the private one. If that has white space too,
    // or is open to others, there is no folder at all.
    const Cas cas[] = {
        {"sans blanc", dossier / "donnees" / "moteur", execution.string(), dossier / "donnees" / "moteur",
         dossier / "donnees" / "moteur"},
        {"données avec un blanc", dossier / "mes donnees" / "moteur", execution.string(),
         execution / "quorlin-tonalites", execution / "quorlin-confiance"},
        {"dossier privé avec un blanc", dossier / "mes donnees" / "moteur", execution_blanche.string(), std::nullopt,
         std::nullopt},
        {"dossier privé ouvert à tous", dossier / "mes donnees" / "moteur", ouvert.string(), std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        VariableEnvironnement variable("XDG_RUNTIME_DIR", c.xdg);
        // Both choices follow the same rule and differ only in the subfolder's name.
        EXPECT_EQ(choisir_dossier_tonalites({.dossier_moteur = c.moteur}), c.tonalites);
        EXPECT_EQ(choisir_dossier_confiance(c.moteur), c.confiance);
    }
}

}  // namespace
}  // namespace quorlin::moteur::configuration
