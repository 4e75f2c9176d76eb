/*
 * Checks the sealed form of local files: a 6-byte header, a 12-byte nonce, the ciphertext and a
 * 16-byte tag. Blobs are sealed and opened in memory, then written in pieces through
 * EcritureChiffree, then exchanged with a Node script working on the same folder. Two refusal
 * messages are kept apart: one for a wrong shape, one for a failed authentication. The CleLocale
 * tests cover the key itself, which obtenir_cle_locale creates in the vault on first use and reads
 * back afterwards.
 */
#include "coffre/fichier_local.hpp"
#include "coffre/ecriture_chiffree.hpp"
#include "coffre/processus.hpp"
#include "commun/base64.hpp"
#include "commun/crypto.hpp"
#include "faux/coffre_memoire.hpp"
#include "faux/dossier_temporaire.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>

namespace quorlin::coffre::fichier_local {
namespace {

namespace crypto = commun::crypto;
namespace fs = std::filesystem;

Octets octets(std::string_view texte) { return Octets(texte.begin(), texte.end()); }

class Qrp : public ::testing::Test {
protected:
    Octets cle = crypto::octets_aleatoires(TAILLE_CLE);
};

TEST_F(Qrp, FormeDuBlob) {
    for (std::size_t taille : {0u, 1u, 16u, 1000u}) {
        SCOPED_TRACE(taille);
        Octets clair = crypto::octets_aleatoires(taille);
        Octets blob = chiffrer_local(cle, clair);
        // 34 is the 6-byte header, the 12-byte nonce and the 16-byte tag. GCM does not pad, so 1
        // byte gives 35 and 16 give 50.
        ASSERT_EQ(blob.size(), taille + 34);
        // The length 6 is passed so that the final NUL is compared too; built from the literal
        // alone, the string would stop after five characters.
        EXPECT_EQ(std::string(blob.begin(), blob.begin() + 6), std::string("QRPv1\0", 6));
        auto ouvert = dechiffrer_local(cle, blob);
        ASSERT_TRUE(ouvert);
        EXPECT_EQ(*ouvert, clair);
    }
    // A new nonce each time: the same plaintext gives two blobs, both readable.
    Octets a = chiffrer_local(cle, octets("historique")), b = chiffrer_local(cle, octets("historique"));
    EXPECT_NE(a, b);
    // Bytes 6 to 17 hold the nonce. Comparing them alone shows that it is the nonce that changes:
    // reusing one under the same key would break GCM.
    EXPECT_NE(Octets(a.begin() + 6, a.begin() + 18), Octets(b.begin() + 6, b.begin() + 18));
    EXPECT_EQ(dechiffrer_local(cle, b)->size(), 10u);
}

// The right key is used throughout, so what is refused here is the shape: a blob under 34 bytes,
// or a header that differs in one byte.
TEST_F(Qrp, BlobsIllisibles) {
    const Octets bon = chiffrer_local(cle, octets("0123456789abcdef"));
    auto avec = [&](std::size_t position, std::uint8_t octet) {
        Octets b = bon;
        b[position] = octet;
        return b;
    };
    struct Cas {
        const char* nom;
        Octets blob;
    };
    const Cas cas[] = {
        {"vide", {}},
        {"33 octets", Octets(bon.begin(), bon.begin() + 33)},
        {"33 octets d'un blob vide", [&] {
             Octets b = chiffrer_local(cle, {});
             b.pop_back();
             return b;
         }()},
        {"sixième octet non nul", avec(5, 1)},
        {"cinquième octet autre que 1", avec(4, '2')},
        {"casse de l'en-tête", avec(0, 'q')},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        auto ouvert = dechiffrer_local(cle, c.blob);
        ASSERT_FALSE(ouvert);
        EXPECT_EQ(ouvert.erreur(), "fichier chiffré illisible");
    }
}

// Here the header is intact and the length is at least 34, so the refusal comes from the tag. GCM
// cannot tell altered data from a different key, hence one message for both.
TEST_F(Qrp, BlobsAlteresOuAutreCle) {
    const Octets bon = chiffrer_local(cle, octets("0123456789abcdef"));
    std::vector<std::pair<std::string, Octets>> cas;
    // Any bit flipped from byte 6 on: nonce, ciphertext or tag.
    for (std::size_t i = 6; i < bon.size(); ++i) {
        Octets b = bon;
        // The bit moves with the position: byte 6 has bit 6 flipped, byte 7 bit 7, byte 8 bit 0.
        // Eight consecutive bytes thus try each bit position once.
        b[i] ^= static_cast<std::uint8_t>(1u << (i % 8));
        cas.emplace_back("octet " + std::to_string(i), b);
    }
    // The 50-byte blob becomes 49 bytes, still long enough to have a valid shape, but its last 16
    // bytes are no longer the tag that was written.
    cas.emplace_back("dernier octet retiré", Octets(bon.begin(), bon.end() - 1));
    Octets long_ = bon;
    long_.push_back(0);
    cas.emplace_back("octet ajouté", long_);
    for (const auto& [nom, blob] : cas) {
        SCOPED_TRACE(nom);
        auto ouvert = dechiffrer_local(cle, blob);
        ASSERT_FALSE(ouvert);
        EXPECT_EQ(ouvert.erreur(), "fichier chiffré altéré ou clé différente");
    }
    auto autre = dechiffrer_local(crypto::octets_aleatoires(TAILLE_CLE), bon);
    ASSERT_FALSE(autre);
    EXPECT_EQ(autre.erreur(), "fichier chiffré altéré ou clé différente");
}

// A plaintext written piece by piece gives a blob of the same form, which the reader opens; the
// pieces need not follow any block size. Dropped before its end, the writing leaves the target
// as it was and no temporary file.
TEST_F(Qrp, EcritureParMorceaux) {
    faux::DossierTemporaire dossier;
    const fs::path cible = dossier.chemin() / "enregistrements" / "a1.flac.qrp";
    const Octets clair = crypto::octets_aleatoires(100'003);
    const auto lire = [](const fs::path& chemin) {
        std::ifstream f(chemin, std::ios::binary);
        return Octets(std::istreambuf_iterator<char>(f), {});
    };
    // With 100,003 bytes, the first size gives a single piece, 4096 ends on a piece of 1,699 bytes
    // and 7 on a piece of 1. From the second pass on, terminer replaces the blob of the pass
    // before.
    for (std::size_t morceau : {1'000'000u, 4096u, 7u}) {
        SCOPED_TRACE(morceau);
        auto ecriture = EcritureChiffree::ouvrir(cible, cle);
        ASSERT_TRUE(ecriture) << ecriture.erreur();
        for (std::size_t debut = 0; debut < clair.size(); debut += morceau)
            ASSERT_TRUE(ecriture->ajouter(std::span(clair).subspan(debut, std::min(morceau, clair.size() - debut))));
        ASSERT_TRUE(ecriture->ajouter({}));
        ASSERT_TRUE(ecriture->terminer());
        const Octets blob = lire(cible);
        ASSERT_EQ(blob.size(), clair.size() + SURCOUT_QRP);
        auto ouvert = dechiffrer_local(cle, blob);
        ASSERT_TRUE(ouvert) << ouvert.erreur();
        EXPECT_EQ(*ouvert, clair);
    }
    // Nonces are random, so even the same plaintext sealed again would change these bytes;
    // equality after the abandoned writing means the target was not rewritten.
    const Octets avant = lire(cible);
    {
        auto abandonnee = EcritureChiffree::ouvrir(cible, cle);
        ASSERT_TRUE(abandonnee);
        ASSERT_TRUE(abandonnee->ajouter(octets("moitié")));
    }
    EXPECT_EQ(lire(cible), avant);
    EXPECT_FALSE(fs::exists(chemin_temporaire(cible)));
    // Nothing at all is a blob too.
    auto vide = EcritureChiffree::ouvrir(cible, cle);
    ASSERT_TRUE(vide && vide->terminer());
    EXPECT_EQ(dechiffrer_local(cle, lire(cible)).valeur(), Octets{});
}

TEST(CleLocale, CreeeUneFoisPuisRelue) {
    faux::CoffreMemoire coffre;
    auto cle = obtenir_cle_locale(coffre);
    ASSERT_TRUE(cle);
    ASSERT_EQ(cle->size(), 32u);
    const std::string rangee = coffre.entrees().at("cle-chiffrement-locale");
    // 32 bytes make ten groups of 3, or 40 characters, and a last group of 2 bytes, written as 3
    // characters and one '='.
    EXPECT_EQ(rangee.size(), 44u);
    EXPECT_EQ(rangee.back(), '=');
    auto relue = obtenir_cle_locale(coffre);
    ASSERT_TRUE(relue);
    EXPECT_EQ(relue->vue().size(), 32u);
    EXPECT_TRUE(crypto::egaux_temps_constant(cle->vue(), relue->vue()));
    // The second call must not replace the entry: files sealed with the first key could no longer
    // be opened.
    EXPECT_EQ(coffre.entrees().at("cle-chiffrement-locale"), rangee);
}

TEST(CleLocale, EntreesRefusees) {
    const std::string trente_deux = commun::base64::encoder_base64(Octets(32, 7));
    struct Cas {
        std::string nom, rangee, erreur;
    };
    // Two checks are told apart: the text must be strict base64, then decode to 32 bytes. In the
    // case of the trailing bits, 'B' stands for 000001: its first four bits complete the last byte
    // and the remaining two, 01, should be zero.
    const Cas cas[] = {
        {"pas du base64", "!!!!", "clé locale corrompue"},
        {"sans remplissage", trente_deux.substr(0, 43), "clé locale corrompue"},
        {"bits de fin non nuls", trente_deux.substr(0, 42) + "B=", "clé locale corrompue"},
        {"espace", " " + trente_deux, "clé locale corrompue"},
        {"16 octets", commun::base64::encoder_base64(Octets(16, 1)), "clé locale de mauvaise taille"},
        {"33 octets", commun::base64::encoder_base64(Octets(33, 1)), "clé locale de mauvaise taille"},
        {"vide", "", "clé locale de mauvaise taille"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        faux::CoffreMemoire coffre;
        coffre.poser("cle-chiffrement-locale", c.rangee);
        auto cle = obtenir_cle_locale(coffre);
        ASSERT_FALSE(cle);
        EXPECT_EQ(cle.erreur(), c.erreur);
        EXPECT_EQ(coffre.entrees().at("cle-chiffrement-locale"), c.rangee);
    }
}

TEST(CleLocale, LesEchecsDuCoffrePassentTels) {
    faux::CoffreMemoire coffre;
    coffre.echouer_lecture("coffre illisible : panne");
    EXPECT_EQ(obtenir_cle_locale(coffre).erreur(), "coffre illisible : panne");
    // Clearing the read failure lets the call get as far as storing a new key, where the write
    // failure now applies.
    coffre.echouer_lecture(std::nullopt);
    coffre.echouer_ecriture("écriture dans le coffre impossible : panne");
    EXPECT_EQ(obtenir_cle_locale(coffre).erreur(), "écriture dans le coffre impossible : panne");
    EXPECT_TRUE(coffre.entrees().empty());
}

// An independent implementation of the format, with Node's crypto module: it opens every *.qrp
// file of a folder into *.clair, and seals every *.clair file into *.node.qrp.
constexpr const char* SCRIPT_NODE = R"(
const crypto = require('crypto'), fs = require('fs'), path = require('path');
const [mode, dossier, cleHex] = process.argv.slice(1);
const cle = Buffer.from(cleHex, 'hex');
const entete = Buffer.from('QRPv1\0', 'latin1');
for (const nom of fs.readdirSync(dossier)) {
  const chemin = path.join(dossier, nom);
  if (mode === 'ouvrir' && nom.endsWith('.cpp.qrp')) {
    const blob = fs.readFileSync(chemin);
    if (blob.length < 34 || !blob.subarray(0, 6).equals(entete)) throw new Error('en-tête ' + nom);
    const d = crypto.createDecipheriv('aes-256-gcm', cle, blob.subarray(6, 18));
    d.setAuthTag(blob.subarray(blob.length - 16));
    const clair = Buffer.concat([d.update(blob.subarray(18, blob.length - 16)), d.final()]);
    fs.writeFileSync(chemin.replace(/\.cpp\.qrp$/, '.ouvert'), clair);
  } else if (mode === 'sceller' && nom.endsWith('.clair')) {
    const nonce = crypto.randomBytes(12);
    const c = crypto.createCipheriv('aes-256-gcm', cle, nonce);
    const chiffre = Buffer.concat([c.update(fs.readFileSync(chemin)), c.final()]);
    fs.writeFileSync(chemin.replace(/\.clair$/, '.node.qrp'), Buffer.concat([entete, nonce, chiffre, c.getAuthTag()]));
  }
}
)";

void ecrire(const fs::path& chemin, const Octets& o) {
    std::ofstream(chemin, std::ios::binary).write(reinterpret_cast<const char*>(o.data()),
                                                  static_cast<std::streamsize>(o.size()));
}

Octets lire(const fs::path& chemin) {
    std::string texte = essai::lire_fichier(chemin);
    return Octets(texte.begin(), texte.end());
}

TEST_F(Qrp, InteroperabiliteAvecNode) {
    faux::DossierTemporaire temporaire;
    const fs::path& dossier = temporaire.chemin();
    ASSERT_FALSE(dossier.empty());
    // Two digits per byte, leading zero included (10 gives 0a), since Node's hex decoding takes
    // the digits in pairs; the 32-byte key makes 64.
    const std::string cle_hex = [&] {
        std::string h;
        for (auto o : cle) h += fmt::format("{:02x}", o);
        return h;
    }();

    const std::size_t tailles[] = {0, 1, 15, 16, 17, 4096, 65536 + 3};
    std::vector<Octets> clairs;
    for (std::size_t i = 0; i < std::size(tailles); ++i) {
        clairs.push_back(crypto::octets_aleatoires(tailles[i]));
        // The double extension keeps the two directions apart: the script opens .cpp.qrp files
        // only, so its own .node.qrp output is not taken for input.
        ecrire(dossier / fmt::format("{}.cpp.qrp", i), chiffrer_local(cle, clairs[i]));
        ecrire(dossier / fmt::format("{}.clair", i), clairs[i]);
    }
    // With -e, process.argv holds the node path and then these arguments, hence slice(1) in the
    // script. A bad header or tag throws there, which gives a non-zero exit code.
    ASSERT_EQ(essai::executer({"node", "-e", SCRIPT_NODE, "ouvrir", dossier.string(), cle_hex}), 0);
    ASSERT_EQ(essai::executer({"node", "-e", SCRIPT_NODE, "sceller", dossier.string(), cle_hex}), 0);

    for (std::size_t i = 0; i < clairs.size(); ++i) {
        SCOPED_TRACE(tailles[i]);
        EXPECT_EQ(lire(dossier / fmt::format("{}.ouvert", i)), clairs[i]);
        Octets blob = lire(dossier / fmt::format("{}.node.qrp", i));
        auto ouvert = dechiffrer_local(cle, blob);
        ASSERT_TRUE(ouvert);
        EXPECT_EQ(*ouvert, clairs[i]);
        // Node's blobs fail like ours: a flipped byte, another key, 33 bytes, another header.
        Octets altere = blob;
        altere.back() ^= 0x80;
        EXPECT_EQ(dechiffrer_local(cle, altere).erreur(), "fichier chiffré altéré ou clé différente");
        EXPECT_EQ(dechiffrer_local(crypto::octets_aleatoires(32), blob).erreur(),
                  "fichier chiffré altéré ou clé différente");
        // Even the empty plaintext's blob has 34 bytes, so taking the first 33 stays in range.
        EXPECT_EQ(dechiffrer_local(cle, std::span(blob).first(33)).erreur(), "fichier chiffré illisible");
        Octets entete = blob;
        entete[5] = '!';
        EXPECT_EQ(dechiffrer_local(cle, entete).erreur(), "fichier chiffré illisible");
    }
}

}  // namespace
}  // namespace quorlin::coffre::fichier_local
