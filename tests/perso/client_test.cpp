/*
 * Tests a client's stored state and the operations built on it. A reference JSON text with its
 * members filled is restored, written back and altered piece by piece, to separate what the reader
 * tolerates from what it refuses. Later tests take clients made in memory and check storage
 * snapshots, the change of master key and the identity given to MLS. The last one builds a real
 * two-member group, because a call key depends on both the client's own group record and the MLS
 * state in its storage.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "chiffrement_perso/client.hpp"
#include "chiffrement_perso/encodage.hpp"
#include "mls/primitives.hpp"
#include "outils.hpp"

namespace quorlin::perso {
namespace {

using namespace client;
using encodage::encoder_base64_url;
using erreurs::ErreurPerso;

// A stored client with every member filled, as the reader must take it and the writer give it back.
std::string client_de_reference() {
    const Octets graine(32, 0x01);
    const Octets publique = *mls::primitives::publique_signature(graine);
    // The last storage entry has this prefix followed by the public key as its key, and the seed
    // as its value. That seed is the same one as in clePrivee, so the reference describes one
    // consistent device.
    Octets cle_signature = essais::octets("perso/cle-signature/");
    std::ranges::copy(publique, std::back_inserter(cle_signature));
    // Doubled braces are literal ones for fmt. Storage entries must be listed in byte order for
    // the text to survive a round trip: "AA" is one zero byte, "AAA" is two, and the prefixed key
    // starts with "p".
    return fmt::format(
        R"({{"v":1,"compteId":"compte é","appareilId":"poste/1","clePrivee":"{}","cleMaitre":"{}",)"
        R"("attestation":"ATT","cleMaitrePublique":"CMP",)"
        R"("annuaire":{{"a":{{"compteId":"compte é","appareilId":"a","cleSignature":"S","cleMaitre":"M","attestation":"T"}},)"
        R"("b":{{"compteId":"c","appareilId":"b","cleSignature":"S2","cleMaitre":"M2","attestation":"T2"}}}},)"
        R"("carnet":{{"contacts":{{"bob":{{"cleMaitre":"K1","verifie":true,"alerteChangement":false,"anciennes":["K0"]}}}}}},)"
        R"("groupes":{{"g1":{{"bloque":false,"retire":true}},"g2":{{"bloque":true,"retire":false}}}},)"
        R"("secretLiaison":null,"revoques":["x","y"],)"
        R"("stockage":[["AA","AQ"],["AAA","Ag"],["{}","{}"]]}})",
        encoder_base64_url(graine), encoder_base64_url(Octets(32, 0x02)),
        encoder_base64_url(cle_signature), encoder_base64_url(graine));
}

TEST(Client, JsonExactEtAllerRetour) {
    const std::string reference = client_de_reference();
    auto client = restaurer_client(reference);
    ASSERT_TRUE(client.ok()) << erreurs::formater_erreur_perso(client.erreur());
    EXPECT_EQ(serialiser_client(*client), reference);
    EXPECT_TRUE(client->cleMaitre.has_value());
    EXPECT_EQ(client->groupes.at("g1"), (InfoGroupe{false, true}));

    // A fresh client: null where nothing is held, and the same text after a round trip.
    auto [relie, demande] = creer_client_a_relier("c", "a").valeur();
    const std::string texte = serialiser_client(relie);
    // The link secret handed out in the request is also kept in the client, and the open "[["
    // shows that a new client already holds at least one storage entry.
    EXPECT_NE(texte.find(R"("cleMaitre":null,"attestation":null,"cleMaitrePublique":null,"annuaire":{},"carnet":{"contacts":{}},"groupes":{},"secretLiaison":")" +
                         demande.secret + R"(","revoques":[],"stockage":[[)"),
              std::string::npos);
    EXPECT_EQ(serialiser_client(*restaurer_client(texte)), texte);
    EXPECT_EQ(demande.secret.size(), 20u);
    EXPECT_EQ(demande.cleSignature, encoder_base64_url(relie.cle_signature));
}

TEST(Client, LectureTolerante) {
    const std::string reference = client_de_reference();
    // Only the first occurrence is replaced, so the pattern must be long enough to pick the
    // intended one. The auto return type drops the reference given by replace, so the caller
    // receives its own string and not a reference to the local t.
    auto remplacer = [&](std::string_view avant, std::string_view apres) {
        std::string t = reference;
        const auto i = t.find(avant);
        EXPECT_NE(i, std::string::npos) << avant;
        return t.replace(i, avant.size(), apres);
    };
    EXPECT_EQ(restaurer_client(remplacer(R"("v":1)", R"("v":7)")).ok(), true);
    // A missing list reads as an empty one, here and for anciennes.
    EXPECT_TRUE(restaurer_client(remplacer(R"(,"revoques":["x","y"])", ""))->revoques.empty());
    EXPECT_TRUE(restaurer_client(remplacer(R"(,"anciennes":["K0"])", ""))->carnet.contacts.at("bob").anciennes.empty());
    // "AgIC" encodes the bytes 02 02 02, which start the client's own master key, so this pattern
    // cannot match the cleMaitre of a contact or a directory entry. The old value moves to an
    // unknown key, which is ignored.
    EXPECT_FALSE(restaurer_client(remplacer(R"("cleMaitre":"AgIC)", R"("cleMaitre":null,"x":"AgIC)"))->cleMaitre);
    // The nested "v" comes before the real one and must not be taken for the version.
    EXPECT_TRUE(restaurer_client(remplacer(R"("v":1,)", R"("inconnu":{"v":[1]},"v":1,)")).ok());
    EXPECT_TRUE(restaurer_client(remplacer(R"("retire":true})", R"("retire":true,"autre":0})")).ok());
    // An entry of a map given twice keeps the later one.
    auto double_entree = restaurer_client(remplacer(R"("g1":{"bloque":false,"retire":true})",
                                                    R"("g1":{"bloque":false,"retire":true},"g1":{"bloque":true,"retire":true})"));
    ASSERT_TRUE(double_entree.ok());
    EXPECT_TRUE(double_entree->groupes.at("g1").bloque);
}

TEST(Client, LectureRefusee) {
    const std::string reference = client_de_reference();
    auto remplacer = [&](std::string_view avant, std::string_view apres) {
        std::string t = reference;
        // A pattern that is not found makes replace throw std::out_of_range, so a stale pattern
        // cannot pass unnoticed.
        return t.replace(t.find(avant), avant.size(), apres);
    };
    // The first place this text appears is the clePrivee field. Replacing it leaves the copy in
    // the storage entries alone.
    const std::string clePrivee = encoder_base64_url(Octets(32, 0x01));
    struct Cas {
        std::string texte;
        ErreurPerso erreur;
    };
    const ErreurPerso etat = erreurs::FormatInvalide{"état"};
    // Structural faults give the general state error, while a well-typed value that fails its own
    // check gives a more precise one: base64, key length or identifier. A record key given twice
    // is refused even with equal values, unlike a repeated map entry, where the later one wins. A
    // list that may be absent must still have the right element type when present.
    const Cas cas[] = {
        {remplacer(R"("v":1)", R"("v":256)"), etat},
        {remplacer(R"("v":1)", R"("v":-1)"), etat},
        {remplacer(R"("v":1)", R"("v":1.5)"), etat},
        {remplacer(R"(,"stockage":[["AA","AQ"],)", R"(,"autre":[[)"), etat},
        {remplacer(R"("verifie":true,)", ""), etat},
        {remplacer(R"("v":1,)", R"("v":1,"v":1,)"), etat},  // a record key twice
        {remplacer(R"("cleMaitre":"K1")", R"("cleMaitre":"K1","cleMaitre":"K1")"), etat},
        {remplacer(R"("bloque":false,"retire":true)", R"("bloque":false)"), etat},
        {remplacer(R"("revoques":["x","y"])", R"("revoques":["x",1])"), etat},
        {remplacer(R"("attestation":"ATT")", R"("attestation":5)"), etat},
        {reference + " {}", etat},
        {remplacer(R"(["AA","AQ"])", R"(["AA","AQ","AQ"])"), etat},
        {remplacer(R"(["AA","AQ"])", R"(["AA","A+"])"), ErreurPerso(erreurs::FormatInvalide{"base64"})},
        {remplacer(clePrivee, encoder_base64_url(Octets(31, 0x01))), ErreurPerso(erreurs::FormatInvalide{"clé"})},
        {remplacer(encoder_base64_url(Octets(32, 0x02)), encoder_base64_url(Octets(33, 0x02))),
         ErreurPerso(erreurs::FormatInvalide{"clé maîtresse"})},
        {remplacer(R"("compteId":"compte é","appareilId":"poste/1")", R"("compteId":"a/b","appareilId":"poste/1")"),
         ErreurPerso(erreurs::FormatInvalide{"identifiant"})},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.texte);
        auto r = restaurer_client(c.texte);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.erreur(), c.erreur);
    }
    // The verified flag is required, whereas the next case omits anciennes and gets an empty list.
    EXPECT_EQ(lire_cles_contacts_valeur(nlohmann::json::parse(R"({"bob":{"cleMaitre":"K"}})")).erreur(), etat);
    EXPECT_EQ(lire_cles_contacts_valeur(nlohmann::json::parse(R"({"bob":{"cleMaitre":"K","verifie":false,"alerteChangement":true}})"))
                  ->at("bob"),
              (EntreeCle{"K", false, true, {}}));
}

TEST(Client, StockageOrdonneEtRestaure) {
    auto client = creer_client("c", "a").valeur();
    // The longer key is written first, so the order seen below comes from sorting and not from
    // insertion. A key that is a prefix of another sorts before it.
    client.stockage->ecrire(Octets{0, 0}, Octets{2});
    client.stockage->ecrire(Octets{0}, Octets{1});
    const auto instantane = capturer_stockage_mls(client);
    // Two entries come from the writes above, so at least one more was stored when the client was
    // created.
    ASSERT_GE(instantane.size(), 3u);
    EXPECT_EQ(instantane[0].first, Octets{0});
    EXPECT_EQ(instantane[1].first, (Octets{0, 0}));
    // This entry is newer than the snapshot. Rebuilding must remove it as well as put the old
    // entries back, or the comparison would fail.
    client.stockage->ecrire(Octets{9}, Octets{9});
    reconstruire_stockage_mls(client, instantane);
    EXPECT_EQ(capturer_stockage_mls(client), instantane);
    EXPECT_EQ(creer_client("a/b", "x").erreur(), ErreurPerso(erreurs::FormatInvalide{"identifiant"}));
}

TEST(Client, AttestationDuClient) {
    auto client = creer_client_premier_appareil("c", "a").valeur();
    ASSERT_EQ(client.annuaire.size(), 1u);
    EXPECT_TRUE(attestation::verifier_attestation(client.annuaire.at("a")).ok());
    EXPECT_EQ(client.annuaire.at("a"), *appareil_public_local(client));

    auto seconde = attestation::generer_cle_maitresse();
    // The public key is copied first because the pair is moved into the client on the next line.
    const Octets publique = seconde.publique;
    attester_appareil(client, std::move(seconde));
    EXPECT_EQ(client.cleMaitre->publique, publique);
    EXPECT_EQ(client.cleMaitrePublique, encoder_base64_url(publique));
    // The device's entry is replaced and not added to, so its directory still has one record, now
    // under the second master key.
    ASSERT_EQ(client.annuaire.size(), 1u);
    EXPECT_EQ(client.annuaire.at("a").cleMaitre, encoder_base64_url(publique));
    EXPECT_TRUE(attestation::verifier_attestation(client.annuaire.at("a")).ok());

    // The signature is made with the current master key, the second one. A client waiting to be
    // linked holds none and gets an error below.
    const std::string signature = *signer_annulation_remplacement(client, "ATTENTE");
    EXPECT_TRUE(mls::primitives::verifier(publique, attestation::texte_annulation("c", "ATTENTE"),
                                          *encodage::decoder_base64_url(signature)));
    auto relie = creer_client_a_relier("c", "b").valeur().first;
    EXPECT_EQ(signer_annulation_remplacement(relie, "ATTENTE").erreur(),
              ErreurPerso(erreurs::AppareilNonAtteste{}));
    // An attestation alone is not enough for a public record: this client still has no master
    // public key.
    relie.attestation = "ATT";
    EXPECT_FALSE(appareil_public_local(relie).has_value());

    const auto identite = construire_identite_credential(client);
    EXPECT_EQ(identite.identite, essais::octets("c/a"));
    EXPECT_EQ(identite.cle_signature, client.cle_signature);
}

TEST(Client, CleAppel) {
    auto alice = creer_client("alice", "pc").valeur();
    auto bob = creer_client("bob", "tel").valeur();
    const Octets id = essais::octets("conv");
    auto groupe = mls::groupe::Groupe::creer(*alice.stockage, id, construire_identite_credential(alice));
    ASSERT_TRUE(groupe.ok());
    // The key package is created in Bob's storage, and he later joins from that same storage,
    // where MLS needs the matching private keys.
    auto paquet = mls::paquet_cles::creer(*bob.stockage, construire_identite_credential(bob), 1'700'000'000);
    ASSERT_TRUE(paquet.ok());
    auto commit = groupe->ajouter(std::span(&*paquet, 1));
    ASSERT_TRUE(commit.ok());
    // The commit is only pending until it is merged. Merging takes Alice from epoch 0 to epoch 1,
    // the epoch that Bob enters through the welcome message.
    ASSERT_TRUE(groupe->fusionner_commit_en_attente().ok());
    ASSERT_TRUE(mls::groupe::Groupe::rejoindre(*bob.stockage, *commit->welcome).ok());
    // deriver_cle_appel looks for this record as well as the MLS group. The default value is
    // neither blocked nor removed.
    alice.groupes["conv"] = {};
    bob.groupes["conv"] = {};

    const Octets appel = essais::octets("0123456789abcdef0123456789abcdef");
    auto cle_alice = deriver_cle_appel(alice, "conv", appel);
    auto cle_bob = deriver_cle_appel(bob, "conv", appel);
    ASSERT_TRUE(cle_alice.ok() && cle_bob.ok());
    EXPECT_EQ(cle_alice->cle, cle_bob->cle);
    EXPECT_EQ(cle_alice->cle.size(), 32u);
    EXPECT_EQ(cle_alice->epoque, 1u);
    // The call key is the group's exporter output, with the call id as context and a length of 32
    // bytes. Another id in the same epoch therefore gives another key, as the next check shows.
    EXPECT_EQ(cle_alice->cle.exposer(), groupe->exporter("o5r-yqtpt-rkhmp-y9", appel, 32).valeur().exposer());
    EXPECT_NE(deriver_cle_appel(alice, "conv", essais::octets("autre"))->cle, cle_alice->cle);

    // A new epoch gives a new key.
    auto suivant = mls::groupe::Groupe::charger(*alice.stockage, id);
    // An empty list of proposals is enough to open a new epoch once the commit is merged.
    ASSERT_TRUE(suivant->engager({}, true).ok());
    ASSERT_TRUE(suivant->fusionner_commit_en_attente().ok());
    // The call receives the client and not the group object, so it sees epoch 2 through Alice's
    // storage. Bob has not processed that commit, so his key would still be that of epoch 1.
    auto cle_suivante = deriver_cle_appel(alice, "conv", appel);
    EXPECT_EQ(cle_suivante->epoque, 2u);
    EXPECT_NE(cle_suivante->cle, cle_alice->cle);

    struct Cas {
        InfoGroupe info;
        ErreurPerso erreur;
    };
    // The first flag means blocked and the second removed. The MLS group is still in storage, so
    // each refusal comes from the flag alone.
    for (const Cas& c : {Cas{{false, true}, erreurs::RetireDeConversation{}},
                         Cas{{true, false}, erreurs::MembreNonVerifie{}}}) {
        alice.groupes["conv"] = c.info;
        EXPECT_EQ(deriver_cle_appel(alice, "conv", appel).erreur(), c.erreur);
    }
    EXPECT_EQ(deriver_cle_appel(alice, "absente", appel).erreur(), ErreurPerso(erreurs::ConversationInconnue{}));
    // The opposite half is missing here: a record exists but storage has no group under that name.
    // The error is the same as for an unknown conversation.
    alice.groupes["sans-groupe"] = {};
    EXPECT_EQ(deriver_cle_appel(alice, "sans-groupe", appel).erreur(), ErreurPerso(erreurs::ConversationInconnue{}));
}

}  // namespace
}  // namespace quorlin::perso
