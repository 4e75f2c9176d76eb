#include "mls/treekem.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "groupe_arbre.hpp"
#include "malveillant.hpp"
#include "mls/arbre.hpp"

namespace quorlin::mls {
namespace {

using namespace structures;
using arbre_ratchet::ArbreRatchet;
using essais::GroupeArbre;
using treekem::ClesPrivees;

// Over several epochs, each commit is opened by every member (GroupeArbre::commettre checks they
// all reach the committer's tree and commit secret), including with keys learnt from earlier
// paths, with removed and newly added members in between.
TEST(TreeKem, CheminsSurPlusieursEpoques) {
    GroupeArbre g;
    for (const char* nom : {"a", "b", "c", "d", "e", "f"}) g.ajouter(nom);
    g.commettre(0);
    g.commettre(5);
    g.retirer(2);
    g.commettre(3);
    g.ajouter("g");
    g.commettre(1);
    g.commettre(4);
    EXPECT_TRUE(g.arbre.verifier(g.contexte).ok());
    EXPECT_EQ(g.contexte.tree_hash, g.arbre.hachage());
    // Leaf 0 now holds the keys of its whole path but the nodes blanked since.
    for (const auto& e : g.arbre.chemin_filtre(0)) {
        SCOPED_TRACE(e.noeud);
        const Secret* cle = g.cles.at(0).cle(e.noeud);
        ASSERT_NE(cle, nullptr);
        EXPECT_EQ(primitives::publique_dh(*cle).valeur(), *g.arbre.cle_chiffrement(e.noeud));
    }
}

// Members a commit adds get nothing sealed to them; their Welcome's path secret gives them the
// keys of the committer's path above them.
TEST(TreeKem, MembresAjoutesParLeCommit) {
    GroupeArbre g;
    for (const char* nom : {"a", "b", "c"}) g.ajouter(nom);
    g.commettre(1);
    const std::uint32_t nouveaux[] = {g.ajouter("d"), g.ajouter("e")};
    ASSERT_EQ(nouveaux[0], 3u);
    ASSERT_EQ(nouveaux[1], 4u);
    auto cree = g.commettre(0, nouveaux);

    std::size_t chiffres = 0;
    for (const auto& n : cree.chemin.nodes) chiffres += n.encrypted_path_secret.size();
    EXPECT_EQ(chiffres, 2u);  // to leaves 1 and 2, never to the new members

    for (std::uint32_t i : nouveaux) {
        SCOPED_TRACE(i);
        const Secret* secret = cree.secret_pour(i);
        ASSERT_NE(secret, nullptr);
        ClesPrivees cles = g.cles.at(i);
        ASSERT_TRUE(treekem::installer_secret_chemin(g.arbre, 0, *secret, cles).ok());
        // Leaf 3 learns nodes 3 and 7; leaf 4 only the root.
        EXPECT_EQ(cles.cle(3) != nullptr, i == 3);
        EXPECT_NE(cles.cle(7), nullptr);
        // A secret for another place in the tree gives other keys, and is refused whole.
        ClesPrivees avant = g.cles.at(i);
        ClesPrivees autre = avant;
        EXPECT_FALSE(
            treekem::installer_secret_chemin(g.arbre, 0, cree.secrets[0].second, autre).ok());
        EXPECT_EQ(autre, avant);
        g.cles.insert_or_assign(i, std::move(cles));
    }
    // Once in, they open the next commit like anyone else.
    g.commettre(2);
}

TEST(TreeKem, CheminRefuseSansRienChanger) {
    GroupeArbre g;
    for (const char* nom : {"a", "b", "c", "d"}) g.ajouter(nom);
    g.commettre(2);

    GroupContext ctx_auteur = g.contexte;
    ++ctx_auteur.epoch;
    ArbreRatchet arbre_auteur = g.arbre;
    auto cree = treekem::creer_chemin(arbre_auteur, 0, *g.arbre.feuille(0),
                                      g.membres.at(0).signature.privee, ctx_auteur, {})
                    .valeur();

    auto resigner = [&](LeafNode f, const std::function<void(LeafNode&)>& changer) {
        return essais::resigner(std::move(f), g.membres.at(0).signature.privee,
                                g.contexte.group_id, 0, changer);
    };
    struct Cas {
        const char* nom;
        std::function<void(UpdatePath&, GroupContext&)> alterer;
    };
    const Cas cas[] = {
        {"intact", [](UpdatePath&, GroupContext&) {}},
        {"nœud en moins", [](UpdatePath& c, GroupContext&) { c.nodes.pop_back(); }},
        {"secret chiffré abîmé",
         [](UpdatePath& c, GroupContext&) {
             for (auto& n : c.nodes)
                 for (auto& e : n.encrypted_path_secret) e.ciphertext[0] ^= 1;
         }},
        {"secret chiffré en moins",
         [](UpdatePath& c, GroupContext&) { c.nodes[1].encrypted_path_secret.pop_back(); }},
        {"clé publique d'un nœud changée",
         [](UpdatePath& c, GroupContext&) { c.nodes[1].encryption_key[0] ^= 1; }},
        {"feuille mal signée", [](UpdatePath& c, GroupContext&) { c.leaf_node.signature[0] ^= 1; }},
        {"feuille sans hachage parent",
         [](UpdatePath& c, GroupContext&) {
             c.leaf_node.leaf_node_source = SourceFeuille::de<LeafNodeSource::update>();
         }},
        {"autre contexte", [](UpdatePath&, GroupContext& ctx) { ctx.epoch += 1; }},
        // A committer's own client signing a leaf that the group must refuse.
        {"feuille qui garde son ancienne clé",
         [&](UpdatePath& c, GroupContext&) {
             c.leaf_node = resigner(c.leaf_node, [&](LeafNode& f) {
                 f.encryption_key = g.arbre.feuille(0)->encryption_key;
             });
         }},
        {"capacités sans son propre type d'identité",
         [&](UpdatePath& c, GroupContext&) {
             c.leaf_node = resigner(c.leaf_node,
                                    [](LeafNode& f) { f.capabilities.credentials.clear(); });
         }},
        {"extension absente de ses capacités",
         [&](UpdatePath& c, GroupContext&) {
             c.leaf_node = resigner(c.leaf_node, [](LeafNode& f) {
                 f.extensions.push_back({static_cast<ExtensionType>(0x0f0f), {}});
             });
         }},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        for (std::uint32_t moi : {1u, 3u}) {
            SCOPED_TRACE(moi);
            UpdatePath chemin = cree.chemin;
            GroupContext ctx = g.contexte;
            ++ctx.epoch;
            c.alterer(chemin, ctx);
            ArbreRatchet arbre = g.arbre;
            ClesPrivees cles = g.cles.at(moi);
            GroupContext ctx_avant = ctx;
            auto recu = treekem::appliquer_chemin(arbre, 0, chemin, cles, ctx, {});
            if (std::string_view(c.nom) == "intact") {
                ASSERT_TRUE(recu.ok()) << recu.erreur();
                EXPECT_EQ(recu->commit_secret, cree.commit_secret);
                EXPECT_EQ(arbre, arbre_auteur);
                EXPECT_EQ(ctx, ctx_auteur);
                continue;
            }
            EXPECT_FALSE(recu.ok());
            EXPECT_EQ(arbre, g.arbre);
            EXPECT_EQ(cles, g.cles.at(moi));
            EXPECT_EQ(ctx, ctx_avant);
        }
    }
    // The committer does not receive its own path.
    ArbreRatchet arbre = g.arbre;
    ClesPrivees cles = g.cles.at(0);
    GroupContext ctx = g.contexte;
    EXPECT_FALSE(treekem::appliquer_chemin(arbre, 0, cree.chemin, cles, ctx, {}).ok());
}

TEST(TreeKem, ClesPrivees) {
    GroupeArbre g;
    for (const char* nom : {"a", "b", "c", "d"}) g.ajouter(nom);
    g.commettre(0);
    ClesPrivees cles = g.cles.at(1);
    ASSERT_NE(cles.cle(1), nullptr);
    ASSERT_NE(cles.cle(3), nullptr);

    auto relu = ClesPrivees::decoder(cles.encoder());
    ASSERT_TRUE(relu.ok());
    EXPECT_EQ(*relu, cles);
    treekem::ClesPriveesFil double_cle{1, {{2, Secret(Octets(32, 1))}, {2, Secret(Octets(32, 2))}}};
    EXPECT_FALSE(ClesPrivees::decoder(codec::encoder(double_cle)).ok());

    // Leaf 3 removed: the root and node 5 are blanked, leaf 1 keeps its own and node 1's key.
    g.retirer(3);
    cles.elaguer(g.arbre);
    EXPECT_NE(cles.cle(2), nullptr);
    EXPECT_NE(cles.cle(1), nullptr);
    EXPECT_EQ(cles.cle(3), nullptr);
    // A key that no longer matches the tree is dropped too.
    cles.poser(1, primitives::generer_dh().privee);
    cles.elaguer(g.arbre);
    EXPECT_EQ(cles.cle(1), nullptr);
}

}  // namespace
}  // namespace quorlin::mls
