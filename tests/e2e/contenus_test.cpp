// What the personal space's messages carry, in this process against the fake relay over HTTPS:
// attachments refused when altered, oversized or badly described, files saved under a free name,
// the key book's trust flags and a pending replacement of the own master key, the bounded link
// look-ups of moderation, and the proofs of a report.

#include "banc.hpp"

#include "commun/base64.hpp"
#include "e2e/membres.hpp"
#include "e2e/messages.hpp"
#include "e2e/moderation.hpp"
#include "e2e/pieces.hpp"
#include "e2e/securite.hpp"
#include "e2e/synchronisation.hpp"
#include "natif/services_linux.hpp"

#include <fstream>
#include <thread>

namespace quorlin::e2e::essais {
namespace {

using commun::json::Valeur;
using Json = nlohmann::json;
using pieces::DescripteurPiece;

// Reads the file whole and in binary, so saved bytes are compared exactly. A file that cannot be
// opened gives an empty string, which fails a comparison with expected content instead of
// throwing.
std::string lire_fichier(const std::filesystem::path& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Each test starts from a fresh relay and a conversation "conv" that alice created with bob. Alice
// is the sender of attachments, and bob mostly plays the receiver who reads, saves or reports.
class Contenus : public BancRelais {
protected:
    Installation alice, bob;

    // The order matters: the base sets the service's origin to the fake relay before either space
    // opens, bob's space is ready before alice names him in the conversation, and his
    // synchronisation comes last so that he has taken in the creation before a test uses "conv".
    void SetUp() override {
        BancRelais::SetUp();
        ouvrir_pret(alice, "alice");
        ouvrir_pret(bob, "bob");
        ASSERT_TRUE(membres::e2e_creer(*alice.etat, "conv", {"bob"}).ok());
        ASSERT_TRUE(synchronisation::synchroniser_appareil(*bob.etat, 0).ok());
    }
    // A failed send is recorded without stopping the test and gives an empty descriptor, so a
    // caller that goes on to alter the descriptor should first check that its id is not empty.
    DescripteurPiece envoyer(std::string_view octets, std::string nom = "note.txt") {
        auto d = pieces::e2e_envoyer_piece(*alice.etat, "conv", nom, "text/plain", commun::base64::encoder_base64(octets), false);
        EXPECT_TRUE(d.ok()) << (d ? "" : d.erreur());
        return d ? *d : DescripteurPiece{};
    }
    // Counts by path prefix over everything the relay has received since it started, not since the
    // last call. "/pieces/" therefore matches downloads but not uploads, whose path begins with
    // "/conversations/".
    std::size_t requetes(std::string_view debut) const {
        std::size_t n = 0;
        for (const auto& r : relais.requetes()) n += r.chemin.starts_with(debut);
        return n;
    }
};

TEST_F(Contenus, PiecesRefuseesOuLues) {
    const DescripteurPiece d = envoyer("Compte rendu du 3 mars");
    ASSERT_FALSE(d.id.empty());
    const auto lire = [&](const DescripteurPiece& x) { return pieces::e2e_lire_piece(*bob.etat, x); };
    // The untouched descriptor must read first: it proves that each refusal below comes from the
    // one field changed, and it adds one download to the total checked after the loop.
    ASSERT_EQ(lire(d).valeur(), commun::base64::encoder_base64(std::string_view("Compte rendu du 3 mars")));

    const std::string integrite = "intégrité de la pièce jointe rompue";
    struct Cas {
        std::string nom;
        DescripteurPiece descripteur;
        std::optional<std::string> erreur;  // none: read
    };
    // Works on a copy of the good descriptor, so no case inherits the change of another.
    const auto avec = [&](auto changer) {
        DescripteurPiece x = d;
        changer(x);
        return x;
    };
    // Name, type and size are not held against the content: a stated size of 3 still reads the 22
    // bytes. The wrong key differs in its second character, whose six bits all count, and the swap
    // between A and B guarantees a change whatever the key was.
    const Cas cas[] = {
        {"nom, type et taille changés", avec([](auto& x) { x.nom = "autre"; x.typeMime = "image/png"; x.taille = 3; }), {}},
        {"clé entourée d'espaces", avec([](auto& x) { x.cle = " " + x.cle + "\n"; }), {}},
        {"clé de 16 octets", avec([](auto& x) { x.cle = commun::base64::encoder_base64_url(std::string(16, 'k')); }),
         "format invalide : descripteur"},
        {"clé en base64 standard", avec([](auto& x) { x.cle[0] = '+'; }), "format invalide : base64"},
        {"empreinte en hexadécimal", avec([](auto& x) { x.sha256 = std::string(64, 'a'); }), integrite},
        {"autre clé", avec([](auto& x) { x.cle[1] = x.cle[1] == 'A' ? 'B' : 'A'; }), integrite},
        {"id inconnu", avec([](auto& x) { x.id = "piece-999"; }), "Conversation introuvable."},
        {"id vide", avec([](auto& x) { x.id = ""; }), "Conversation introuvable."},
        // Nothing this side could send is that large: not even fetched.
        {"taille hors limite", avec([](auto& x) { x.taille = pieces::TAILLE_PIECE_MAX + 1; }), "Pièce jointe trop volumineuse."},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        auto lu = lire(c.descripteur);
        if (c.erreur)
            EXPECT_EQ(lu ? "lu" : lu.erreur(), *c.erreur);
        else
            EXPECT_TRUE(lu.ok()) << lu.erreur();
    }
    // Nine cases, less the oversized one, plus the first read make 9. Descriptors with a malformed
    // key or an empty id are thus counted as requests too; the size limit is what stops a read
    // before the network.
    EXPECT_EQ(requetes("/pieces/"), std::size(cas));  // all but the oversized one, and the first read

    // The stored object altered on the relay.
    ASSERT_TRUE(relais.alterer_piece(d.id));
    // The descriptor is the one that read correctly above, so only the stored object can cause
    // this refusal.
    EXPECT_EQ(lire(d).erreur(), integrite);
}

TEST_F(Contenus, EnvoisParticuliers) {
    // An empty file: the object is the tag alone.
    const DescripteurPiece vide = envoyer("");
    EXPECT_EQ(vide.taille, 0u);
    EXPECT_EQ(pieces::e2e_lire_piece(*bob.etat, vide).valeur(), "");
    // Two sends of one file: fresh keys, the same digest.
    const DescripteurPiece a = envoyer("même"), b = envoyer("même");
    EXPECT_NE(a.cle, b.cle);
    EXPECT_NE(a.nonce, b.nonce);
    // Equal digests under different keys and nonces mean that the digest depends on the file's
    // content and not on its encrypted form.
    EXPECT_EQ(a.sha256, b.sha256);
    // The message carries exactly the answered descriptor.
    auto historique = messages::e2e_historique(*alice.etat, "conv");
    ASSERT_TRUE(historique.ok());
    // The last entry of alice's own history is the send of `b`, since `a` is sent before it.
    EXPECT_EQ(historique->back().at("genre"), "piece");
    EXPECT_EQ(historique->back().at("contenu"), commun::json::ecrire(b));

    // Taken after the three sends above, so that only the loop's uploads are measured.
    const std::size_t envois = requetes("/conversations/conv/pieces");
    for (const std::string contenu : {"Q29t", "Q29tcA", "Q29t\ncA==", "Q29tcA= ="}) {
        SCOPED_TRACE(contenu);
        auto envoi = pieces::e2e_envoyer_piece(*alice.etat, "conv", "x", "text/plain", contenu, false);
        // Only "Q29t", which decodes to three bytes, is accepted. The others lack their padding,
        // contain a line break or have a space inside the padding: decoding is strict and skips
        // nothing.
        EXPECT_EQ(envoi ? "envoyé" : envoi.erreur(), contenu == "Q29t" ? "envoyé" : "pièce illisible");
    }
    // One more upload for four attempts: unreadable content is refused before anything goes to the
    // relay.
    EXPECT_EQ(requetes("/conversations/conv/pieces"), envois + 1);
}

// A relay that answers a download with more than any file this side sends: the reply is cut off
// before it is taken in whole, and nothing is decoded.
TEST_F(Contenus, TelechargementBorne) {
    const DescripteurPiece d = envoyer("petit");
    relais.filtrer([](const faux::RelaisE2e::Requete& q, faux::RelaisE2e::Reponse& r) {
        // 33u << 20 is 34,603,008 characters, about 26 million bytes once decoded. The descriptor
        // still states the small real size, so the limit has to be applied to the reply itself.
        if (q.chemin.starts_with("/pieces/")) r.corps = Json{{"contenu", std::string(33u << 20, 'A')}};
    });
    EXPECT_EQ(pieces::e2e_lire_piece(*bob.etat, d).erreur(), pieces::TROP_VOLUMINEUSE);
}

TEST_F(Contenus, EnregistrementSousUnNomLibre) {
    faux::DossierTemporaire telechargements;
    natif::services_linux::ServicesNatifsLinux services(
        bob.coffre, {.module_pkcs11 = std::nullopt, .etiquette_jeton = std::nullopt, .adresse_bus_polkit = std::nullopt,
                     .telechargements = telechargements.chemin()});
    std::ofstream(telechargements / "photo.png") << "à garder";
    // The sender chooses this name, so its path parts must not lead out of the download folder:
    // only "photo.png" may remain of it.
    const DescripteurPiece d = envoyer("contenu de la photo", "../../photo.png");
    // "photo.png" is already taken, so the first save gets (2); the second finds both names taken
    // and gets (3). The same descriptor can be saved again and never overwrites.
    for (const std::string attendu : {"photo (2).png", "photo (3).png"}) {
        auto enregistre = pieces::e2e_enregistrer_piece(*bob.etat, services, d);
        ASSERT_TRUE(enregistre.ok()) << enregistre.erreur();
        EXPECT_EQ(enregistre->nom, attendu);
        EXPECT_EQ(lire_fichier(telechargements / attendu), "contenu de la photo");
    }
    EXPECT_EQ(lire_fichier(telechargements / "photo.png"), "à garder");
    // A name that cleans down to nothing.
    auto sans_nom = pieces::e2e_enregistrer_piece(*bob.etat, services, envoyer("x", "/"));
    ASSERT_TRUE(sans_nom.ok()) << sans_nom.erreur();
    EXPECT_EQ(sans_nom->nom, "piece");
}

TEST_F(Contenus, ConfianceDansLesCles) {
    // The key book holds other accounts only.
    EXPECT_EQ(securite::e2e_code_securite(*alice.etat, "alice").erreur(), securite::CLES_INCONNUES);
    EXPECT_EQ(securite::e2e_code_securite(*alice.etat, "carole").erreur(), securite::CLES_INCONNUES);
    EXPECT_EQ(securite::e2e_marquer_verifie(*alice.etat, "carole").erreur(), securite::CLES_INCONNUES);
    // Unlike showing a code or marking an account verified, accepting a new key succeeds for an
    // account whose keys are unknown.
    EXPECT_TRUE(securite::e2e_accepter_nouvelle_cle(*alice.etat, "carole").ok());

    auto code = securite::e2e_code_securite(*alice.etat, "bob");
    ASSERT_TRUE(code.ok()) << code.erreur();
    const std::string qr = code->at("qr");
    // Halves swapped, another version byte, other lengths, not base64url: no match, no change.
    auto octets = commun::base64::decoder_base64_url(qr).valeur();
    // Byte 0 is the version, bytes 1 to 30 the first half and the rest the second. The version
    // stays 1 here, so that the order of the halves is the only thing wrong.
    std::vector<std::uint8_t> echange{1};
    echange.insert(echange.end(), octets.begin() + 31, octets.end());
    echange.insert(echange.end(), octets.begin() + 1, octets.begin() + 31);
    auto version = octets;
    version[0] = 2;
    const std::vector<std::uint8_t> court(octets.begin(), octets.end() - 1);
    auto long_ = octets;
    long_.push_back(0);
    for (const std::string& faux : {commun::base64::encoder_base64_url(echange), commun::base64::encoder_base64_url(version),
                                    commun::base64::encoder_base64_url(court), commun::base64::encoder_base64_url(long_),
                                    qr + "=", std::string("pas du base64 !")}) {
        SCOPED_TRACE(faux);
        // A code that does not match, even one that cannot be decoded, is an answer of false and
        // not an error.
        EXPECT_EQ(securite::e2e_scanner_code(*bob.etat, "alice", faux).valeur(), false);
    }
    // Must come before the right code is scanned, which sets the flag: it shows that the six
    // failed scans left it unset.
    EXPECT_EQ(securite::e2e_code_securite(*bob.etat, "alice")->at("verifie"), false);
    EXPECT_EQ(securite::e2e_scanner_code(*bob.etat, "alice", qr).valeur(), true);
    EXPECT_EQ(securite::e2e_code_securite(*bob.etat, "alice")->at("verifie"), true);
}

TEST_F(Contenus, RemplacementDeLaCleAnnule) {
    // Nothing pending: only the directory is read.
    ASSERT_TRUE(securite::e2e_annuler_remplacement(*alice.etat).ok());
    EXPECT_EQ(requetes("/identite/annuler-remplacement"), 0u);
    relais.proposer_remplacement("alice", "cle-proposee-par-un-tiers");
    auto annule = securite::e2e_annuler_remplacement(*alice.etat);
    ASSERT_TRUE(annule.ok()) << annule.erreur();
    EXPECT_EQ(requetes("/identite/annuler-remplacement"), 1u);
    // The request count alone would include a refused cancellation; no refusal naming it means
    // that the relay accepted it.
    for (const auto& refus : relais.refus()) EXPECT_EQ(refus.find("annuler"), std::string::npos) << refus;
    ASSERT_TRUE(securite::e2e_annuler_remplacement(*alice.etat).ok());
    // The count stays at 1 because the accepted cancellation left nothing pending for this second
    // call.
    EXPECT_EQ(requetes("/identite/annuler-remplacement"), 1u);
}

// Every link of a message is looked up, each once, however many there are: the flagged one may
// be the last.
TEST_F(Contenus, ConsultationsDeTousLesLiens) {
    std::string texte;
    for (int i = 0; i < 12; ++i) texte += "https://site" + std::to_string(i) + ".fr/page ";
    // Repeats a link already in the text: thirteen links written, twelve distinct.
    texte += "https://site1.fr/page";
    // Flagged at the site's root while the text links to its /page; the other site is flagged at
    // the page itself. Finding both takes two look-ups per link, hence 24 requests for twelve
    // links.
    relais.noter_lien("https://site11.fr/", "hameconnage");
    relais.noter_lien("https://site1.fr/page", "recent");
    const Valeur v = moderation::e2e_moderer(*bob.coffre, *bob.etat->client_long(), {}, {},
                                             {.texte = texte, .nomAffiche = "Paul", .membreVerifieCabinet = false,
                                              .imageSensible = false, .reputationFaible = false});
    EXPECT_EQ(v.at("arnaque").at("indices"), Json::array({"domaineRecent", "lienSignale"}));
    EXPECT_EQ(requetes("/liens/"), 2 * 12u);
}

TEST_F(Contenus, PreuvesDeSignalement) {
    auto recu = messages::e2e_envoyer(*alice.etat, "conv", "Message à signaler", false);
    ASSERT_TRUE(recu.ok());
    auto propre = messages::e2e_envoyer(*bob.etat, "conv", "Le mien", false);
    ASSERT_TRUE(propre.ok());
    ASSERT_TRUE(synchronisation::synchroniser_appareil(*bob.etat, 0).ok());
    // Four ids give one proof: bob's own message and the unknown id are left out without an error,
    // and the repeated id counts once.
    auto preuves = moderation::e2e_preuves_signalement(*bob.etat, "conv", {*propre, "inconnu", *recu, *recu});
    ASSERT_TRUE(preuves.ok()) << preuves.erreur();
    ASSERT_EQ(preuves->size(), 1u);
    const Valeur& p = (*preuves)[0];
    EXPECT_EQ(p.at("idClient"), *recu);
    EXPECT_EQ(p.at("contenu"), "Message à signaler");
    std::vector<std::string> cles;
    // The fields are compared in their stored order, not as a set: "v" comes first, where sorting
    // would put it last.
    for (const auto& [cle, valeur] : p.items()) cles.push_back(cle);
    EXPECT_EQ(cles, (std::vector<std::string>{"v", "conversationId", "idClient", "appareilId", "horodatage", "genre",
                                              "contenu", "nonce", "signature"}));
    // A real message id under another conversation gives an empty list: the id alone does not
    // select a message.
    EXPECT_EQ(moderation::e2e_preuves_signalement(*bob.etat, "autre", {*recu})->size(), 0u);
}

}  // namespace
}  // namespace quorlin::e2e::essais
