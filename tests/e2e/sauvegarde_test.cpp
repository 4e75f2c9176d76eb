// The encrypted backup through the fake relay over HTTPS: made on one installation under a
// recovery code, restored on a fresh one of the same account with the code as the user types it;
// a wrong code, a damaged or foreign blob, an open space and a failed publication leave the
// installation as it was.

#include "banc.hpp"

#include "chiffrement_perso/encodage.hpp"
#include "chiffrement_perso/liaison.hpp"
#include "e2e/membres.hpp"
#include "e2e/messages.hpp"
#include "e2e/sauvegarde.hpp"
#include "e2e/synchronisation.hpp"

namespace quorlin::e2e::essais {
namespace {

using Json = nlohmann::json;
using Reponse = faux::RelaisE2e::Reponse;
using Requete = faux::RelaisE2e::Requete;
namespace sv = sauvegarde;

// The header of a stored blob: magic and costs.
struct EnTete {
    std::string magie;
    std::uint32_t m = 0, t = 0;
};
EnTete en_tete(const std::string& contenu) {
    auto blob = perso::encodage::decoder_base64_url(contenu);
    EnTete e;
    if (!blob || blob->size() < 16) return e;
    e.magie.assign(blob->begin(), blob->begin() + 8);
    for (int i = 0; i < 4; ++i) {
        e.m = (e.m << 8) | (*blob)[8 + i];
        e.t = (e.t << 8) | (*blob)[12 + i];
    }
    return e;
}

class Sauvegarde : public BancRelais {
protected:
    Installation alice, bob;

    void SetUp() override {
        BancRelais::SetUp();
        ouvrir_pret(alice, "alice");
        ouvrir_pret(bob, "bob");
    }
    // A fresh installation of Alice's account, signed in and waiting to be linked.
    void neuve(Installation& i) {
        connecter(i, "alice");
        auto ouvert = ouvrir(i, "alice");
        ASSERT_TRUE(ouvert.ok()) << ouvert.erreur();
        ASSERT_EQ(ouvert->at("etat"), "a_relier");
    }
    std::size_t requetes() const { return relais.requetes().size(); }
};

TEST(CodeSecours, SixGroupesDeQuatreSymbolesDeLAlphabet) {
    const std::string a = sv::generer_code_secours(), b = sv::generer_code_secours();
    ASSERT_EQ(a.size(), 29u);
    for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_TRUE(i % 5 == 4 ? a[i] == '-' : perso::liaison::ALPHABET_CODE.find(a[i]) != std::string_view::npos) << a;
    EXPECT_NE(a, b);
}

TEST(BlobSauvegarde, EnTeteEtBornesDesCouts) {
    auto blob = sv::sceller_sauvegarde("{}", CODE_RECUPERATION, 8192, 1);
    ASSERT_TRUE(blob.ok());
    EXPECT_EQ(std::string(blob->begin(), blob->begin() + 8), "RUDADAV1");
    EXPECT_EQ(blob->size(), 44u + 2 + 16);
    // The costs the blob names are the ones used; those out of bounds are refused before any
    // derivation.
    struct Cas {
        std::uint32_t m, t;
        bool lu;
    };
    for (const Cas& c : {Cas{8192, 1, true}, Cas{8192, 10, true}, Cas{8191, 3, false}, Cas{262145, 3, false},
                         Cas{8192, 0, false}, Cas{8192, 11, false}}) {
        SCOPED_TRACE(std::to_string(c.m) + "/" + std::to_string(c.t));
        auto b = *sv::sceller_sauvegarde("{\"v\":1}", CODE_RECUPERATION, 8192, 1);
        for (int i = 0; i < 4; ++i) {
            b[8 + i] = static_cast<std::uint8_t>(c.m >> (24 - 8 * i));
            b[12 + i] = static_cast<std::uint8_t>(c.t >> (24 - 8 * i));
        }
        auto ouvert = sv::ouvrir_sauvegarde(b, CODE_RECUPERATION);
        if (c.m == 8192 && c.t == 1) {
            EXPECT_TRUE(ouvert.ok());
        } else if (c.lu) {
            // Other costs than the sealing ones give another key: the tag does not match.
            EXPECT_EQ(perso::erreurs::formater_erreur_perso(ouvert.erreur()), "code de récupération incorrect");
        } else {
            EXPECT_EQ(perso::erreurs::formater_erreur_perso(ouvert.erreur()), "format invalide : paramètres de sauvegarde");
        }
    }
    // The code as typed: lower case, spaces, O for 0 and I or L for 1.
    for (const std::string_view tape : {"7k3m q9tv a2rx h8pz c4wn 1eg0", "7K3M-Q9TV-A2RX-H8PZ-C4WN-IEGO",
                                        "7K3MQ9TVA2RXH8PZC4WNLEG0"}) {
        SCOPED_TRACE(tape);
        auto ouvert = sv::ouvrir_sauvegarde(*blob, tape);
        ASSERT_TRUE(ouvert.ok());
        EXPECT_EQ(std::string(ouvert->begin(), ouvert->end()), "{}");
    }
    for (const std::string_view faux : {"7K3M-Q9TV-A2RX-H8PZ-C4WN-1EG", "7K3M-Q9TV-A2RX-H8PZ-C4WN-1EG00",
                                        "7K3M-Q9TV-A2RX-H8PZ-C4WN-1EG*", "7K3M-Q9TV-A2RX-H8PZ-C4WN-1EG1"}) {
        SCOPED_TRACE(faux);
        EXPECT_EQ(perso::erreurs::formater_erreur_perso(sv::ouvrir_sauvegarde(*blob, faux).erreur()),
                  "code de récupération incorrect");
    }
    EXPECT_EQ(perso::erreurs::formater_erreur_perso(sv::ouvrir_sauvegarde(commun::crypto::VueOctets(*blob).first(59), CODE_RECUPERATION).erreur()),
              "format invalide : sauvegarde");
}

TEST_F(Sauvegarde, FaiteIciRestaureeSurUneNouvelleInstallation) {
    ASSERT_TRUE(membres::e2e_creer(*alice.etat, "conv", {"bob"}).ok());
    ASSERT_TRUE(synchronisation::synchroniser_appareil(*bob.etat, 0).ok());
    ASSERT_TRUE(messages::e2e_envoyer(*alice.etat, "conv", "Avant la panne", false).ok());
    ASSERT_TRUE(messages::e2e_envoyer(*bob.etat, "conv", "Bien reçu", false).ok());
    ASSERT_TRUE(synchronisation::synchroniser_appareil(*alice.etat, 0).ok());

    ASSERT_TRUE(sv::e2e_sauvegarder(*alice.etat, CODE_RECUPERATION).ok());
    const std::string premiere = *relais.sauvegarde("alice");
    ASSERT_TRUE(sv::e2e_sauvegarder(*alice.etat, CODE_RECUPERATION).ok());
    const std::string seconde = *relais.sauvegarde("alice");
    // A fresh salt and nonce each time.
    EXPECT_NE(premiere, seconde);
    const EnTete e = en_tete(seconde);
    EXPECT_EQ(e.magie, "RUDADAV1");
    EXPECT_EQ(e.m, 65536u);
    EXPECT_EQ(e.t, 3u);

    Installation nouvelle;
    neuve(nouvelle);
    // A wrong code changes nothing here and sends nothing beyond the read of the backup.
    const std::size_t avant = requetes();
    EXPECT_EQ(sv::e2e_restaurer(*nouvelle.etat, "7K3M-Q9TV-A2RX-H8PZ-C4WN-1EG1").erreur(), "code de récupération incorrect");
    EXPECT_EQ(requetes(), avant + 1);
    EXPECT_TRUE(std::filesystem::exists(nouvelle.fichier(etat::ATTENTE_BIN)));
    EXPECT_FALSE(std::filesystem::exists(nouvelle.fichier(etat::ETAT_BIN)));
    EXPECT_TRUE(nouvelle.etat->attente);

    auto restaure = sv::e2e_restaurer(*nouvelle.etat, "7k3m q9tv a2rx h8pz c4wn IEGO");
    ASSERT_TRUE(restaure.ok()) << restaure.erreur();
    EXPECT_EQ(restaure->at("etat"), "pret");
    const std::string id = restaure->at("appareilId");
    EXPECT_NE(id, alice.etat->espace->contexte.client.appareilId);
    // The pending link is over.
    EXPECT_FALSE(std::filesystem::exists(nouvelle.fichier(etat::ATTENTE_BIN)));
    EXPECT_FALSE(nouvelle.etat->attente);
    // The old history and key book are here, with the account's master key.
    auto historique = messages::e2e_historique(*nouvelle.etat, "conv");
    ASSERT_TRUE(historique.ok()) << historique.erreur();
    ASSERT_EQ(historique->size(), 2u);
    EXPECT_EQ((*historique)[0].at("contenu"), "Avant la panne");
    EXPECT_EQ((*historique)[1].at("contenu"), "Bien reçu");
    EXPECT_FALSE((*historique)[1].at("preuve").is_null());
    const auto& client = nouvelle.etat->espace->contexte.client;
    EXPECT_EQ(client.carnet, alice.etat->espace->contexte.client.carnet);
    EXPECT_TRUE(client.carnet.contacts.contains("bob"));
    EXPECT_EQ(client.cleMaitrePublique, alice.etat->espace->contexte.client.cleMaitrePublique);
    // Known to the relay as a device of the account, and picked up again after a restart.
    nouvelle.redemarrer();
    auto rouvert = ouvrir(nouvelle, "alice");
    ASSERT_TRUE(rouvert.ok()) << rouvert.erreur();
    EXPECT_EQ(rouvert->at("appareilId"), id);
    EXPECT_EQ(relais.refus(), std::vector<std::string>{});
}

TEST_F(Sauvegarde, RestaurationRefuseeSansRienToucher) {
    ASSERT_TRUE(sv::e2e_sauvegarder(*alice.etat, CODE_RECUPERATION).ok());
    const std::string bonne = *relais.sauvegarde("alice");
    const auto blob_de = [&](std::string_view clair) {
        return perso::encodage::encoder_base64_url(*sv::sceller_sauvegarde(clair, CODE_RECUPERATION, 8192, 1));
    };
    struct Cas {
        const char* nom;
        std::optional<std::string> contenu;   // none: no `contenu` in the reply
        std::string texte;
    };
    const std::vector<Cas> cas = {
        {"sans contenu", std::nullopt, "format invalide : sauvegarde"},
        {"pas base64url", bonne + "=", "format invalide : base64"},
        {"mauvaise magie", "Q" + bonne.substr(1), "format invalide : sauvegarde"},
        {"texte vide chiffré", blob_de(""), "format invalide : sauvegarde"},
        {"sans compte", blob_de(R"({"v":1})"), "format invalide : compte"},
        {"autre compte", blob_de(R"({"compteId":"bob","cleMaitre":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","v":1})"),
         std::string(sv::AUTRE_COMPTE)},
        {"clé courte", blob_de(R"({"compteId":"alice","cleMaitre":"AAAA","v":1})"), "format invalide : clé maîtresse"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        relais.intercepter([&](const Requete& q) -> std::optional<Reponse> {
            if (q.chemin != "/sauvegarde") return std::nullopt;
            return Reponse{200, c.contenu ? Json{{"contenu", *c.contenu}} : Json::object()};
        });
        Installation i;
        neuve(i);
        EXPECT_EQ(sv::e2e_restaurer(*i.etat, CODE_RECUPERATION).erreur(), c.texte);
        EXPECT_FALSE(std::filesystem::exists(i.fichier(etat::ETAT_BIN)));
        EXPECT_TRUE(std::filesystem::exists(i.fichier(etat::ATTENTE_BIN)));
        EXPECT_FALSE(i.etat->espace);
    }
    relais.intercepter(nullptr);
    // No device of the account came out of any of them.
    EXPECT_EQ(relais.refus(), std::vector<std::string>{});

    // A space open here is never replaced, and nothing is asked of the relay.
    const auto avant = requetes();
    EXPECT_EQ(sv::e2e_restaurer(*alice.etat, CODE_RECUPERATION).erreur(), sv::DEJA_OUVERT);
    EXPECT_EQ(requetes(), avant);
    EXPECT_TRUE(alice.etat->espace);
}

TEST_F(Sauvegarde, EspaceInstalleAvantDEtrePublie) {
    ASSERT_TRUE(sv::e2e_sauvegarder(*alice.etat, CODE_RECUPERATION).ok());
    Installation i;
    neuve(i);
    // When the device reaches the relay, it is already saved here.
    bool enregistre_avant = false;
    relais.intercepter([&](const Requete& q) -> std::optional<Reponse> {
        if (q.chemin == "/identite" && q.methode == "PUT")
            enregistre_avant = std::filesystem::exists(i.fichier(etat::ETAT_BIN));
        if (q.chemin == "/appareils" && q.methode == "POST") return Reponse{503, {{"erreur", "panne"}}};
        return std::nullopt;
    });
    EXPECT_EQ(sv::e2e_restaurer(*i.etat, CODE_RECUPERATION).erreur(), "Refusé par le service (503 panne).");
    EXPECT_TRUE(enregistre_avant);
    // A publication that fails undoes the installation: the user can restore again.
    EXPECT_FALSE(std::filesystem::exists(i.fichier(etat::ETAT_BIN)));
    EXPECT_FALSE(i.etat->espace);
    relais.intercepter(nullptr);
    auto restaure = sv::e2e_restaurer(*i.etat, CODE_RECUPERATION);
    ASSERT_TRUE(restaure.ok()) << restaure.erreur();

    // A wipe while the backup is read: nothing is installed.
    Installation j;
    neuve(j);
    relais.intercepter([&](const Requete& q) -> std::optional<Reponse> {
        if (q.chemin == "/sauvegarde") {
            EXPECT_TRUE(etat::e2e_effacer_local(*j.etat).ok());
        }
        return std::nullopt;
    });
    EXPECT_EQ(sv::e2e_restaurer(*j.etat, CODE_RECUPERATION).erreur(), etat::REINITIALISE);
    EXPECT_FALSE(std::filesystem::exists(j.fichier(etat::ETAT_BIN)));
    relais.intercepter(nullptr);
}

}  // namespace
}  // namespace quorlin::e2e::essais
