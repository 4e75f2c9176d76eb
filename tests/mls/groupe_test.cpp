// The group as its members live it: several devices, each with its own storage, moving through
// epochs by each other's commits.

#include "mls/groupe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "faux/memoire_liberee.hpp"
#include "malveillant.hpp"
#include "mls/bienvenue.hpp"
#include "mls/calendrier.hpp"
#include "mls/codec.hpp"
#include "mls/etiquettes.hpp"
#include "mls/paquet_cles.hpp"
#include "mls/primitives.hpp"
#include "mls/stockage.hpp"
#include "mls/transcription.hpp"

namespace quorlin::mls {
namespace {

using arbre_ratchet::ArbreRatchet;
using groupe::Groupe;
using namespace structures;

// A fixed time in seconds, so that key package lifetimes do not depend on the clock of the machine
// running the tests.
constexpr std::uint64_t MAINTENANT = 1'800'000'000;

Octets texte(std::string_view t) { return Octets(t.begin(), t.end()); }

// One device: its storage, its identity and, once in, its view of the group.
struct Appareil {
    // Each device gets a new signature key, so two devices with the same name would still be
    // different members.
    explicit Appareil(std::string_view nom)
        : moi(paquet_cles::identite(texte(nom), primitives::generer_signature().privee).valeur()) {}

    stockage::Stockage stockage;
    paquet_cles::Identite moi;
    std::optional<Groupe> groupe;

    // The package's private keys go into this device's storage, where a later Welcome finds them.
    // A Welcome can therefore be opened only with the storage that made the package.
    KeyPackage paquet(bool dernier_recours = false) {
        return paquet_cles::creer(stockage, moi, MAINTENANT, dernier_recours).valeur();
    }
    // The group id is the same for any device that calls this. Two devices that both call it hold
    // separate groups under one id.
    void creer(groupe::Reglages reglages = {}) {
        groupe.emplace(Groupe::creer(stockage, texte("conversation"), moi, reglages).valeur());
    }
    // The assertions return from this helper only, not from the test: after a failure groupe stays
    // empty, and later uses of it in the test are invalid.
    void rejoindre(const groupe::CommitCree& cree, groupe::Reglages reglages = {}) {
        ASSERT_TRUE(cree.welcome);
        auto rejoint = Groupe::rejoindre(stockage, *cree.welcome, std::nullopt, reglages);
        ASSERT_TRUE(rejoint) << rejoint.erreur();
        groupe.emplace(std::move(rejoint).valeur());
    }
    // A refusal is recorded as a failure and an empty result is returned, so the caller's own
    // checks still run. Tests that expect a refusal call groupe->traiter directly.
    groupe::MessageTraite traiter(const Octets& message) {
        auto traite = groupe->traiter(message);
        EXPECT_TRUE(traite) << traite.erreur();
        return traite ? std::move(traite).valeur() : groupe::MessageTraite{};
    }
    // Plays the service accepting the commit: it is merged at once, so the author is already in
    // the new epoch when the others receive the message. Tests of a refused or pending commit do
    // not go through here.
    groupe::CommitCree engager(Resultat<groupe::CommitCree> cree) {
        EXPECT_TRUE(cree) << cree.erreur();
        EXPECT_TRUE(groupe->fusionner_commit_en_attente());
        return std::move(cree).valeur();
    }
    // Members agree on this value only if they share the same epoch secrets, so comparing it
    // between devices shows that they reached the same state.
    Octets exporte() const { return groupe->exporter("appel", texte("ctx"), 32).valeur().exposer(); }
};

// One message from author to reader, both of which must be in the same epoch or a kept one. The
// authenticated data travels beside the text and must come out unchanged.
void lire(Appareil& lecteur, Appareil& auteur, std::string_view t) {
    Octets chiffre = auteur.groupe->proteger(texte(t), texte("aad")).valeur();
    groupe::MessageTraite lu = lecteur.traiter(chiffre);
    EXPECT_EQ(lu.genre, ContentType::application);
    EXPECT_EQ(lu.application, texte(t));
    EXPECT_EQ(lu.authenticated_data, texte("aad"));
    EXPECT_EQ(lu.expediteur, auteur.groupe->ma_feuille());
}

// Epochs go up by one per commit: 0 at creation, 1 when Bob is added, 2 when Bob adds Carole, 3
// when Carole removes him. Each member commits or receives along the way, so no single device
// drives the group.
TEST(Groupe, TroisMembresSurPlusieursEpoques) {
    Appareil a("alice/1"), b("bob/1"), c("carole/1");
    a.creer();
    EXPECT_EQ(a.groupe->epoque(), 0u);

    KeyPackage pb = b.paquet();
    auto ajout_b = a.engager(a.groupe->ajouter(std::span(&pb, 1), MAINTENANT));
    b.rejoindre(ajout_b);
    KeyPackage pc = c.paquet();
    auto ajout_c = b.engager(b.groupe->ajouter(std::span(&pc, 1)));
    // Alice did not make this commit, so she learns of Carole from it. Carole starts from the
    // Welcome and never processes it.
    groupe::MessageTraite vu = a.traiter(ajout_c.commit);
    ASSERT_EQ(vu.ajoutes.size(), 1u);
    EXPECT_EQ(vu.ajoutes[0].identite, texte("carole/1"));
    c.rejoindre(ajout_c);

    for (Appareil* m : {&a, &b, &c}) {
        EXPECT_EQ(m->groupe->epoque(), 2u);
        EXPECT_EQ(m->groupe->epoch_authenticator(), a.groupe->epoch_authenticator());
        EXPECT_EQ(m->exporte(), a.exporte());
        EXPECT_EQ(m->groupe->membres().size(), 3u);
    }
    lire(a, c, "de carole");
    lire(c, b, "de bob");
    lire(b, a, "d'alice");

    std::uint32_t feuille_b = b.groupe->ma_feuille();
    auto retrait = c.engager(c.groupe->retirer(std::span(&feuille_b, 1)));
    // A Welcome exists only for members being added, and this commit adds nobody.
    EXPECT_FALSE(retrait.welcome);
    groupe::MessageTraite pour_a = a.traiter(retrait.commit);
    ASSERT_EQ(pour_a.retires.size(), 1u);
    EXPECT_EQ(pour_a.retires[0].identite, texte("bob/1"));
    EXPECT_FALSE(pour_a.moi_retire);
    // Bob processes the commit that removes him, which is how he learns of it. His group object
    // remains but is no longer active, so sending and exporting are refused.
    groupe::MessageTraite pour_b = b.traiter(retrait.commit);
    EXPECT_TRUE(pour_b.moi_retire);
    EXPECT_FALSE(b.groupe->actif());
    EXPECT_FALSE(b.groupe->proteger(texte("encore")));

    EXPECT_EQ(a.groupe->epoque(), 3u);
    EXPECT_EQ(a.exporte(), c.exporte());
    // Removed, Bob has forgotten the group's secrets.
    EXPECT_FALSE(b.groupe->exporter("appel", texte("ctx"), 32).ok());
    EXPECT_EQ(a.groupe->membres().size(), 2u);
    lire(c, a, "sans bob");
}

TEST(Groupe, CommitEnAttenteFusionneOuEfface) {
    Appareil a("alice/1"), b("bob/1");
    a.creer();
    // With no commit pending, merging is refused rather than ignored.
    EXPECT_FALSE(a.groupe->fusionner_commit_en_attente());
    KeyPackage pb = b.paquet();
    auto cree = a.groupe->ajouter(std::span(&pb, 1));
    ASSERT_TRUE(cree);
    // Creating a commit only prepares the next epoch. The current one stays in use until the
    // commit is merged or cleared.
    EXPECT_TRUE(a.groupe->commit_en_attente());
    EXPECT_EQ(a.groupe->epoque(), 0u);
    // One commit at a time: the service orders them.
    EXPECT_FALSE(a.groupe->ajouter(std::span(&pb, 1)));

    // Refused by the service: the group stays where it was and can commit again.
    a.groupe->effacer_commit_en_attente();
    EXPECT_FALSE(a.groupe->commit_en_attente());
    EXPECT_EQ(a.groupe->epoque(), 0u);
    EXPECT_EQ(a.groupe->membres().size(), 1u);

    // The same key package can be offered again, because the cleared commit's Welcome was never
    // used.
    auto accepte = a.engager(a.groupe->ajouter(std::span(&pb, 1)));
    EXPECT_EQ(a.groupe->epoque(), 1u);
    b.rejoindre(accepte);
    EXPECT_EQ(b.exporte(), a.exporte());
}

TEST(Groupe, MessageRefuseLaisseLeStockageIntact) {
    Appareil a("alice/1"), b("bob/1"), autre("eve/1");
    a.creer();
    KeyPackage pb = b.paquet();
    b.rejoindre(a.engager(a.groupe->ajouter(std::span(&pb, 1))));
    autre.creer();

    Octets message = a.groupe->proteger(texte("bonjour")).valeur();
    Octets altere = message;
    // The change falls near the end of the encrypted message, leaving its header readable, so the
    // refusal comes from decryption and not from a malformed structure.
    altere[altere.size() - 3] ^= 1;
    // This commit is wanted only for its bytes. Clearing it leaves Alice in epoch 1 with Bob still
    // a member, so her first message remains readable.
    Octets commit = a.groupe->retirer(std::vector<std::uint32_t>{b.groupe->ma_feuille()})
                        .valeur()
                        .commit;
    a.groupe->effacer_commit_en_attente();
    Octets commit_altere = commit;
    commit_altere[commit_altere.size() - 1] ^= 1;

    struct Cas {
        std::string_view nom;
        Octets octets;
    };
    const Cas cas[] = {
        {"vide", {}},
        {"altéré", altere},
        {"commit altéré", commit_altere},
        {"autre groupe", autre.groupe->proteger(texte("x")).valeur()},
        {"key package", groupe::message_key_package(autre.paquet())},
    };
    // The snapshot is taken once, before the loop: the storage must return to this same state
    // after each refusal, so a change left by one case would also fail the next.
    auto avant = b.stockage.capturer();
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.nom);
        EXPECT_FALSE(b.groupe->traiter(c.octets));
        EXPECT_EQ(b.stockage.capturer(), avant);
    }
    // The refusals used up nothing: the real messages still go through.
    EXPECT_EQ(b.traiter(message).application, texte("bonjour"));
    // Opening the message the first time used up its key, so the same bytes are now refused.
    EXPECT_FALSE(b.groupe->traiter(message)) << "rejeu accepté";
}

TEST(Groupe, EtatRelusDepuisLeStockage) {
    Appareil a("alice/1"), b("bob/1");
    a.creer();
    KeyPackage pb = b.paquet();
    b.rejoindre(a.engager(a.groupe->ajouter(std::span(&pb, 1))));
    Octets premier = a.groupe->proteger(texte("un")).valeur();
    Octets second = a.groupe->proteger(texte("deux")).valeur();
    // Only the first message is opened before the stop, so that the restarted device has one
    // message to refuse and one still to read.
    b.traiter(premier);

    // The device stops: only its storage's pairs remain, as the application saves them.
    stockage::Stockage relu(b.stockage.capturer());
    ASSERT_EQ(Groupe::groupes(relu), std::vector<Octets>{texte("conversation")});
    Groupe repris = Groupe::charger(relu, texte("conversation")).valeur();
    EXPECT_EQ(repris.exporter("appel", texte("ctx"), 32).valeur().exposer(), a.exporte());
    EXPECT_FALSE(repris.traiter(premier)) << "rejeu accepté après relecture";
    EXPECT_EQ(repris.traiter(second).valeur().application, texte("deux"));
    EXPECT_FALSE(Groupe::charger(relu, texte("inconnue")));

    // The sender stops too: started again, it goes on from the generation it had reached.
    stockage::Stockage relu_a(a.stockage.capturer());
    Groupe a_repris = Groupe::charger(relu_a, texte("conversation")).valeur();
    // Messages one and two used generations 0 and 1, so this one must use 2. Starting over at 0
    // would reuse a key and nonce, and the receiver would refuse the message.
    auto troisieme = repris.traiter(a_repris.proteger(texte("trois")).valeur());
    ASSERT_TRUE(troisieme) << troisieme.erreur();
    EXPECT_EQ(troisieme->application, texte("trois"));

    // A group forgotten leaves nothing of itself in the storage.
    Groupe::supprimer(relu, texte("conversation"));
    // Empty means that the key package is gone as well: Bob used it to join, and an ordinary
    // package is dropped at that point.
    EXPECT_TRUE(relu.capturer().empty());
}

// A commit refused after it was opened (it takes a proposal not received yet) gives back the
// message key it used and leaves the storage as it was: once the proposal is in, the same
// commit goes through.
TEST(Groupe, CommitRefuseApresOuvertureRendSaCle) {
    Appareil a("alice/1"), b("bob/1"), c("carole/1");
    a.creer();
    KeyPackage pb = b.paquet();
    b.rejoindre(a.engager(a.groupe->ajouter(std::span(&pb, 1))));
    // Bob is not given this proposal yet. Alice's commit then refers to it without carrying its
    // content, so Bob can open the commit but not apply it.
    Octets proposition = a.groupe->proposer(Proposal::de<ProposalType::add>(Add{c.paquet()})).valeur();
    auto commit = a.engager(a.groupe->engager());

    auto avant = b.stockage.capturer();
    auto refuse = b.groupe->traiter(commit.commit);
    ASSERT_FALSE(refuse);
    EXPECT_EQ(refuse.erreur(), "proposition inconnue");
    EXPECT_EQ(b.stockage.capturer(), avant);
    b.traiter(proposition);
    // These are the same bytes that were refused above, so they open only if the message key was
    // given back.
    EXPECT_EQ(b.traiter(commit.commit).ajoutes.size(), 1u);
    EXPECT_EQ(b.exporte(), a.exporte());
}

TEST(Groupe, MessagesTardifsDesEpoquesGardees) {
    Appareil a("alice/1"), b("bob/1");
    a.creer();
    KeyPackage pb = b.paquet();
    b.rejoindre(a.engager(a.groupe->ajouter(std::span(&pb, 1))));
    std::vector<Octets> tardifs;
    // Message i is sent in epoch i+1, just before the commit that ends it, so Bob is in epoch 6
    // after the loop. The epochs kept are 3, 4 and 5, which are messages 2, 3 and 4.
    for (int e = 0; e < 5; ++e) {
        tardifs.push_back(a.groupe->proteger(texte("tard")).valeur());
        b.traiter(a.engager(a.groupe->engager({}, true)).commit);
    }
    // Three past epochs are kept: the last three late messages open, the older ones do not.
    for (std::size_t i = 0; i < tardifs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(static_cast<bool>(b.groupe->traiter(tardifs[i])), i >= 2);
    }
}

TEST(Groupe, PropositionsParReferenceEtClePrePartagee) {
    Appareil a("alice/1"), b("bob/1"), c("carole/1");
    // Clear handshake messages let the test read the commit's content further down.
    const groupe::Reglages en_clair{.handshake_chiffre = false};
    a.creer(en_clair);
    KeyPackage pb = b.paquet(), pc = c.paquet();
    std::vector<KeyPackage> paquets{pb, pc};
    auto ajout = a.engager(a.groupe->ajouter(paquets));
    b.rejoindre(ajout, en_clair);
    // Carole keeps the conversations' setting: handshake messages in clear are refused.
    c.rejoindre(ajout);

    // Bob proposes to remove Carole; Alice commits that proposal by reference.
    Octets proposition =
        b.groupe->proposer(Proposal::de<ProposalType::remove>(Remove{c.groupe->ma_feuille()}))
            .valeur();
    // Bob's own proposal is pending, and application messages are refused until a commit settles
    // it.
    EXPECT_FALSE(b.groupe->proteger(texte("trop tôt")));
    a.traiter(proposition);
    EXPECT_FALSE(c.groupe->traiter(proposition));
    // Alice proposes the same removal, and Bob proposes removing her: her commit leaves out
    // what cannot go with the first proposal.
    b.traiter(a.groupe->proposer(Proposal::de<ProposalType::remove>(Remove{c.groupe->ma_feuille()}))
                  .valeur());
    a.traiter(
        b.groupe->proposer(Proposal::de<ProposalType::remove>(Remove{a.groupe->ma_feuille()}))
            .valeur());
    // Three proposals are pending: two that remove Carole and one that removes Alice. The
    // duplicate cannot go with the first, and a committer cannot remove herself, so a single one
    // is left.
    auto commit = a.engager(a.groupe->engager());
    EXPECT_EQ(codec::decoder<MLSMessage>(commit.commit)
                  .valeur()
                  .wire_format.si<WireFormat::public_message>()
                  ->content.content_type.si<ContentType::commit>()
                  ->proposals.size(),
              1u);
    EXPECT_EQ(b.traiter(commit.commit).retires.size(), 1u);

    // A pre-shared key that only some members hold.
    Octets id = texte("psk-1");
    // The key is recorded in each device's own storage, outside the group. Only its id and a nonce
    // travel in the commit.
    groupe::enregistrer_psk_externe(a.stockage, id, Octets(32, 7));
    PreSharedKeyID psk{TypePsk::de<PSKType::external>(id), primitives::aleatoire(32)};
    auto avec_psk = a.groupe->engager({Proposal::de<ProposalType::psk>(PreSharedKey{psk})});
    ASSERT_TRUE(avec_psk) << avec_psk.erreur();
    ASSERT_TRUE(a.groupe->fusionner_commit_en_attente());
    // Without the key Bob cannot derive the new epoch. The refusal must leave no trace, because
    // the same commit has to go through once the key is recorded.
    auto avant = b.stockage.capturer();
    EXPECT_FALSE(b.groupe->traiter(avec_psk->commit));
    EXPECT_EQ(b.stockage.capturer(), avant);
    groupe::enregistrer_psk_externe(b.stockage, id, Octets(32, 7));
    b.traiter(avec_psk->commit);
    EXPECT_EQ(b.exporte(), a.exporte());
}

TEST(Groupe, WelcomeRefuseLaisseLeStockageIntact) {
    Appareil a("alice/1"), b("bob/1"), c("carole/1");
    a.creer();
    KeyPackage pb = b.paquet();
    // The commit stays pending: the Welcome can be used as soon as it is created, whether or not
    // Alice merges.
    auto ajout = a.groupe->ajouter(std::span(&pb, 1)).valeur();
    ASSERT_TRUE(ajout.welcome);
    MLSMessage lu = codec::decoder<MLSMessage>(*ajout.welcome).valeur();
    // w refers into lu, so lu has to stay alive. The altered versions below are full copies and
    // leave the original as it was.
    Welcome& w = *lu.wire_format.si<WireFormat::welcome>();
    Welcome info_alteree = w;
    info_alteree.encrypted_group_info[0] ^= 1;
    Welcome secrets_alteres = w;
    // There is one entry per new member, so entry 0 is Bob's.
    secrets_alteres.secrets[0].encrypted_group_secrets.ciphertext[0] ^= 1;
    auto en_message = [](Welcome v) {
        return codec::encoder(
            MLSMessage{ProtocolVersion::mls10, FormatMessage::de<WireFormat::welcome>(v)});
    };
    struct Cas {
        std::string_view nom;
        Octets welcome;
    };
    const Cas cas[] = {
        {"pas un Welcome", groupe::message_key_package(pb)},
        {"group info altérée", en_message(info_alteree)},
        {"secrets altérés", en_message(secrets_alteres)},
    };
    // Bob's storage already holds his key package, which a refused Welcome must not use up: the
    // real one below still needs it.
    auto avant = b.stockage.capturer();
    for (const Cas& x : cas) {
        SCOPED_TRACE(x.nom);
        EXPECT_FALSE(Groupe::rejoindre(b.stockage, x.welcome));
        EXPECT_EQ(b.stockage.capturer(), avant);
    }
    // Sealed to Bob's key package only.
    EXPECT_FALSE(Groupe::rejoindre(c.stockage, *ajout.welcome));
    b.rejoindre(ajout);
    // The same group cannot be joined twice.
    KeyPackage autre = b.paquet();
    a.groupe->effacer_commit_en_attente();
    auto second = a.groupe->ajouter(std::span(&autre, 1)).valeur();
    ASSERT_TRUE(second.welcome);
    EXPECT_FALSE(Groupe::rejoindre(b.stockage, *second.welcome));
}

TEST(Groupe, MiseAJourProposeeEtExtensionsDuGroupe) {
    Appareil a("alice/1"), b("bob/1");
    a.creer();
    KeyPackage pb = b.paquet();
    b.rejoindre(a.engager(a.groupe->ajouter(std::span(&pb, 1))));
    // Alice created the group and holds leaf 0, so Bob comes second in the list.
    Octets ancienne = b.groupe->membres()[1].cle_signature;

    // Bob renews his leaf key; Alice commits it; Bob must then open paths with the new key.
    Octets mise_a_jour = b.groupe->proposer_mise_a_jour().valeur();
    // One update at a time: a second is refused while the first waits for a commit.
    EXPECT_FALSE(b.groupe->proposer_mise_a_jour());
    a.traiter(mise_a_jour);
    b.traiter(a.engager(a.groupe->engager()).commit);
    // A second commit, with a path this time, is what puts the new leaf key to use: its secrets
    // are sealed to the leaf that the previous commit installed.
    b.traiter(a.engager(a.groupe->engager({}, true)).commit);
    EXPECT_EQ(b.exporte(), a.exporte());
    EXPECT_EQ(b.groupe->membres()[1].cle_signature, ancienne);

    // Asks that members list last_resort among their capabilities, which the ones made here do.
    const Extension exigences{
        ExtensionType::required_capabilities,
        codec::encoder(RequiredCapabilities{{ExtensionType::last_resort}, {}, {}})};
    auto extensions = [](std::vector<Extension> e) {
        return Proposal::de<ProposalType::group_context_extensions>(
            GroupContextExtensions{std::move(e)});
    };
    // application_id is a type of the protocol's first version: no member needs to list it.
    EXPECT_TRUE(a.groupe->engager({extensions({{ExtensionType::application_id, texte("x")}})}));
    // That commit was only a check. Clearing it frees the place for the next one, since only one
    // can be pending.
    a.groupe->effacer_commit_en_attente();
    b.traiter(a.engager(a.groupe->engager({extensions({exigences})})).commit);
    EXPECT_EQ(b.groupe->contexte().extensions, std::vector<Extension>{exigences});
    EXPECT_EQ(b.groupe->contexte(), a.groupe->contexte());
    lire(a, b, "après");
}

TEST(PaquetCles, Validation) {
    Appareil a("alice/1");
    KeyPackage bon = a.paquet();
    // Signs the outer package again after a change, so that the altered field is the fault and not
    // a signature that no longer matches.
    auto resigner = [&](KeyPackage kp) {
        return essais::resigner_paquet(std::move(kp), a.moi.graine_signature);
    };
    struct Cas {
        std::string_view nom;
        KeyPackage paquet;
        std::uint64_t maintenant;
        bool valide;
    };
    KeyPackage signature = bon;
    signature.signature[0] ^= 1;
    KeyPackage meme_cle = bon;
    // The init key must differ from the leaf's encryption key. The package signature is renewed in
    // the table, so this equality alone is wrong.
    meme_cle.init_key = bon.leaf_node.encryption_key;
    KeyPackage feuille_alteree = bon;
    // Here the leaf changes but only the package around it is signed again, so the leaf's own
    // signature no longer covers its content.
    feuille_alteree.leaf_node.capabilities.credentials.clear();
    // Both ends of the lifetime are included: one hour before creation passes and 3,601 seconds
    // before does not; the last second of DUREE_VALIDITE passes and the next does not.
    const Cas cas[] = {
        {"valide", bon, MAINTENANT, true},
        {"une heure avant sa création", bon, MAINTENANT - 3'600, true},
        {"avant sa validité", bon, MAINTENANT - 3'601, false},
        {"84 jours après", bon, MAINTENANT + paquet_cles::DUREE_VALIDITE, true},
        {"expiré", bon, MAINTENANT + paquet_cles::DUREE_VALIDITE + 1, false},
        {"signature", signature, MAINTENANT, false},
        {"clé d'initialisation de la feuille", resigner(meme_cle), MAINTENANT, false},
        {"feuille non signée pour ce contenu", resigner(feuille_alteree), MAINTENANT, false},
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.nom);
        // With no context and no tree, the package is judged by itself, apart from any group's
        // requirements.
        EXPECT_EQ(static_cast<bool>(paquet_cles::valider(
                      c.paquet, {.contexte = nullptr, .arbre = nullptr, .indice = 0,
                                 .maintenant = c.maintenant})),
                  c.valide);
    }
    EXPECT_EQ(bon.leaf_node.capabilities, paquet_cles::capacites());
    EXPECT_EQ(groupe::lire_key_package(groupe::message_key_package(bon)).valeur(), bon);
}

TEST(PaquetCles, DernierRecoursGardeApresUsage) {
    // An ordinary package is deleted once it has served to join, so its keys cannot open another
    // Welcome. A last-resort one stays, as it may have to serve again.
    for (bool dernier : {false, true}) {
        SCOPED_TRACE(dernier);
        Appareil a("alice/1"), b("bob/1");
        a.creer();
        KeyPackage pb = b.paquet(dernier);
        EXPECT_EQ(paquet_cles::dernier_recours(pb), dernier);
        b.rejoindre(a.engager(a.groupe->ajouter(std::span(&pb, 1))));
        EXPECT_EQ(paquet_cles::trouver(b.stockage, etiquettes::reference_key_package(pb))
                      .has_value(),
                  dernier);
    }
}

// ---- A member's own client turned against the group ---------------------------------------

Proposal extensions_du_groupe(std::vector<Extension> e) {
    return Proposal::de<ProposalType::group_context_extensions>(GroupContextExtensions{std::move(e)});
}

// Three members whose handshake messages travel in clear, so that a member's client can forge
// them, after a commit with a path (the tree has parent nodes).
struct Trio {
    // Declared before the devices because the constructor passes it to each of them. A member left
    // on the default setting would refuse the clear messages that the tests forge.
    const groupe::Reglages en_clair{.handshake_chiffre = false};
    Appareil a{"alice/1"}, b{"bob/1"}, c{"carole/1"};
    Trio() {
        a.creer(en_clair);
        // One commit adds both, so Alice, Bob and Carole hold leaves 0, 1 and 2 of a four-leaf
        // tree. The commit that follows gives keys to nodes 1 and 3, and tests use node 3, the
        // root, as a parent key to copy.
        std::vector<KeyPackage> paquets{b.paquet(), c.paquet()};
        auto ajout = a.engager(a.groupe->ajouter(paquets));
        b.rejoindre(ajout, en_clair);
        c.rejoindre(ajout, en_clair);
        commit_de(a);
    }
    // Makes a commit with a path and hands it to the other two, so the three members stay in the
    // same epoch.
    void commit_de(Appareil& auteur, std::vector<Proposal> propositions = {}) {
        auto commit = auteur.engager(auteur.groupe->engager(std::move(propositions), true));
        for (Appareil* m : {&a, &b, &c})
            if (m != &auteur) m->traiter(commit.commit);
    }
};

// An update is checked by whoever receives it as the committer would check it: a key that
// another node holds, or the key it replaces, is refused by every member alike.
TEST(Malveillant, MiseAJourRefuseeParChaqueMembre) {
    Trio t;
    // Reads the tree, context and leaf number out of Bob's stored state: what his own client has
    // at hand when it forges a message.
    const essais::EtatLu etat = essais::lire_etat(t.b.stockage, t.b.groupe->group_id());
    const ArbreRatchet& arbre = etat.arbre;
    struct Cas {
        std::string_view nom;
        std::function<void(LeafNode&)> changer;
        bool valide;
    };
    const Cas cas[] = {
        {"clé d'un autre membre",
         [&](LeafNode& f) { f.encryption_key = arbre.feuille(t.c.groupe->ma_feuille())->encryption_key; },
         false},
        {"clé d'un nœud parent", [&](LeafNode& f) { f.encryption_key = *arbre.cle_chiffrement(3); },
         false},
        {"clé qu'elle remplace", [](LeafNode&) {}, false},
        {"nouvelle clé", [](LeafNode& f) { f.encryption_key = primitives::generer_dh().publique; },
         true},
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.nom);
        // The leaf is marked as an update before the case changes it, then signed for this group
        // and leaf index. The third case changes nothing more and so proposes the key the leaf
        // already has.
        LeafNode feuille = essais::resigner(
            *arbre.feuille(etat.moi), t.b.moi.graine_signature, etat.contexte.group_id, etat.moi,
            [&](LeafNode& f) {
                f.leaf_node_source = SourceFeuille::de<LeafNodeSource::update>();
                c.changer(f);
            });
        // The message carries Bob's real signature, so nothing but the leaf inside can cause a
        // refusal.
        Octets message = essais::publier(
            etat, t.b.moi.graine_signature,
            Contenu::de<ContentType::proposal>(Proposal::de<ProposalType::update>(Update{feuille})));
        // Alice and Carole must give the same answer: if one accepted what the other refused, a
        // commit taking up the proposal would split the group.
        for (Appareil* m : {&t.a, &t.c}) {
            auto avant = m->stockage.capturer();
            auto traite = m->groupe->traiter(message);
            EXPECT_EQ(traite.ok(), c.valide) << (traite ? "" : traite.erreur());
            if (!c.valide) {
                // Only a refusal has to leave the storage alone. An accepted proposal is kept for
                // a later commit, and the valid case comes last.
                EXPECT_EQ(m->stockage.capturer(), avant);
            }
        }
    }
}

// A key package is checked against the group it joins, as the joiner checks the tree: a key
// that a parent node holds, a credential type the members cannot read, a capability that the
// group requires or an extension it has, missing.
TEST(Malveillant, PaquetsDeClesRefusesParLeGroupe) {
    Trio t;
    const Extension exigences{
        ExtensionType::required_capabilities,
        codec::encoder(RequiredCapabilities{{ExtensionType::last_resort}, {}, {}})};
    // From here on the group requires last_resort, which the last case of the table leaves out of
    // its capabilities.
    t.commit_de(t.a, {extensions_du_groupe({exigences})});
    const essais::EtatLu etat = essais::lire_etat(t.a.stockage, t.a.groupe->group_id());
    Appareil d("dave/1");
    auto paquet = [&](const std::function<void(LeafNode&)>& changer) {
        KeyPackage kp = d.paquet();
        // Two signatures are renewed, inner then outer, because the package's signature covers the
        // leaf. A key package leaf belongs to no group yet, hence the empty group id and index 0.
        kp.leaf_node = essais::resigner(kp.leaf_node, d.moi.graine_signature, {}, 0, changer);
        return essais::resigner_paquet(std::move(kp), d.moi.graine_signature);
    };
    struct Cas {
        std::string_view nom;
        KeyPackage paquet;
        bool valide;
    };
    const Cas cas[] = {
        {"valide", paquet([](LeafNode&) {}), true},
        {"clé d'un nœud parent",
         paquet([&](LeafNode& f) { f.encryption_key = *etat.arbre.cle_chiffrement(3); }), false},
        {"clé d'un membre",
         paquet([&](LeafNode& f) { f.encryption_key = etat.arbre.feuille(1)->encryption_key; }),
         false},
        {"identité x509 dans un groupe d'identités basic",
         paquet([](LeafNode& f) {
             f.credential = Credential::de<CredentialType::x509>(
                 std::vector<Certificate>{{Octets{0x30, 0x00}}});
             // The leaf lists x509 itself, so it is consistent alone. It fails only against
             // members who do not list that type.
             f.capabilities.credentials = {CredentialType::basic, CredentialType::x509};
         }),
         false},
        {"capacité exigée absente", paquet([](LeafNode& f) { f.capabilities.extensions.clear(); }),
         false},
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.nom);
        ASSERT_TRUE(paquet_cles::valider(c.paquet).ok());  // sound on its own
        auto commit = t.a.groupe->ajouter(std::span(&c.paquet, 1), MAINTENANT);
        EXPECT_EQ(commit.ok(), c.valide) << (commit ? "" : commit.erreur());
        // Needed after an accepted package, whose pending commit would otherwise block the next
        // case.
        t.a.groupe->effacer_commit_en_attente();
        // An Add proposal of it is refused on receipt alike.
        Octets proposition = essais::publier(
            essais::lire_etat(t.b.stockage, t.b.groupe->group_id()), t.b.moi.graine_signature,
            Contenu::de<ContentType::proposal>(Proposal::de<ProposalType::add>(Add{c.paquet})));
        // Carole judges the proposal without having seen Alice's answer, and both must agree with
        // the table.
        EXPECT_EQ(t.c.groupe->traiter(proposition).ok(), c.valide);
    }
}

// A member that a commit removes checks it as every member does before believing it, then
// forgets the group's secrets.
TEST(Malveillant, RetraitVerifieParLeMembreRetire) {
    Trio t;
    const std::uint32_t feuille_b = t.b.groupe->ma_feuille();
    // Carole's genuine commit serves as the model for the forged ones. It is cleared on her side
    // but kept here, and Bob receives it unchanged at the end.
    auto honnete = t.c.groupe->retirer(std::span(&feuille_b, 1)).valeur();
    t.c.groupe->effacer_commit_en_attente();
    // Copied out of the decoded message, which is a temporary and is gone after this statement.
    const PublicMessage original = *codec::decoder<MLSMessage>(honnete.commit)
                                        .valeur()
                                        .wire_format.si<WireFormat::public_message>();
    const essais::EtatLu etat_c = essais::lire_etat(t.c.stockage, t.c.groupe->group_id());
    struct Cas {
        std::string_view nom;
        std::function<void(Commit&)> changer;
    };
    // Each change spoils the path alone. The third signs the leaf again, so the key copied from
    // leaf 0 is its only fault, whereas the first fills the signature with zeros.
    const Cas cas[] = {
        {"feuille du chemin non signée", [](Commit& c) { c.path->leaf_node.signature.assign(64, 0); }},
        {"chemin vide", [](Commit& c) { c.path->nodes.clear(); }},
        {"clé de la feuille reprise à un membre",
         [&](Commit& c) {
             c.path->leaf_node = essais::resigner(
                 c.path->leaf_node, t.c.moi.graine_signature, etat_c.contexte.group_id, etat_c.moi,
                 [&](LeafNode& f) { f.encryption_key = etat_c.arbre.feuille(0)->encryption_key; });
         }},
    };
    const Secret graine_b = t.b.moi.graine_signature;
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.nom);
        Commit commit = *original.content.content_type.si<ContentType::commit>();
        c.changer(commit);
        // The message is signed again with Carole's key but keeps the original confirmation tag.
        // Bob cannot check that tag, as a removed member does not get the new epoch's secrets, so
        // the path is what he has to judge.
        Octets forge = essais::publier(etat_c, t.c.moi.graine_signature,
                                       Contenu::de<ContentType::commit>(commit),
                                       original.auth.confirmation_tag);
        auto avant = t.b.stockage.capturer();
        EXPECT_FALSE(t.b.groupe->traiter(forge).ok());
        // A forged removal must not put Bob out: he stays active with his storage unchanged, ready
        // for the real commit.
        EXPECT_TRUE(t.b.groupe->actif());
        EXPECT_EQ(t.b.stockage.capturer(), avant);
    }

    EXPECT_TRUE(t.b.traiter(honnete.commit).moi_retire);
    EXPECT_FALSE(t.b.groupe->actif());
    EXPECT_FALSE(t.b.groupe->exporter("appel", texte("ctx"), 32).ok());
    // Nothing of the group's secrets nor of the member's signature key stays in its state.
    const Octets etat_b = t.b.stockage.lire(essais::cle_etat_groupe(t.b.groupe->group_id())).value();
    // An empty search result has size 0, so this states that the signature seed appears nowhere in
    // the stored bytes.
    EXPECT_EQ(std::ranges::search(etat_b, graine_b.vue()).size(), 0u);
    // The state can still be loaded after the removal, and it comes back inactive rather than as
    // an error or a usable group.
    auto relu = Groupe::charger(t.b.stockage, t.b.groupe->group_id());
    ASSERT_TRUE(relu.ok()) << relu.erreur();
    EXPECT_FALSE(relu->actif());
}

TEST(Groupe, ExtensionsDuGroupeVerifiees) {
    Trio t;
    const auto exigence = [](ExtensionType t) {
        return Extension{ExtensionType::required_capabilities,
                         codec::encoder(RequiredCapabilities{{t}, {}, {}})};
    };
    // A number outside the types the members list, used both as an extension and as a requirement.
    const ExtensionType inconnue = static_cast<ExtensionType>(0x0f0f);
    struct Cas {
        std::string_view nom;
        std::vector<Extension> extensions;
        bool acceptees;
    };
    // The unreadable case holds the single byte ff where a length prefix is expected. Its two top
    // bits are set, which no valid prefix has.
    const Cas cas[] = {
        // Types of the protocol's first version are supported without being listed.
        {"application_id", {{ExtensionType::application_id, texte("x")}}, true},
        {"exigence d'un type que tous listent", {exigence(ExtensionType::last_resort)}, true},
        {"type qu'aucun membre ne liste", {{inconnue, {}}}, false},
        {"même type deux fois",
         {{ExtensionType::application_id, texte("x")}, {ExtensionType::application_id, texte("y")}},
         false},
        {"exigence d'un type qu'aucun membre ne liste", {exigence(inconnue)}, false},
        {"exigences illisibles", {{ExtensionType::required_capabilities, Octets{0xff}}}, false},
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.nom);
        auto commit = t.a.groupe->engager({extensions_du_groupe(c.extensions)});
        EXPECT_EQ(commit.ok(), c.acceptees) << (commit ? "" : commit.erreur());
        t.a.groupe->effacer_commit_en_attente();
        // Proposed by another member, the same change meets the same answer.
        Octets proposition = essais::publier(
            essais::lire_etat(t.b.stockage, t.b.groupe->group_id()), t.b.moi.graine_signature,
            Contenu::de<ContentType::proposal>(extensions_du_groupe(c.extensions)));
        // Alice refuses when committing and Carole when receiving, so a member whose client skips
        // the check gains nothing from it.
        EXPECT_EQ(t.c.groupe->traiter(proposition).ok(), c.acceptees);
    }
}

TEST(Groupe, MessageDUneAutreVersionRefuse) {
    Appareil a("alice/1"), b("bob/1"), c("carole/1");
    a.creer();
    KeyPackage pb = b.paquet();
    b.rejoindre(a.engager(a.groupe->ajouter(std::span(&pb, 1))));
    KeyPackage pc = c.paquet();
    // The commit is left pending, so Alice is still in epoch 1 and can open the message Bob sends
    // there.
    auto ajout = a.groupe->ajouter(std::span(&pc, 1)).valeur();
    Octets application = b.groupe->proteger(texte("salut")).valeur();
    auto autre_version = [](Octets m) {
        // MLS 1.0 is written 00 01, so this turns it into 00 02. The parameter is a copy, and the
        // unchanged messages are accepted at the end of the test.
        m[1] = 2;  // the version, a 16-bit number, leads every MLSMessage
        return m;
    };
    EXPECT_FALSE(a.groupe->traiter(autre_version(application)).ok());
    EXPECT_FALSE(groupe::lire_key_package(autre_version(groupe::message_key_package(pc))).ok());
    EXPECT_FALSE(Groupe::rejoindre(c.stockage, autre_version(*ajout.welcome)).ok());
    EXPECT_EQ(a.traiter(application).application, texte("salut"));
    c.rejoindre(ajout);
}

TEST(Groupe, ExportAuDelaDeLaLimiteRefuse) {
    Appareil a("alice/1");
    a.creer();
    // HKDF-Expand yields at most 255 blocks of the hash length. With SHA-256 that is 255 * 32 =
    // 8,160 bytes, so 8,161 must be refused.
    EXPECT_TRUE(a.groupe->exporter("x", {}, 255 * primitives::NH).ok());
    auto trop = a.groupe->exporter("x", {}, 255 * primitives::NH + 1);
    EXPECT_FALSE(trop.ok());
}

// A stored state whose own leaf is not in its tree is refused when loaded, never followed.
TEST(Groupe, EtatDontLaFeuilleEstHorsDeLArbreRefuse) {
    Appareil a("alice/1"), b("bob/1");
    a.creer();
    KeyPackage pb = b.paquet();
    b.rejoindre(a.engager(a.groupe->ajouter(std::span(&pb, 1))));
    // Two members fill leaves 0 and 1, so 2 is the first number outside the tree. The largest
    // value would wrap around if doubled to a node number in 32 bits.
    for (std::uint32_t feuille : {2u, 7u, 0xffffffffu}) {
        SCOPED_TRACE(feuille);
        essais::EtatLu etat = essais::lire_etat(b.stockage, b.groupe->group_id());
        Octets abime = etat.octets;
        Octets indice = codec::encoder(feuille);
        // A 32-bit number is always written on four bytes, so it can be replaced in place without
        // moving the fields after it.
        std::ranges::copy(indice, abime.begin() + static_cast<std::ptrdiff_t>(etat.position_moi));
        stockage::Stockage copie({{essais::cle_etat_groupe(b.groupe->group_id()), Secret(abime)}});
        EXPECT_FALSE(Groupe::charger(copie, b.groupe->group_id()).ok());
    }
}

// A Welcome is proved to come from the group before its tree is built: its size first, then its
// confirmation and signature, the signer's key read from the wire tree, whose node count is
// bounded on the way.
TEST(Groupe, WelcomeForgeRefuseAvantSonArbre) {
    Appareil b("bob/1");
    KeyPackage kp = b.paquet();
    // Builds a Welcome that Bob can decrypt, from nothing but his public key package. The
    // confirmation tag is derived from the same joiner secret and is therefore right, so the
    // signature, 64 bytes of filler, is the first thing wrong.
    auto forger = [&](RatchetTree fil) {
        const Secret joiner = primitives::secret_aleatoire(primitives::NH);
        // Zeros of the hash length stand for the absence of a pre-shared key in the key schedule.
        const Secret psk = Secret::zeros(primitives::NH);
        GroupContext ctx{ProtocolVersion::mls10,
                         CipherSuite::mls_128_dhkemx25519_aes128gcm_sha256_ed25519,
                         texte("forge"), 1, Octets(32, 1), Octets(32, 2), {}};
        auto epoque = calendrier::deriver_depuis_joiner(joiner, psk, ctx);
        GroupInfo info{ctx,
                       {Extension{ExtensionType::ratchet_tree, codec::encoder(fil)}},
                       transcription::confirmation_tag(epoque.confirmation_key,
                                                       ctx.confirmed_transcript_hash),
                       0,
                       Octets(64, 1)};
        Welcome w{CipherSuite::mls_128_dhkemx25519_aes128gcm_sha256_ed25519, {},
                  bienvenue::chiffrer_group_info(info, joiner, psk)};
        // The encrypted group info is the context of this sealing, so it has to be ready first and
        // cannot change afterwards.
        auto scelle = etiquettes::chiffrer(kp.init_key, "Welcome", w.encrypted_group_info,
                                           codec::encoder(GroupSecrets{joiner, std::nullopt, {}}))
                          .valeur();
        w.secrets.push_back({etiquettes::reference_key_package(kp), scelle});
        return codec::encoder(
            MLSMessage{ProtocolVersion::mls10, FormatMessage::de<WireFormat::welcome>(w)});
    };
    const auto feuille = Node::de<NodeType::leaf>(kp.leaf_node);
    // A tree of n leaves has 2n-1 nodes, so this array is two nodes past the largest one. Its last
    // node is filled because an array may not end in a blank.
    RatchetTree immense(2 * arbre_ratchet::FEUILLES_MAX + 1);
    immense.back() = feuille;
    // A group of 7,000 devices: its Welcome is over a megabyte and still read up to its signature.
    RatchetTree nombreux(2 * 7000 - 1);
    // Only even positions are filled; the parents stay blank. The last index, 13,998, is even, so
    // the array ends in a leaf.
    for (std::size_t x = 0; x < nombreux.size(); x += 2) nombreux[x] = feuille;
    Octets welcome_nombreux = forger(nombreux);
    ASSERT_GT(welcome_nombreux.size(), std::size_t{1} << 20);
    struct Cas {
        std::string_view nom;
        Octets welcome;
        std::string_view erreur;
    };
    const Cas cas[] = {
        {"trop grand", Octets(std::size_t{arbre_ratchet::FEUILLES_MAX} * 256 + 1, 0), "trop grand"},
        {"groupe de 7 000 appareils", std::move(welcome_nombreux), "signature"},
        // The wrong kind of node at index 1 is never looked at: the signature fails first.
        {"signature fausse", forger({feuille, feuille}), "signature"},
        {"arbre au-delà de la taille d'un groupe", forger(immense), "arbre trop grand"},
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.nom);
        auto rejoint = Groupe::rejoindre(b.stockage, c.welcome);
        ASSERT_FALSE(rejoint.ok());
        // Each case looks for part of the message, which shows how far the Welcome was read before
        // being refused.
        EXPECT_NE(rejoint.erreur().find(c.erreur), std::string::npos) << rejoint.erreur();
    }
}

// Processing messages leaves no copy of a secret in freed memory: the stored state is encoded
// and snapshots are taken with secrets wiped as they go.
TEST(Groupe, AucunSecretDansLaMemoireLiberee) {
    Appareil a("alice/1"), b("bob/1");
    a.creer();
    KeyPackage pb = b.paquet();
    b.rejoindre(a.engager(a.groupe->ajouter(std::span(&pb, 1))));
    // Alice prepares the commit and the message before the watch begins, so that it covers only
    // what Bob does with them.
    auto commit = a.engager(a.groupe->engager({}, true));
    Octets message = a.groupe->proteger(texte("bonjour")).valeur();

    // The pattern searched for is itself a copy of the secret. It is declared before the watch and
    // so outlives it, which keeps it from being freed and found.
    const Octets graine = b.moi.graine_signature.exposer();
    faux::SurveillanceMemoire surveillance(graine);
    b.traiter(commit.commit);
    b.traiter(message);
    { auto instantane = b.stockage.capturer(); }
    // Counted while the devices still exist, so the blocks concerned are those freed by processing
    // and by the snapshot, not by their destruction.
    EXPECT_EQ(surveillance.blocs_trouves(), 0);
}

}  // namespace
}  // namespace quorlin::mls
