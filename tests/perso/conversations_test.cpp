/*
 * Runs conversations between clients held in memory and checks what the receiving side returns,
 * stores and refuses. The fixture creates a group in Alice's storage and lets Bob in through a
 * Welcome, which leaves both at epoch 1. Alice's messages and commits come straight from the group
 * library, become base64url text, and go to recevoir_message or rejoindre_conversation on another
 * client. Storage carries the state from one step to the next, so the order of sends, commits and
 * snapshots matters. The Membres tests need no group: they fill the directory, key book and
 * revoked set by hand.
 */
#include <gtest/gtest.h>

#include "chiffrement_perso/conversations.hpp"
#include "chiffrement_perso/encodage.hpp"
#include "outils.hpp"

namespace quorlin::perso {
namespace {

using namespace conversations;
using attestation::CleMaitresse;
using client::ClientPerso;
using enregistrements::InfoGroupe;
using encodage::encoder_base64_url;
using erreurs::ErreurPerso;

constexpr std::uint64_t MAINTENANT = 1'700'000'000;

// Builds an account's first device, which comes with the account's master key pair. A second
// device of the same account is made with creer_client and attested separately, as
// AppareilsAAjouter does.
ClientPerso appareil(std::string compte, std::string id) {
    return client::creer_client_premier_appareil(compte, id).valeur();
}

// Each one knows the other's device and master key.
void se_connaitre(ClientPerso& a, const ClientPerso& b) {
    // The directory is keyed by device id alone and the key book by account id, so two accounts in
    // one test need different device ids or one record would replace the other. The introduction
    // goes one way: call it again with the arguments swapped for the other direction.
    a.annuaire[b.appareilId] = *client::appareil_public_local(b);
    a.carnet.contacts[b.compteId] = {*b.cleMaitrePublique, false, false, {}};
}

// Alice's group "conv" with Bob in it, both devices trusting each other.
struct Conversation : ::testing::Test {
    ClientPerso alice = appareil("alice", "pc");
    ClientPerso bob = appareil("bob", "tel");

    // Bob's device joins through the group library rather than rejoindre_conversation, so the
    // entries in `groupes` have to be added by hand. Without Bob's entry recevoir_message would
    // answer ConversationInconnue. A failed ASSERT here makes GoogleTest skip the test body.
    void SetUp() override {
        se_connaitre(alice, bob);
        se_connaitre(bob, alice);
        auto groupe = mls::groupe::Groupe::creer(*alice.stockage, essais::octets("conv"),
                                                 client::construire_identite_credential(alice));
        ASSERT_TRUE(groupe.ok());
        auto commit = ajouter(*groupe, bob);
        ASSERT_TRUE(mls::groupe::Groupe::rejoindre(*bob.stockage, *commit.welcome).ok());
        alice.groupes["conv"] = {};
        bob.groupes["conv"] = {};
    }

    // Adds one device and merges the commit at once, so the sender is already in the new epoch
    // when the others receive it. The key package is created in the storage of the device being
    // added, and that same storage must later open the Welcome. Checks use EXPECT because a fatal
    // ASSERT cannot be used in a function that returns a value.
    mls::groupe::CommitCree ajouter(mls::groupe::Groupe& groupe, const ClientPerso& c) {
        auto paquet = mls::paquet_cles::creer(*c.stockage, client::construire_identite_credential(c), MAINTENANT);
        auto commit = groupe.ajouter(std::span(&*paquet, 1));
        EXPECT_TRUE(groupe.fusionner_commit_en_attente().ok());
        return std::move(commit).valeur();
    }

    // Loads a fresh handle from Alice's storage at each call, so a message sent after a merge made
    // through another handle is encrypted in the new epoch.
    mls::groupe::Groupe groupe_alice() { return client::charger_groupe(alice, "conv").valeur(); }

    // A message as the sending side builds it; `modifier` may change the payload before it is
    // written, and the authenticated data follows the payload as sent.
    std::string envoyer(const std::function<void(charge::ChargePreparee&)>& modifier = {}) {
        // The payload is signed here, before `modifier` runs, so a field changed afterwards no
        // longer matches what Alice signed. The negative timestamp lets MessageRecu check that the
        // sign survives the whole path.
        auto p = charge::preparer_charge(alice.graine_signature, "conv", "alice", "pc", -5, "texte", "salut");
        if (modifier) modifier(p);
        const std::string json = charge::ecrire_charge(p.charge);
        return encoder_base64_url(*groupe_alice().proteger(essais::octets(json), p.aad));
    }
};

TEST_F(Conversation, MessageRecu) {
    auto recu = recevoir_message(bob, "conv", envoyer());
    ASSERT_TRUE(recu.ok()) << erreurs::formater_erreur_perso(recu.erreur());
    const auto& application = std::get<Application>(*recu);
    EXPECT_EQ(application.compteId, "alice");
    EXPECT_EQ(application.appareilId, "pc");
    EXPECT_EQ(application.preuve.contenu, "salut");
    EXPECT_EQ(application.preuve.horodatage, -5);
    // The kept proof checks on its own with the engagement and Alice's key.
    EXPECT_TRUE(charge::verifier_preuve(application.preuve,
                                        charge::calculer_engagement(*encodage::decoder_base64_url(application.preuve.nonce),
                                                                    "texte", "salut"),
                                        encoder_base64_url(alice.cle_signature))
                    .ok());

    // A payload with a key of a later version is still read.
    auto p = charge::preparer_charge(alice.graine_signature, "conv", "alice", "pc", 0, "piece", "{}");
    // Parsing and dumping again changes the JSON text, and the added key changes it further. The
    // message must still pass, so the signature has to depend on the known fields and not on the
    // exact text.
    auto json = nlohmann::json::parse(charge::ecrire_charge(p.charge));
    json["inconnu"] = {1, 2};
    auto groupe = groupe_alice();
    auto avec_cle = recevoir_message(bob, "conv", encoder_base64_url(*groupe.proteger(essais::octets(json.dump()), p.aad)));
    ASSERT_TRUE(avec_cle.ok());
    EXPECT_EQ(std::get<Application>(*avec_cle).preuve.genre, "piece");
}

// Each row spoils one thing in a payload that is otherwise good. What is checked is both the error
// and that Bob's storage comes out of the refusal unchanged.
TEST_F(Conversation, ChargesRefusees) {
    struct Cas {
        const char* nom;
        std::function<void(charge::ChargePreparee&)> modifier;
        ErreurPerso erreur;
    };
    // Declared as ErreurPerso because comparing variants needs the same variant type on both
    // sides; a bare SignatureInvalide would not convert by itself. The other expected errors in
    // these tests are wrapped for the same reason.
    const ErreurPerso signature = erreurs::SignatureInvalide{};
    const Cas cas[] = {
        {"version", [](auto& p) { p.charge.v = 2; }, signature},
        {"autre compte", [](auto& p) { p.charge.compteId = "bob"; }, signature},
        {"autre conversation", [](auto& p) { p.charge.conversationId = "autre"; }, signature},
        {"contenu changé", [](auto& p) { p.charge.contenu = "salul"; }, signature},
        {"nonce de 16 octets",
         [](auto& p) {
             // The commitment and the authenticated data are recomputed for the short nonce, so
             // these two agree with the payload and a mismatch between them cannot be what causes
             // the refusal.
             const Octets nonce(16, 3);
             p.charge.nonce = encoder_base64_url(nonce);
             p.engagement = charge::calculer_engagement(nonce, p.charge.genre, p.charge.contenu);
             p.aad = charge::construire_aad_message(p.charge.idClient, p.engagement);
         },
         signature},
        {"nonce illisible", [](auto& p) { p.charge.nonce = std::string("A"); }, ErreurPerso(erreurs::FormatInvalide{"base64"})},
        {"aad d'un autre message", [](auto& p) { p.aad = charge::construire_aad_message("e2e_autre", p.engagement); }, signature},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        // Refused right after an accepted message, whose group the next one takes up again.
        ASSERT_TRUE(recevoir_message(bob, "conv", envoyer()).ok());
        const std::string message = envoyer(c.modifier);
        // The snapshot has to come after the accepted message, since reading that one changes
        // Bob's storage. Taken earlier, it would differ even when the refusal itself wrote
        // nothing.
        const auto avant = client::capturer_stockage_mls(bob);
        EXPECT_EQ(recevoir_message(bob, "conv", message).erreur(), c.erreur);
        EXPECT_EQ(client::capturer_stockage_mls(bob), avant);
    }
    // The payload without its nonce, and a plaintext that is no payload.
    auto groupe = groupe_alice();
    auto p = charge::preparer_charge(alice.graine_signature, "conv", "alice", "pc", 0, "texte", "x");
    auto json = nlohmann::json::parse(charge::ecrire_charge(p.charge));
    // A missing field is a reading error, reported as FormatInvalide "charge", unlike a field with
    // a wrong value, which gives SignatureInvalide in the table above.
    json.erase("nonce");
    EXPECT_EQ(recevoir_message(bob, "conv", encoder_base64_url(*groupe.proteger(essais::octets(json.dump()), p.aad))).erreur(),
              ErreurPerso(erreurs::FormatInvalide{"charge"}));
    // Once the cause is gone the same kind of message goes through.
    EXPECT_TRUE(recevoir_message(bob, "conv", envoyer()).ok());
}

TEST_F(Conversation, MessagesDAutresFormesOuGroupes) {
    auto groupe = groupe_alice();
    // A Welcome is a well-formed MLS message of a kind that recevoir_message does not take.
    // Carol's client is a temporary, which is enough because just the bytes of the Welcome are
    // used afterwards.
    const Octets bienvenue = ajouter(groupe, appareil("carol", "x")).welcome.value();
    EXPECT_EQ(recevoir_message(bob, "conv", encoder_base64_url(bienvenue)).erreur(),
              ErreurPerso(erreurs::Mls{"WrongWireFormat"}));
    auto autre = mls::groupe::Groupe::creer(*alice.stockage, essais::octets("autre"),
                                            client::construire_identite_credential(alice));
    // Bob has no keys for the group "autre", yet the error is not an MLS one: the group id in the
    // message is compared with the conversation before decryption is tried.
    EXPECT_EQ(recevoir_message(bob, "conv", encoder_base64_url(*autre->proteger(essais::octets("{}")))).erreur(),
              ErreurPerso(erreurs::FormatInvalide{"message d'un autre groupe"}));
    EXPECT_EQ(recevoir_message(bob, "conv", "AB").erreur(), ErreurPerso(erreurs::FormatInvalide{"base64"}));
    // "AAAA" is valid base64url for three zero bytes, so it gets past the decoding that stops "AB"
    // and fails in the MLS parser. Only the kind of error is checked, not its text. Under an
    // unknown conversation the same text gives ConversationInconnue, so the lookup of the
    // conversation wins over the parsing.
    EXPECT_TRUE(std::holds_alternative<erreurs::Mls>(recevoir_message(bob, "conv", "AAAA").erreur()));
    EXPECT_EQ(recevoir_message(bob, "inconnue", "AAAA").erreur(), ErreurPerso(erreurs::ConversationInconnue{}));
}

TEST_F(Conversation, CommitsRecus) {
    // A device Bob does not know: refused, not blocked, and the same commit passes once known.
    ClientPerso carol = appareil("carol", "x");
    auto groupe = groupe_alice();
    // Encoded once and delivered three times. A commit applies only to the epoch it was made in,
    // so the third delivery succeeds only if the two refusals left Bob's group where it was.
    const std::string commit = encoder_base64_url(ajouter(groupe, carol).commit);
    EXPECT_EQ(recevoir_message(bob, "conv", commit).erreur(), ErreurPerso(erreurs::AppareilInconnu{"carol/x"}));
    bob.annuaire["x"] = *client::appareil_public_local(carol);
    bob.carnet.contacts["carol"] = {*carol.cleMaitrePublique, false, true, {}};
    // Carol's device is now in the directory, but her contact entry carries a key change alert.
    // That is refused without blocking too, because the user can still clear the alert.
    EXPECT_EQ(recevoir_message(bob, "conv", commit).erreur(), ErreurPerso(erreurs::CleContactChangee{"carol"}));
    EXPECT_FALSE(bob.groupes["conv"].bloque);
    bob.carnet.contacts["carol"].alerteChangement = false;
    auto recu = recevoir_message(bob, "conv", commit);
    ASSERT_TRUE(recu.ok()) << erreurs::formater_erreur_perso(recu.erreur());
    // The fields are the devices added, the devices removed, the new epoch and whether this device
    // was removed. The epoch is 2: creation gives 0, Bob's arrival 1 and Carol's 2.
    EXPECT_EQ(std::get<Commit>(*recu), (Commit{{"carol/x"}, {}, 2, false}));

    // An account missing from the key book blocks the conversation.
    ClientPerso dave = appareil("dave", "y");
    // Dave's device is put in the directory but his account is left out of the contacts. With the
    // device missing as well, the answer would be AppareilInconnu, as for Carol, and nothing would
    // be blocked.
    bob.annuaire["y"] = *client::appareil_public_local(dave);
    EXPECT_EQ(recevoir_message(bob, "conv", encoder_base64_url(ajouter(groupe, dave).commit)).erreur(),
              ErreurPerso(erreurs::MembreNonVerifie{}));
    EXPECT_TRUE(bob.groupes["conv"].bloque);
    // Nothing is wrong with this message; the error comes from the `bloque` flag that the refused
    // commit set.
    EXPECT_EQ(recevoir_message(bob, "conv", envoyer()).erreur(), ErreurPerso(erreurs::MembreNonVerifie{}));
}

TEST_F(Conversation, PropositionIgnoree) {
    using namespace mls::structures;
    // Alice's client proposes to remove Alice herself.
    auto groupe = groupe_alice();
    // Leaf 0 belongs to the group's creator. The proposal is sent alone, with no commit, so nobody
    // has left the group yet.
    auto proposition = groupe.proposer(Proposal::de<ProposalType::remove>(Remove{0}));
    ASSERT_TRUE(proposition.ok());
    EXPECT_EQ(*recevoir_message(bob, "conv", encoder_base64_url(*proposition)), MessageTraite{Ignore{}});
    // Ignored, it is not kept: Bob still sends, and his next commit removes nobody.
    auto groupe_bob = client::charger_groupe(bob, "conv").valeur();
    EXPECT_TRUE(groupe_bob.proteger(essais::octets("toujours là")).ok());
    // The list of proposals is empty, so a removal could come only from a proposal left in Bob's
    // storage. Two members, Alice and Bob, must remain after the merge.
    auto commit = groupe_bob.engager({}, true);
    ASSERT_TRUE(commit.ok()) << commit.erreur();
    ASSERT_TRUE(groupe_bob.fusionner_commit_en_attente().ok());
    EXPECT_EQ(groupe_bob.membres().size(), 2u);
}

TEST_F(Conversation, RetraitDeCetAppareil) {
    auto groupe = groupe_alice();
    // Alice took leaf 0 when she created the group, and Bob, the first one added, took leaf 1.
    const std::uint32_t feuille_bob = 1;
    auto commit = groupe.retirer(std::span(&feuille_bob, 1));
    ASSERT_TRUE(commit.ok());
    ASSERT_TRUE(groupe.fusionner_commit_en_attente().ok());
    auto recu = recevoir_message(bob, "conv", encoder_base64_url(commit->commit));
    ASSERT_TRUE(recu.ok()) << erreurs::formater_erreur_perso(recu.erreur());
    EXPECT_EQ(std::get<Commit>(*recu), (Commit{{}, {"bob/tel"}, 2, true}));
    EXPECT_TRUE(bob.groupes["conv"].retire);
    // Alice now encrypts in epoch 2, for which Bob has no keys. The expected error is still
    // RetireDeConversation and not an MLS failure, so the `retire` flag answers first.
    EXPECT_EQ(recevoir_message(bob, "conv", envoyer()).erreur(), ErreurPerso(erreurs::RetireDeConversation{}));
}

TEST_F(Conversation, RejoindreParWelcome) {
    ClientPerso carol = appareil("carol", "x");
    se_connaitre(alice, carol);
    se_connaitre(bob, carol);
    se_connaitre(carol, alice);
    auto groupe = groupe_alice();
    // One Welcome serves for the refusals and for the final join. Each refusal must therefore
    // leave Carol's storage intact, including what she needs to open it.
    const auto commit = ajouter(groupe, carol);
    const std::string welcome = encoder_base64_url(*commit.welcome);

    // Checks that a refused Welcome changes neither the MLS storage nor the list of conversations.
    // A group half joined would show up in one or the other.
    const auto refuse = [&](std::string_view texte, std::string_view attendue,
                            std::vector<std::string> annonces, const ErreurPerso& erreur) {
        const auto avant = client::capturer_stockage_mls(carol);
        const auto groupes = carol.groupes;
        EXPECT_EQ(rejoindre_conversation(carol, texte, attendue, annonces).erreur(), erreur);
        EXPECT_EQ(client::capturer_stockage_mls(carol), avant);
        EXPECT_EQ(carol.groupes, groupes);
    };
    // Carol knows Alice, who added her, but the group also holds Bob. One member without a
    // directory entry is enough to refuse the whole group.
    refuse(welcome, "conv", {}, ErreurPerso(erreurs::AppareilInconnu{"bob/tel"}));
    se_connaitre(carol, bob);
    refuse(welcome, "autre", {}, ErreurPerso(erreurs::WelcomeInattendu{}));
    // "pc" is in the group and "zz" is not, so a partial match with the announced devices does not
    // suffice. The join that succeeds announces the exact three: pc, tel and x.
    refuse(welcome, "conv", {"pc", "zz"}, ErreurPerso(erreurs::WelcomeInattendu{}));
    refuse(encoder_base64_url(commit.commit), "conv", {}, ErreurPerso(erreurs::FormatInvalide{"welcome attendu"}));
    carol.groupes["conv"] = {true, true};  // left earlier: the old entry gives way

    EXPECT_EQ(*rejoindre_conversation(carol, welcome, "conv", {"pc", "tel", "x"}), "conv");
    EXPECT_EQ(carol.groupes.at("conv"), (InfoGroupe{false, false}));
    EXPECT_EQ(lister_conversations_actives(carol), std::vector<std::string>{"conv"});
    // Carol starts directly at epoch 2, the one her own addition opened, without having seen
    // epochs 0 and 1.
    EXPECT_EQ(*lire_epoque_groupe(carol, "conv"), 2u);
    auto groupe_carol = client::charger_groupe(carol, "conv");
    EXPECT_EQ(identites_membres(*groupe_carol),
              (std::vector<IdentiteMembre>{{"alice", "pc"}, {"bob", "tel"}, {"carol", "x"}}));
    // A join leaves nothing pending. Merging then reports AucunChangementEnAttente, whereas
    // clearing succeeds with nothing to clear, so callers can clear without checking first.
    EXPECT_EQ(fusionner_commit_en_attente(carol, "conv").erreur(), ErreurPerso(erreurs::AucunChangementEnAttente{}));
    EXPECT_TRUE(effacer_commit_en_attente(carol, "conv").ok());
}

// Builds a directory in which each device has one reason to be kept or left out: "tel" matches the
// contact's key, "tab" claims the same account under another master key, "portable" is attested by
// this account's own key, and "vieux" is revoked.
TEST(Membres, AppareilsAAjouter) {
    ClientPerso moi = appareil("moi", "pc");
    ClientPerso ami = appareil("ami", "tel");
    ClientPerso ami2 = client::creer_client("ami", "tab").valeur();
    client::attester_appareil(ami2, attestation::charger_cle_maitresse(Octets(32, 9)).valeur());
    se_connaitre(moi, ami);
    moi.annuaire["tab"] = *client::appareil_public_local(ami2);  // another master key
    ClientPerso moi2 = client::creer_client("moi", "portable").valeur();
    // The second device gets the same master key pair as the first, which is what makes it a
    // device of this account and not just one that carries its name.
    client::attester_appareil(moi2, CleMaitresse{moi.cleMaitre->graine, moi.cleMaitre->publique});
    moi.annuaire["portable"] = *client::appareil_public_local(moi2);
    moi.annuaire["vieux"] = *client::appareil_public_local(moi2);
    moi.annuaire["vieux"].appareilId = "vieux";
    moi.revoques.insert("vieux");

    // Five devices are candidates. "pc" is already a member, "vieux" is revoked and "tab" has the
    // wrong master key, which leaves "portable" and "tel".
    EXPECT_EQ(appareils_a_ajouter(moi, {"moi", "ami"}, {"pc"}), (std::vector<std::string>{"portable", "tel"}));
    EXPECT_EQ(appareils_a_ajouter(moi, {"ami"}, {"tel"}), std::vector<std::string>{});
    moi.carnet.contacts["ami"].alerteChangement = true;
    // With a key change alert on the contact, "tel" drops out of the list without an error, while
    // this account's own devices are still offered. "pc" appears because the list of current
    // members is now empty.
    EXPECT_EQ(appareils_a_ajouter(moi, {"moi", "ami"}, {}), (std::vector<std::string>{"pc", "portable"}));
    // The plain listing filters by account only, so the revoked "vieux" is included here although
    // it is not offered for addition.
    EXPECT_EQ(lister_appareils_compte(moi, "moi"), (std::vector<std::string>{"pc", "portable", "vieux"}));
}

TEST(Membres, Verification) {
    ClientPerso moi = appareil("moi", "pc");
    ClientPerso autre = appareil("ami", "tel");
    const auto public_autre = *client::appareil_public_local(autre);
    moi.annuaire["tel"] = public_autre;
    // `strict` is the mode for a device that this client adds itself; the lenient mode is for
    // group state that others have made.
    const auto verifier = [&](std::string_view identite, const Octets& cle, bool strict) {
        return verifier_membre_groupe(moi, essais::octets(identite), cle, strict);
    };
    const ErreurPerso non_verifie = erreurs::MembreNonVerifie{};
    EXPECT_EQ(verifier("sans-barre", autre.cle_signature, false).erreur(), non_verifie);
    // The four refusals here differ by one element each: no slash in the identity, a device absent
    // from the directory, a known device under another account, and a known device with another
    // signature key. Only the absent device gets AppareilInconnu, which names it.
    EXPECT_EQ(verifier("ami/inconnu", autre.cle_signature, false).erreur(), ErreurPerso(erreurs::AppareilInconnu{"ami/inconnu"}));
    EXPECT_EQ(verifier("autre/tel", autre.cle_signature, false).erreur(), non_verifie);
    EXPECT_EQ(verifier("ami/tel", moi.cle_signature, false).erreur(), non_verifie);
    EXPECT_EQ(verifier("ami/tel", autre.cle_signature, false).erreur(), non_verifie);  // not in the key book
    // Group state made by others may still hold a device attested by a key its account has
    // replaced, or one revoked: it passes leniently, never when this device adds it.
    const auto modes = [&](std::string_view identite, const Octets& cle) {
        // The lenient result comes first and the strict one second, so (true, false) means
        // tolerated in a group but not to be added by this device.
        return std::pair{verifier(identite, cle, false).ok(), verifier(identite, cle, true).ok()};
    };
    // "ANCIENNE" fills the place of the contact's current key, and the list at the end holds the
    // keys it had before. The device's master key is in that list, hence tolerated. Two lines
    // below, with the list empty, the same device is refused in both modes.
    moi.carnet.contacts["ami"] = {"ANCIENNE", false, false, {public_autre.cleMaitre}};
    EXPECT_EQ(modes("ami/tel", autre.cle_signature), std::pair(true, false));
    EXPECT_EQ(verifier("ami/tel", autre.cle_signature, true).erreur(), non_verifie);
    moi.carnet.contacts["ami"] = {"ANCIENNE", false, false, {}};
    EXPECT_EQ(modes("ami/tel", autre.cle_signature), std::pair(false, false));
    moi.carnet.contacts["ami"] = {public_autre.cleMaitre, false, false, {}};
    EXPECT_EQ(*verifier("ami/tel", autre.cle_signature, true), (IdentiteMembre{"ami", "tel"}));
    moi.revoques.insert("tel");
    EXPECT_EQ(modes("ami/tel", autre.cle_signature), std::pair(true, false));
    EXPECT_EQ(verifier("ami/tel", autre.cle_signature, true).erreur(), non_verifie);
    // A changed key not yet confirmed stops both.
    moi.revoques.clear();
    moi.carnet.contacts["ami"] = {public_autre.cleMaitre, true, true, {}};
    for (bool strict : {false, true})
        EXPECT_EQ(verifier("ami/tel", autre.cle_signature, strict).erreur(), ErreurPerso(erreurs::CleContactChangee{"ami"}));
    // This account's own devices.
    EXPECT_TRUE(verifier("moi/pc", moi.cle_signature, true).ok());
    // Own devices are compared with this client's master key instead of a contact entry. A
    // different key here is tolerated in lenient mode even with no list of former keys, unlike for
    // a contact, and so is having no master key at all.
    moi.cleMaitrePublique = "AUTRE";
    EXPECT_EQ(modes("moi/pc", moi.cle_signature), std::pair(true, false));
    EXPECT_EQ(verifier("moi/pc", moi.cle_signature, true).erreur(), non_verifie);
    moi.cleMaitrePublique.reset();
    EXPECT_EQ(verifier("moi/pc", moi.cle_signature, true).erreur(), non_verifie);
    EXPECT_TRUE(verifier("moi/pc", moi.cle_signature, false).ok());

    // The identity is cut at the first slash, so a device id may contain one and an account id may
    // not.
    EXPECT_EQ(lire_identite_membre(essais::octets("c/a/b")), (IdentiteMembre{"c", "a/b"}));
    EXPECT_FALSE(lire_identite_membre(Octets{}).has_value());
    // Ill-formed UTF-8 reads as no identity, even where the directory holds the device.
    for (const char* mal_forme : {"moi/pc\xff", "mo\xc3/pc", "moi/\xed\xa0\x80"}) {
        // The three cases are a byte that UTF-8 does not use, a lead byte followed by a slash
        // instead of its continuation, and an encoded surrogate. The first two would otherwise
        // look close to the known "moi/pc".
        SCOPED_TRACE(mal_forme);
        EXPECT_FALSE(lire_identite_membre(essais::octets(mal_forme)).has_value());
    }
    // With valid text, an absent device gives AppareilInconnu and its name, as checked above. The
    // bad byte turns this into MembreNonVerifie, so ill-formed text is not carried into the error.
    EXPECT_EQ(verifier("ami/inconnu\xff", autre.cle_signature, false).erreur(), non_verifie);
}

// Bob's group stays loaded from one message to the next; whatever changes his storage meanwhile
// (a copy put back, his own commit, a refusal) is seen, and every check still applies.
TEST_F(Conversation, GroupeGardeEntreDeuxMessages) {
    // Both messages are encrypted in advance, so the snapshot taken between their deliveries is of
    // a Bob who has read the first but not the second.
    const std::string premier = envoyer(), second = envoyer();
    ASSERT_TRUE(recevoir_message(bob, "conv", premier).ok());
    const auto avant_second = client::capturer_stockage_mls(bob);
    ASSERT_TRUE(recevoir_message(bob, "conv", second).ok());
    // The storage put back as it was before the second message: it reads again.
    client::reconstruire_stockage_mls(bob, avant_second);
    // Reading a message uses up its key. A kept group that missed the change of storage would have
    // spent this key already and would refuse the message.
    ASSERT_TRUE(recevoir_message(bob, "conv", second).ok());

    // Bob's own commit moves his stored group to the next epoch behind the kept one's back.
    {
        // Bob's commit goes through a separate handle and moves his storage from epoch 1 to 2.
        // Alice has to process it before she sends again, otherwise her next message would still
        // be in epoch 1 and would not show whether Bob's group was reloaded.
        auto groupe_bob = client::charger_groupe(bob, "conv").valeur();
        auto commit = groupe_bob.engager({}, true);
        ASSERT_TRUE(commit.ok()) << commit.erreur();
        ASSERT_TRUE(groupe_bob.fusionner_commit_en_attente().ok());
        ASSERT_TRUE(groupe_alice().traiter(commit->commit).ok());
    }
    auto recu = recevoir_message(bob, "conv", envoyer());
    ASSERT_TRUE(recu.ok()) << erreurs::formater_erreur_perso(recu.erreur());

    // The sender, then a committer, unknown to Bob: refused with the storage left as it was, also
    // right after an accepted message.
    const auto fiche_alice = bob.annuaire.at("pc");
    // Encrypted before the message accepted on the next line but read after it, so this also
    // covers delivery out of order within an epoch. Its success once Alice's record is back shows
    // that the refusal did not spend its key.
    const std::string message = envoyer();
    ASSERT_TRUE(recevoir_message(bob, "conv", envoyer()).ok());
    bob.annuaire.erase("pc");
    auto avant = client::capturer_stockage_mls(bob);
    EXPECT_EQ(recevoir_message(bob, "conv", message).erreur(), ErreurPerso(erreurs::AppareilInconnu{"alice/pc"}));
    EXPECT_EQ(client::capturer_stockage_mls(bob), avant);
    bob.annuaire["pc"] = fiche_alice;
    ASSERT_TRUE(recevoir_message(bob, "conv", message).ok());

    auto groupe = groupe_alice();
    auto commit = groupe.engager({}, true);
    ASSERT_TRUE(commit.ok()) << commit.erreur();
    ASSERT_TRUE(groupe.fusionner_commit_en_attente().ok());
    bob.annuaire.erase("pc");
    avant = client::capturer_stockage_mls(bob);
    EXPECT_EQ(recevoir_message(bob, "conv", encoder_base64_url(commit->commit)).erreur(),
              ErreurPerso(erreurs::AppareilInconnu{"alice/pc"}));
    EXPECT_EQ(client::capturer_stockage_mls(bob), avant);
    EXPECT_FALSE(bob.groupes["conv"].bloque);
    bob.annuaire["pc"] = fiche_alice;
    recu = recevoir_message(bob, "conv", encoder_base64_url(commit->commit));
    ASSERT_TRUE(recu.ok()) << erreurs::formater_erreur_perso(recu.erreur());
    // Creation gives epoch 0, Bob's arrival 1, Bob's own commit 2 and Alice's commit 3.
    EXPECT_EQ(std::get<Commit>(*recu).epoque, 3u);
    EXPECT_TRUE(recevoir_message(bob, "conv", envoyer()).ok());

    // A conversation blocked meanwhile refuses the next message even with its group kept.
    bob.groupes["conv"].bloque = true;
    EXPECT_EQ(recevoir_message(bob, "conv", envoyer()).erreur(), ErreurPerso(erreurs::MembreNonVerifie{}));
}

// A late message is checked against the members of its own epoch: its author may have been
// removed since, and its leaf left blank or taken by another device.
TEST_F(Conversation, MessageTardifDUnMembreRetireDepuis) {
    ClientPerso carol = appareil("carol", "x");
    for (ClientPerso* c : {&alice, &bob}) {
        se_connaitre(*c, carol);
        se_connaitre(carol, *c);
    }
    auto groupe = groupe_alice();
    const auto ajout = ajouter(groupe, carol);
    ASSERT_TRUE(recevoir_message(bob, "conv", encoder_base64_url(ajout.commit)).ok());
    ASSERT_TRUE(mls::groupe::Groupe::rejoindre(*carol.stockage, *ajout.welcome).ok());
    carol.groupes["conv"] = {};

    // Carol's payload is built by hand because `envoyer` signs as Alice and encrypts with her
    // group.
    auto p = charge::preparer_charge(carol.graine_signature, "conv", "carol", "x", 7, "texte", "tard");
    auto groupe_carol = client::charger_groupe(carol, "conv").valeur();
    // Encrypted in epoch 2, while Carol is still a member, and held back until Bob has moved to
    // epoch 3 without her.
    const std::string tardif = encoder_base64_url(
        *groupe_carol.proteger(essais::octets(charge::ecrire_charge(p.charge)), p.aad));

    // Read from Carol's own group before the removal, so the test does not depend on which leaf
    // she was given.
    const std::uint32_t feuille_carol = groupe_carol.ma_feuille();
    auto retrait = groupe.retirer(std::span(&feuille_carol, 1));
    ASSERT_TRUE(retrait.ok());
    ASSERT_TRUE(groupe.fusionner_commit_en_attente().ok());
    ASSERT_TRUE(recevoir_message(bob, "conv", encoder_base64_url(retrait->commit)).ok());

    auto recu = recevoir_message(bob, "conv", tardif);
    ASSERT_TRUE(recu.ok()) << erreurs::formater_erreur_perso(recu.erreur());
    EXPECT_EQ(std::get<Application>(*recu).appareilId, "x");
    EXPECT_EQ(std::get<Application>(*recu).preuve.contenu, "tard");
}

}  // namespace
}  // namespace quorlin::perso
