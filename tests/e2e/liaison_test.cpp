// Linking a second installation of an account through the fake relay over HTTPS: the waiting
// device's QR text and code, their admission on the device that holds the master key, the
// refusals (wrong code, expired request, tampered confirmation, unreadable QR text), and the
// pending link kept until the linked space is saved.

#include "banc.hpp"

#include "chiffrement_perso/encodage.hpp"
#include "e2e/liaison.hpp"
#include "e2e/membres.hpp"
#include "e2e/messages.hpp"
#include "e2e/synchronisation.hpp"

namespace quorlin::e2e::essais {
namespace {

using commun::json::Valeur;
using Json = nlohmann::json;
using Reponse = faux::RelaisE2e::Reponse;
using Requete = faux::RelaisE2e::Requete;
namespace lien = liaison;

// Brings the fixture to the moment every linking test starts from: one installation of alice is
// ready, and a second one of the same account is stopped at "a_relier", waiting to be admitted.
// Tests then alternate between the two, authorising on premier and polling on second.
class Liaison : public BancRelais {
protected:
    Installation premier, second;

    // premier has to be ready before second opens, because second is expected to find an account
    // to join and report "a_relier". A fatal assertion here keeps the test body from running on a
    // half-built pair.
    void SetUp() override {
        BancRelais::SetUp();
        ouvrir_pret(premier, "alice");
        connecter(second, "alice");
        auto ouvert = ouvrir(second, "alice");
        ASSERT_TRUE(ouvert.ok()) << ouvert.erreur();
        ASSERT_EQ(ouvert->at("etat"), "a_relier");
    }
    // Not a plain read: once premier has authorised the request, this same call finishes the link
    // and replaces the waiting file with the saved state. A failure is recorded without stopping
    // the test, and an empty Valeur is returned.
    Valeur attente(Installation& i) {
        auto a = lien::e2e_attente_ajout(*i.etat);
        EXPECT_TRUE(a.ok()) << (a ? "" : a.erreur());
        return a ? *a : Valeur();
    }
    // Counts by the end of the path alone, adding each comparison as 0 or 1, so neither the method
    // nor the body of the request is looked at.
    std::size_t confirmations_postees() const {
        std::size_t n = 0;
        for (const auto& r : relais.requetes()) n += r.chemin.ends_with("/confirmer");
        return n;
    }
};

// A secret of 15 bytes is 120 bits, which makes 24 symbols of 5 bits. Written in six groups of
// four with five hyphens, that gives the 29 characters expected below.
TEST(CodeLiaison, SymbolesEtRelecture) {
    const std::string zeros = perso::encodage::encoder_base64_url(std::string(15, '\0'));
    EXPECT_EQ(lien::former_code_liaison(zeros), "0000-0000-0000-0000-0000-0000");
    // Mixed bytes, unlike the zeros above, so that symbols put in the wrong order or bits lost
    // between bytes would show up in the round trip.
    const std::string secret = perso::encodage::encoder_base64_url(std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\xfe\xdc\xba\x98\x76\x54\x32", 15));
    const std::string code = *lien::former_code_liaison(secret);
    EXPECT_EQ(code.size(), 29u);
    std::string minuscules = code;
    for (char& c : minuscules) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string sans_tirets = code;
    std::erase(sans_tirets, '-');
    std::string sosies = sans_tirets;   // every 1 typed as I or L, 0 as O, V as U
    for (std::size_t i = 0; i < sosies.size(); ++i)
        sosies[i] = sosies[i] == '1' ? (i % 2 ? 'I' : 'l') : sosies[i] == '0' ? 'o' : sosies[i] == 'V' ? 'u' : sosies[i];
    // Case, hyphens, spaces and look-alike letters are matters of typing: each variant must decode
    // to the very same base64url secret, since that text is what gets compared.
    for (const std::string& tape : {code, minuscules, sans_tirets, " " + sans_tirets.substr(0, 12) + " " + sans_tirets.substr(12), sosies}) {
        SCOPED_TRACE(tape);
        EXPECT_EQ(lien::decoder_code_liaison(tape), secret);
    }
    // The count of symbols is exact: 23 are refused here and 25 on the next line, rather than
    // being padded or cut to 24.
    EXPECT_EQ(lien::decoder_code_liaison(sans_tirets.substr(1)), std::nullopt);
    EXPECT_EQ(lien::decoder_code_liaison(sans_tirets + "0"), std::nullopt);
}

TEST_F(Liaison, ParCodeTapeLeSecondAppareilRejointLeCompte) {
    const Valeur a = attente(second);
    EXPECT_EQ(a.at("confirme"), false);
    EXPECT_EQ(a.at("demandeId"), "d1");
    EXPECT_EQ(a.at("codeLiaison").get<std::string>().size(), 29u);
    // The program starts again: the same request is shown from attente.bin.
    second.redemarrer();
    // Compares the whole answer, QR text and code included. A fresh secret drawn at restart would
    // make the code already shown to the user useless.
    EXPECT_EQ(attente(second), a);

    auto demandes = lien::e2e_demandes_ajout(*premier.etat);
    ASSERT_TRUE(demandes.ok()) << demandes.erreur();
    ASSERT_EQ(demandes->size(), 1u);
    EXPECT_EQ((*demandes)[0].at("id"), "d1");
    EXPECT_EQ((*demandes)[0].at("plateforme"), "windows");

    std::string tape = a.at("codeLiaison");
    for (char& c : tape) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The code path: no QR text, but the request id taken from the list together with the code
    // typed by the user. Lower case is used to show that admission applies the same tolerant
    // decoding as the code reader.
    auto admis = lien::e2e_autoriser_appareil(*premier.etat, std::nullopt, std::string("d1"), tape);
    ASSERT_TRUE(admis.ok()) << admis.erreur();

    // Authorising on premier does not change second by itself. It is this poll that fetches the
    // confirmation, opens the space and swaps the files checked below.
    const Valeur fini = attente(second);
    EXPECT_EQ(fini.at("confirme"), true);
    EXPECT_EQ(fini.at("qr"), a.at("qr"));
    EXPECT_FALSE(std::filesystem::exists(second.fichier(etat::ATTENTE_BIN)));
    EXPECT_TRUE(std::filesystem::exists(second.fichier(etat::ETAT_BIN)));
    // The final answer is given once: with the waiting request gone, a further poll reports that
    // there is nothing to add instead of repeating "confirme".
    EXPECT_EQ(lien::e2e_attente_ajout(*second.etat).erreur(), lien::AUCUN_AJOUT);
    // The space is open with the account's master key: it can back up and admit devices itself.
    ASSERT_TRUE(second.etat->espace);
    const auto& client = second.etat->espace->contexte.client;
    EXPECT_TRUE(client.cleMaitre);
    EXPECT_EQ(client.cleMaitrePublique, premier.etat->espace->contexte.client.cleMaitrePublique);
    // The linking secret has served its purpose once the device is admitted, so it must not remain
    // in the client's state.
    EXPECT_FALSE(client.secretLiaison);
    // Started again, it opens as the ready device it became.
    second.redemarrer();
    auto rouvert = ouvrir(second, "alice");
    ASSERT_TRUE(rouvert.ok()) << rouvert.erreur();
    EXPECT_EQ(rouvert->at("etat"), "pret");
    // Checked at the end so that it covers the whole exchange, from opening to restart: the relay
    // turned down none of the requests.
    EXPECT_EQ(relais.refus(), std::vector<std::string>{});
}

TEST_F(Liaison, ParQrScanneEtConversationSuivie) {
    Installation bob;
    ouvrir_pret(bob, "bob");
    // Created before second is admitted, so the new device cannot be a member from the start and
    // has to be added by the completion step further down.
    ASSERT_TRUE(membres::e2e_creer(*premier.etat, "conv", {"bob"}).ok());
    // The QR text as a camera reads it, white space around.
    const Valeur a = attente(second);
    auto admis = lien::e2e_autoriser_appareil(*premier.etat, "\n " + a.at("qr").get<std::string>() + " \t", std::nullopt,
                                              std::nullopt);
    ASSERT_TRUE(admis.ok()) << admis.erreur();
    EXPECT_EQ(attente(second).at("confirme"), true);
    // The first device adds its new sibling to the conversations it follows; Bob's next message
    // reaches the new device.
    auto completees = membres::e2e_completer_groupes(*premier.etat);
    ASSERT_TRUE(completees.ok()) << completees.erreur();
    EXPECT_EQ(*completees, 1u);
    auto passe = synchronisation::synchroniser_appareil(*second.etat, 0);
    ASSERT_TRUE(passe.ok()) << passe.erreur();
    // Bob synchronises before sending so that he takes in the enlarged membership first. The new
    // device then synchronises again to fetch his message.
    ASSERT_TRUE(synchronisation::synchroniser_appareil(*bob.etat, 0).ok());
    ASSERT_TRUE(messages::e2e_envoyer(*bob.etat, "conv", "Pour tous tes appareils", false).ok());
    ASSERT_TRUE(synchronisation::synchroniser_appareil(*second.etat, 0).ok());
    auto historique = messages::e2e_historique(*second.etat, "conv");
    ASSERT_TRUE(historique.ok()) << historique.erreur();
    ASSERT_EQ(historique->size(), 1u);
    EXPECT_EQ((*historique)[0].at("contenu"), "Pour tous tes appareils");
}

TEST_F(Liaison, RefusSansRienEnvoyerOuSansRienAdmettre) {
    const Valeur a = attente(second);
    std::string code = a.at("codeLiaison");
    // Swaps the first symbol for a different valid one: "0" becomes "1", anything else becomes
    // "0". The code keeps its 29 characters, so it is refused for its value and not for its
    // length.
    const char autre = code[0] == '0' ? '1' : '0';
    const std::string faux_code = autre + code.substr(1);
    const std::string qr = a.at("qr");
    // Builds a QR text the way the waiting device does, base64url over a JSON object, around any
    // device description. Passing nullptr leaves the "demande" key out altogether.
    const auto qr_de = [](Json appareil, const char* demande = "d1") {
        Json t = {{"appareil", appareil}};
        if (demande) t["demande"] = demande;
        return perso::encodage::encoder_base64_url(std::string_view(t.dump()));
    };
    const auto octets = perso::encodage::decoder_base64_url(qr);
    // Starts from the genuine description in second's QR text, so each altered copy differs from a
    // valid one in a single field.
    const Json demande = Json::parse(std::string(octets->begin(), octets->end()))["appareil"];
    Json a_moi = demande, autre_compte = demande;
    a_moi["appareilId"] = premier.etat->espace->contexte.client.appareilId;
    autre_compte["compteId"] = "bob";
    // The three optional fields follow the parameter order of e2e_autoriser_appareil, and nullopt
    // stands for an argument the user did not supply.
    struct Cas {
        const char* nom;
        std::optional<std::string> qr, demande, code;
        std::string texte;
    };
    // In the "23 symboles" row, 28 characters are kept out of 29: five hyphens and 23 symbols.
    // Rows with a QR text carry no code because the secret travels inside the QR text.
    const std::vector<Cas> cas = {
        {"ni QR ni demande", std::nullopt, std::nullopt, code, std::string(lien::DEMANDE_MANQUANTE)},
        {"code faux", std::nullopt, "d1", faux_code, std::string(lien::CODE_INCORRECT)},
        {"23 symboles", std::nullopt, "d1", code.substr(0, 28), std::string(lien::CODE_INCORRECT)},
        {"sans code", std::nullopt, "d1", std::nullopt, std::string(lien::CODE_INCORRECT)},
        {"demande inconnue", std::nullopt, "d9", code, std::string(lien::DEMANDE_INTROUVABLE)},
        {"QR avec bourrage", qr + "=", std::nullopt, std::nullopt, std::string(lien::QR_ILLISIBLE)},
        {"QR pas JSON", "bm9u", std::nullopt, std::nullopt, std::string(lien::QR_ILLISIBLE)},
        {"QR à clé répétée", perso::encodage::encoder_base64_url(std::string_view(
             R"({"appareil":{"compteId":"alice","compteId":"bob","appareilId":"x","cleSignature":"y","secret":"z"}})")),
         std::nullopt, std::nullopt, std::string(lien::QR_ILLISIBLE)},
        {"QR de cet appareil", qr_de(a_moi), std::nullopt, std::nullopt,
         "appareil non attesté par la clé maîtresse de son compte"},
        {"QR d'un autre compte", qr_de(autre_compte), std::nullopt, std::nullopt,
         "appareil non attesté par la clé maîtresse de son compte"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        EXPECT_EQ(lien::e2e_autoriser_appareil(*premier.etat, c.qr, c.demande, c.code).erreur(), c.texte);
    }
    // Has to come before the array-form case below, which does post a confirmation. Up to here
    // each refusal was decided on the device, without one being sent.
    EXPECT_EQ(confirmations_postees(), 0u);
    EXPECT_EQ(attente(second).at("confirme"), false);

    // The QR text in array form and without its demande id: posted to the path with no id, which
    // the relay does not know.
    Json tableau = {demande["compteId"], demande["appareilId"], demande["cleSignature"], demande["secret"]};
    EXPECT_EQ(lien::e2e_autoriser_appareil(*premier.etat, qr_de(tableau, nullptr), std::nullopt, std::nullopt).erreur(),
              lien::AUTORISATION_REFUSEE);
    EXPECT_EQ(relais.requetes().back().chemin, "/appareils/demandes//confirmer");

    // The request expires on the relay: gone from the list, and its confirmation refused.
    relais.expirer_demande("d1");
    // The two paths fail differently after expiry. With a code, the request is looked up in the
    // relay's list and is not found; with a QR text, the confirmation is posted directly and it is
    // the relay that refuses it.
    EXPECT_EQ(lien::e2e_autoriser_appareil(*premier.etat, std::nullopt, std::string("d1"), code).erreur(),
              lien::DEMANDE_INTROUVABLE);
    EXPECT_EQ(lien::e2e_autoriser_appareil(*premier.etat, qr, std::nullopt, std::nullopt).erreur(),
              lien::AUTORISATION_REFUSEE);
    // The waiting device reads it as not confirmed yet.
    EXPECT_EQ(attente(second).at("confirme"), false);
    EXPECT_TRUE(lien::e2e_demandes_ajout(*premier.etat)->empty());
}

TEST_F(Liaison, ConfirmationFalsifieeRefuseeEtAttenteGardee) {
    const Valeur a = attente(second);
    // The genuine confirmation is stored on the relay first. The filters below alter just the copy
    // that second reads, which is why the link can still succeed once they are removed.
    ASSERT_TRUE(lien::e2e_autoriser_appareil(*premier.etat, a.at("qr").get<std::string>(), std::nullopt, std::nullopt).ok());
    const auto alterer = [&](const char* champ, std::function<std::string(std::string)> changer) {
        // Captures by copy, because the filter runs during later polls, after alterer has returned
        // and its parameters are gone.
        relais.filtrer([=](const Requete& q, Reponse& r) {
            if (q.methode == "GET" && q.chemin == "/appareils/demandes/d1") {
                std::string v = r.corps["demande"][champ];
                r.corps["demande"][champ] = changer(v);
            }
        });
    };
    // Has the length of a real 32-byte key, so it is refused for not being the account's key
    // rather than for its shape.
    const std::string autre_cle = perso::encodage::encoder_base64_url(std::string(32, '\x07'));
    struct Cas {
        const char* champ;
        std::function<std::string(std::string)> changer;
    };
    // The first and third cases change one character and keep the length, swapping "A" and "B" so
    // the text stays valid base64url. The second cuts the encrypted key to 12 characters, or 9
    // bytes. All three must give the same message.
    const std::vector<Cas> cas = {
        {"preuve", [](std::string v) { v[0] = v[0] == 'A' ? 'B' : 'A'; return v; }},
        {"cleMaitreChiffree", [](std::string v) { return v.substr(0, 12); }},
        {"cleMaitreChiffree", [](std::string v) { return v.replace(30, 1, 1, v.at(30) == 'A' ? 'B' : 'A'); }},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.champ);
        alterer(c.champ, c.changer);
        EXPECT_EQ(lien::e2e_attente_ajout(*second.etat).erreur(), "preuve d'ajout d'appareil invalide (QR ou code de liaison)");
        // A bad answer must not use up the request: the waiting file stays and no state is
        // written, so the next poll can try again.
        EXPECT_TRUE(std::filesystem::exists(second.fichier(etat::ATTENTE_BIN)));
        EXPECT_FALSE(std::filesystem::exists(second.fichier(etat::ETAT_BIN)));
    }
    // Another master key than the account's: its attestation does not verify.
    alterer("cleMaitre", [&](std::string) { return autre_cle; });
    EXPECT_FALSE(lien::e2e_attente_ajout(*second.etat).ok());
    relais.filtrer(nullptr);
    // Unchanged, the next call completes.
    EXPECT_EQ(attente(second).at("confirme"), true);
}

TEST_F(Liaison, AttenteGardeeJusquALEspaceEnregistre) {
    const Valeur a = attente(second);
    ASSERT_TRUE(lien::e2e_autoriser_appareil(*premier.etat, a.at("qr").get<std::string>(), std::nullopt, std::nullopt).ok());
    // The relay refuses the new device's publication: the link does not complete, and the
    // request is still waiting, in memory and on disk, after a restart too.
    relais.intercepter([](const Requete& q) -> std::optional<Reponse> {
        // Fails the publication of the new device and nothing else. Returning nullopt lets other
        // requests, including the read of the confirmation, reach the fake relay as usual.
        if (q.chemin == "/appareils" && q.methode == "POST") return Reponse{503, {{"erreur", "panne"}}};
        return std::nullopt;
    });
    EXPECT_EQ(lien::e2e_attente_ajout(*second.etat).erreur(), "Refusé par le service (503 panne).");
    EXPECT_TRUE(std::filesystem::exists(second.fichier(etat::ATTENTE_BIN)));
    EXPECT_FALSE(std::filesystem::exists(second.fichier(etat::ETAT_BIN)));
    // Discards what was held in memory, so the attempts that follow depend on the waiting file
    // alone.
    second.redemarrer();
    relais.intercepter(nullptr);
    // The save fails next: still waiting.
    second.coffre->echouer_ecriture();
    EXPECT_FALSE(lien::e2e_attente_ajout(*second.etat).ok());
    second.coffre->echouer_ecriture(std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(second.fichier(etat::ATTENTE_BIN)));
    // A failed save must not leave an open space in memory either, or the device would work with a
    // state that a restart loses.
    EXPECT_FALSE(second.etat->espace);

    // Completes after two interrupted attempts, so the steps of linking must bear being repeated.
    // The unchanged code shows it is still the first request.
    const Valeur fini = attente(second);
    EXPECT_EQ(fini.at("confirme"), true);
    EXPECT_EQ(fini.at("codeLiaison"), a.at("codeLiaison"));
    EXPECT_FALSE(std::filesystem::exists(second.fichier(etat::ATTENTE_BIN)));
}

TEST_F(Liaison, RefusEtListeVide) {
    // A refusal is done whatever the relay answers.
    relais.intercepter([](const Requete& q) -> std::optional<Reponse> {
        if (q.chemin.ends_with("/confirmer")) return Reponse{404, {{"erreur", "inconnue"}}};
        // An object without a list of requests. It comes through as a null value, not as an error,
        // unlike the empty list checked after the real refusal.
        if (q.chemin == "/appareils/demandes" && q.methode == "GET") return Reponse{200, Json::object()};
        return std::nullopt;
    });
    EXPECT_TRUE(lien::e2e_refuser_appareil(*premier.etat, "d1").ok());
    EXPECT_TRUE(lien::e2e_demandes_ajout(*premier.etat)->is_null());
    relais.intercepter(nullptr);
    // The first refusal was intercepted and never reached the relay's own handling, so d1 is still
    // there to be refused for real.
    EXPECT_TRUE(lien::e2e_refuser_appareil(*premier.etat, "d1").ok());
    // Read before any other call, since back() is the latest request and the list query on the
    // next line would take its place.
    EXPECT_EQ(relais.requetes().back().corps, (Json{{"refuser", true}}));
    EXPECT_TRUE(lien::e2e_demandes_ajout(*premier.etat)->empty());
    // A refused request looks to the waiting device like one not yet confirmed: it gets no error
    // and keeps waiting.
    EXPECT_EQ(attente(second).at("confirme"), false);
    // An installation that never opened the space has nothing waiting.
    Installation neuve;
    EXPECT_EQ(lien::e2e_attente_ajout(*neuve.etat).erreur(), lien::AUCUN_AJOUT);
}

}  // namespace
}  // namespace quorlin::e2e::essais
