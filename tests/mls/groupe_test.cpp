// The group as its members live it: several devices, each with its own storage, moving through
// epochs by each other's commits.

#include "mls/groupe.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mls/codec.hpp"
#include "mls/etiquettes.hpp"
#include "mls/paquet_cles.hpp"
#include "mls/primitives.hpp"
#include "mls/stockage.hpp"

namespace quorlin::mls {
namespace {

using groupe::Groupe;
using namespace structures;

constexpr std::uint64_t MAINTENANT = 1'800'000'000;

Octets texte(std::string_view t) { return Octets(t.begin(), t.end()); }

// One device: its storage, its identity and, once in, its view of the group.
struct Appareil {
    explicit Appareil(std::string_view nom)
        : moi(paquet_cles::identite(texte(nom), primitives::generer_signature().privee).valeur()) {}

    stockage::Stockage stockage;
    paquet_cles::Identite moi;
    std::optional<Groupe> groupe;

    KeyPackage paquet(bool dernier_recours = false) {
        return paquet_cles::creer(stockage, moi, MAINTENANT, dernier_recours).valeur();
    }
    void creer(groupe::Reglages reglages = {}) {
        groupe.emplace(Groupe::creer(stockage, texte("conversation"), moi, reglages).valeur());
    }
    void rejoindre(const groupe::CommitCree& cree, groupe::Reglages reglages = {}) {
        ASSERT_TRUE(cree.welcome);
        auto rejoint = Groupe::rejoindre(stockage, *cree.welcome, std::nullopt, reglages);
        ASSERT_TRUE(rejoint) << rejoint.erreur();
        groupe.emplace(std::move(rejoint).valeur());
    }
    groupe::MessageTraite traiter(const Octets& message) {
        auto traite = groupe->traiter(message);
        EXPECT_TRUE(traite) << traite.erreur();
        return traite ? std::move(traite).valeur() : groupe::MessageTraite{};
    }
    groupe::CommitCree engager(Resultat<groupe::CommitCree> cree) {
        EXPECT_TRUE(cree) << cree.erreur();
        EXPECT_TRUE(groupe->fusionner_commit_en_attente());
        return std::move(cree).valeur();
    }
    Octets exporte() const { return groupe->exporter("appel", texte("ctx"), 32).exposer(); }
};

void lire(Appareil& lecteur, Appareil& auteur, std::string_view t) {
    Octets chiffre = auteur.groupe->proteger(texte(t), texte("aad")).valeur();
    groupe::MessageTraite lu = lecteur.traiter(chiffre);
    EXPECT_EQ(lu.genre, ContentType::application);
    EXPECT_EQ(lu.application, texte(t));
    EXPECT_EQ(lu.authenticated_data, texte("aad"));
    EXPECT_EQ(lu.expediteur, auteur.groupe->ma_feuille());
}

TEST(Groupe, TroisMembresSurPlusieursEpoques) {
    Appareil a("alice/1"), b("bob/1"), c("carole/1");
    a.creer();
    EXPECT_EQ(a.groupe->epoque(), 0u);

    KeyPackage pb = b.paquet();
    auto ajout_b = a.engager(a.groupe->ajouter(std::span(&pb, 1), MAINTENANT));
    b.rejoindre(ajout_b);
    KeyPackage pc = c.paquet();
    auto ajout_c = b.engager(b.groupe->ajouter(std::span(&pc, 1)));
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
    EXPECT_FALSE(retrait.welcome);
    groupe::MessageTraite pour_a = a.traiter(retrait.commit);
    ASSERT_EQ(pour_a.retires.size(), 1u);
    EXPECT_EQ(pour_a.retires[0].identite, texte("bob/1"));
    EXPECT_FALSE(pour_a.moi_retire);
    groupe::MessageTraite pour_b = b.traiter(retrait.commit);
    EXPECT_TRUE(pour_b.moi_retire);
    EXPECT_FALSE(b.groupe->actif());
    EXPECT_FALSE(b.groupe->proteger(texte("encore")));

    EXPECT_EQ(a.groupe->epoque(), 3u);
    EXPECT_EQ(a.exporte(), c.exporte());
    EXPECT_NE(a.exporte(), b.exporte());
    EXPECT_EQ(a.groupe->membres().size(), 2u);
    lire(c, a, "sans bob");
}

TEST(Groupe, CommitEnAttenteFusionneOuEfface) {
    Appareil a("alice/1"), b("bob/1");
    a.creer();
    EXPECT_FALSE(a.groupe->fusionner_commit_en_attente());
    KeyPackage pb = b.paquet();
    auto cree = a.groupe->ajouter(std::span(&pb, 1));
    ASSERT_TRUE(cree);
    EXPECT_TRUE(a.groupe->commit_en_attente());
    EXPECT_EQ(a.groupe->epoque(), 0u);
    // One commit at a time: the service orders them.
    EXPECT_FALSE(a.groupe->ajouter(std::span(&pb, 1)));

    // Refused by the service: the group stays where it was and can commit again.
    a.groupe->effacer_commit_en_attente();
    EXPECT_FALSE(a.groupe->commit_en_attente());
    EXPECT_EQ(a.groupe->epoque(), 0u);
    EXPECT_EQ(a.groupe->membres().size(), 1u);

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
    altere[altere.size() - 3] ^= 1;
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
    auto avant = b.stockage.capturer();
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.nom);
        EXPECT_FALSE(b.groupe->traiter(c.octets));
        EXPECT_EQ(b.stockage.capturer(), avant);
    }
    // The refusals used up nothing: the real messages still go through.
    EXPECT_EQ(b.traiter(message).application, texte("bonjour"));
    EXPECT_FALSE(b.groupe->traiter(message)) << "rejeu accepté";
}

TEST(Groupe, EtatRelusDepuisLeStockage) {
    Appareil a("alice/1"), b("bob/1");
    a.creer();
    KeyPackage pb = b.paquet();
    b.rejoindre(a.engager(a.groupe->ajouter(std::span(&pb, 1))));
    Octets premier = a.groupe->proteger(texte("un")).valeur();
    Octets second = a.groupe->proteger(texte("deux")).valeur();
    b.traiter(premier);

    // The device stops: only its storage's pairs remain, as the application saves them.
    stockage::Stockage relu(b.stockage.capturer());
    ASSERT_EQ(Groupe::groupes(relu), std::vector<Octets>{texte("conversation")});
    Groupe repris = Groupe::charger(relu, texte("conversation")).valeur();
    EXPECT_EQ(repris.exporter("appel", texte("ctx"), 32).exposer(), a.exporte());
    EXPECT_FALSE(repris.traiter(premier)) << "rejeu accepté après relecture";
    EXPECT_EQ(repris.traiter(second).valeur().application, texte("deux"));
    EXPECT_FALSE(Groupe::charger(relu, texte("inconnue")));
}

TEST(Groupe, MessagesTardifsDesEpoquesGardees) {
    Appareil a("alice/1"), b("bob/1");
    a.creer();
    KeyPackage pb = b.paquet();
    b.rejoindre(a.engager(a.groupe->ajouter(std::span(&pb, 1))));
    std::vector<Octets> tardifs;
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
    groupe::enregistrer_psk_externe(a.stockage, id, Octets(32, 7));
    PreSharedKeyID psk{TypePsk::de<PSKType::external>(id), primitives::aleatoire(32)};
    auto avec_psk = a.groupe->engager({Proposal::de<ProposalType::psk>(PreSharedKey{psk})});
    ASSERT_TRUE(avec_psk) << avec_psk.erreur();
    ASSERT_TRUE(a.groupe->fusionner_commit_en_attente());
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
    auto ajout = a.groupe->ajouter(std::span(&pb, 1)).valeur();
    MLSMessage lu = codec::decoder<MLSMessage>(*ajout.welcome).valeur();
    Welcome& w = *lu.wire_format.si<WireFormat::welcome>();
    Welcome info_alteree = w;
    info_alteree.encrypted_group_info[0] ^= 1;
    Welcome secrets_alteres = w;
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
    EXPECT_FALSE(Groupe::rejoindre(b.stockage, *second.welcome));
}

TEST(Groupe, MiseAJourProposeeEtExtensionsDuGroupe) {
    Appareil a("alice/1"), b("bob/1");
    a.creer();
    KeyPackage pb = b.paquet();
    b.rejoindre(a.engager(a.groupe->ajouter(std::span(&pb, 1))));
    Octets ancienne = b.groupe->membres()[1].cle_signature;

    // Bob renews his leaf key; Alice commits it; Bob must then open paths with the new key.
    Octets mise_a_jour = b.groupe->proposer_mise_a_jour().valeur();
    EXPECT_FALSE(b.groupe->proposer_mise_a_jour());
    a.traiter(mise_a_jour);
    b.traiter(a.engager(a.groupe->engager()).commit);
    b.traiter(a.engager(a.groupe->engager({}, true)).commit);
    EXPECT_EQ(b.exporte(), a.exporte());
    EXPECT_EQ(b.groupe->membres()[1].cle_signature, ancienne);

    const Extension exigences{
        ExtensionType::required_capabilities,
        codec::encoder(RequiredCapabilities{{ExtensionType::last_resort}, {}, {}})};
    auto extensions = [](std::vector<Extension> e) {
        return Proposal::de<ProposalType::group_context_extensions>(
            GroupContextExtensions{std::move(e)});
    };
    // No member lists the application_id extension among its capabilities.
    EXPECT_FALSE(a.groupe->engager({extensions({{ExtensionType::application_id, texte("x")}})}));
    b.traiter(a.engager(a.groupe->engager({extensions({exigences})})).commit);
    EXPECT_EQ(b.groupe->contexte().extensions, std::vector<Extension>{exigences});
    EXPECT_EQ(b.groupe->contexte(), a.groupe->contexte());
    lire(a, b, "après");
}

TEST(PaquetCles, Validation) {
    Appareil a("alice/1");
    KeyPackage bon = a.paquet();
    auto resigner = [&](KeyPackage kp) {
        kp.signature = etiquettes::signer(a.moi.graine_signature, "KeyPackageTBS",
                                          codec::encoder_a_signer(kp))
                           .valeur();
        return kp;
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
    meme_cle.init_key = bon.leaf_node.encryption_key;
    KeyPackage feuille_alteree = bon;
    feuille_alteree.leaf_node.capabilities.credentials.clear();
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
        EXPECT_EQ(static_cast<bool>(paquet_cles::valider(c.paquet, c.maintenant)), c.valide);
    }
    EXPECT_EQ(bon.leaf_node.capabilities, paquet_cles::capacites());
    EXPECT_EQ(groupe::lire_key_package(groupe::message_key_package(bon)).valeur(), bon);
}

TEST(PaquetCles, DernierRecoursGardeApresUsage) {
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

}  // namespace
}  // namespace quorlin::mls
