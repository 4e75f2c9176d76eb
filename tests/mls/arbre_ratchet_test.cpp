/*
 * Checks the ratchet tree by itself: its array form, adding and removing members, resolutions and
 * filtered paths, kept hashes, and the validity check. Except for the shape cases, which build
 * node arrays by hand, the tests drive a GroupeArbre, which changes the tree and the members' keys
 * together, and each step starts from the tree the previous one left. The refusal cases alter a
 * copy of a valid group and compare the whole error text. Two numberings meet here: leaf i sits at
 * node 2i and parents take the odd nodes, so leaf 2 is node 4.
 */
#include "mls/arbre_ratchet.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "groupe_arbre.hpp"

namespace quorlin::mls {
namespace {

using namespace structures;
using arbre_ratchet::ArbreRatchet;
using arbre_ratchet::Etape;
using essais::GroupeArbre;

Node noeud_feuille(const std::string& nom) {
    return Node::de<NodeType::leaf>(essais::membre_arbre(nom).feuille);
}
// The empty parent hash is enough for these cases: reading the shape does not check parent hashes.
Node noeud_parent() {
    return Node::de<NodeType::parent>(ParentNode{primitives::generer_dh().publique, {}, {}});
}

// Leaves belong at even positions, parents at odd ones, and the last node must not be blank. The
// reader then pads with blanks to a full width of 2n-1, n being a power of two: five nodes become
// seven, hence four leaves, and so do four nodes ending in a parent.
TEST(ArbreRatchet, FormeFil) {
    struct Cas {
        const char* nom;
        RatchetTree fil;
        std::uint32_t feuilles;  // 0: refused
    };
    const std::optional<Node> vide;
    const Cas cas[] = {
        {"vide", {}, 0},
        {"une feuille", {noeud_feuille("a")}, 1},
        {"nœud vide à la fin", {noeud_feuille("a"), vide}, 0},
        {"deux feuilles", {noeud_feuille("a"), vide, noeud_feuille("b")}, 2},
        {"trois feuilles complétées à quatre",
         {noeud_feuille("a"), vide, noeud_feuille("b"), vide, noeud_feuille("c")},
         4},
        {"parent en dernier", {noeud_feuille("a"), vide, noeud_feuille("b"), noeud_parent()}, 4},
        {"parent à la place d'une feuille", {noeud_parent()}, 0},
        {"feuille à la place d'un parent",
         {noeud_feuille("a"), noeud_feuille("b"), noeud_feuille("c")},
         0},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        auto arbre = ArbreRatchet::depuis_fil(c.fil);
        ASSERT_EQ(arbre.ok(), c.feuilles != 0);
        if (!arbre) continue;
        EXPECT_EQ(arbre->feuilles(), c.feuilles);
        EXPECT_EQ(arbre->largeur(), 2 * c.feuilles - 1);
        // The wire form comes back as it was received, and decodes to the same tree.
        EXPECT_EQ(arbre->vers_fil(), c.fil);
        EXPECT_EQ(ArbreRatchet::decoder(arbre->encoder()).valeur(), *arbre);
    }
}

TEST(ArbreRatchet, AjoutRetraitTroncature) {
    GroupeArbre g;
    for (const char* nom : {"a", "b", "c"}) g.ajouter(nom);
    EXPECT_EQ(g.arbre.feuilles(), 4u);
    // Leaf 0's path runs through nodes 1 and 3, which receive keys; node 5, above leaves 2 and 3,
    // stays blank.
    g.commettre(0);
    ASSERT_NE(g.arbre.parent(3), nullptr);
    ASSERT_EQ(g.arbre.parent(5), nullptr);  // not on leaf 0's path

    // The new member takes the free leaf; the only non-blank parent above it records it.
    EXPECT_EQ(g.ajouter("d"), 3u);
    // The list holds leaf numbers: member d appears as 3 although it sits at node 6.
    EXPECT_EQ(g.arbre.parent(3)->unmerged_leaves, std::vector<std::uint32_t>{3});
    EXPECT_TRUE(g.arbre.parent(1)->unmerged_leaves.empty());

    // A full tree doubles.
    EXPECT_EQ(g.ajouter("e"), 4u);
    // The width goes from 7 to 15. The old root stays at node 3 as a left child, and the new root,
    // node 7, starts blank.
    EXPECT_EQ(g.arbre.feuilles(), 8u);
    EXPECT_EQ(g.arbre.parent(7), nullptr);

    // Removing blanks the path; the leftmost free leaf is taken first.
    g.retirer(1);
    EXPECT_EQ(g.arbre.feuille(1), nullptr);
    EXPECT_EQ(g.arbre.parent(1), nullptr);
    EXPECT_EQ(g.arbre.parent(3), nullptr);
    EXPECT_EQ(g.arbre.feuilles(), 8u);
    EXPECT_EQ(g.ajouter("f"), 1u);

    // The tree shrinks once its right half holds no member, and only then.
    g.retirer(4);
    EXPECT_EQ(g.arbre.feuilles(), 4u);
    g.retirer(2);
    // Leaf 3 still occupies the right half, so the hole at leaf 2 does not shrink the tree.
    EXPECT_EQ(g.arbre.feuilles(), 4u);
    g.retirer(3);
    EXPECT_EQ(g.arbre.feuilles(), 2u);
    g.retirer(1);
    EXPECT_EQ(g.arbre.feuilles(), 1u);
    EXPECT_EQ(g.arbre.membres(), std::vector<std::uint32_t>{0});
}

TEST(ArbreRatchet, ResolutionEtCheminFiltre) {
    GroupeArbre g;
    for (const char* nom : {"a", "b", "c", "d"}) g.ajouter(nom);
    g.retirer(2);
    // Leaf 3's sibling is blank: its parent is left out of its path.
    EXPECT_EQ(g.arbre.chemin_filtre(3), (std::vector<Etape>{{3, 1}}));
    // A step pairs a path node with its child on the other side, whose resolution receives the
    // path secret. Node 5 is blank but resolves to node 6, so the step {3, 5} stays. From leaf 3,
    // node 5's other child is the empty node 4, which resolves to nothing.
    EXPECT_EQ(g.arbre.chemin_filtre(0), (std::vector<Etape>{{1, 2}, {3, 5}}));
    g.commettre(0);

    // x takes the hole at leaf 2, node 4. Node 3 has a key since the commit and so lists 2 as
    // unmerged; node 5 is still blank.
    std::uint32_t x = g.ajouter("x");
    ASSERT_EQ(x, 2u);
    using V = std::vector<std::uint32_t>;
    const std::uint32_t exclues[] = {2};
    EXPECT_EQ(g.arbre.resolution(3), (V{3, 4}));  // the root, and the member added since
    EXPECT_EQ(g.arbre.resolution(3, exclues), V{3});
    EXPECT_EQ(g.arbre.resolution(5), (V{4, 6}));  // a blank node: its children's
    EXPECT_EQ(g.arbre.resolution(5, exclues), V{6});
    EXPECT_EQ(g.arbre.resolution(4, exclues), V{});
    EXPECT_EQ(g.arbre.resolution(9), V{});  // beyond the tree
}

// The hashes a tree keeps from one change to the next are those of a tree read anew, whatever
// the change (the tree doubling, a path, a removal that truncates it); read back from their
// stored form, they are the same.
TEST(ArbreRatchet, HachagesGardesCommeCalculesANeuf) {
    GroupeArbre g;
    const auto verifier = [&](const char* etape) {
        SCOPED_TRACE(etape);
        const auto neuf = ArbreRatchet::decoder(g.arbre.encoder()).valeur();
        EXPECT_EQ(g.arbre.hachages(), neuf.hachages());
        // Decoded a second time so that this copy takes up the saved hashes before computing any
        // of its own.
        auto relu = ArbreRatchet::decoder(g.arbre.encoder()).valeur();
        ASSERT_TRUE(relu.reprendre_hachages(g.arbre.sauver_hachages()));
        EXPECT_EQ(relu.hachage(), neuf.hachage());
    };
    for (const char* nom : {"a", "b", "c", "d", "e"}) {
        g.ajouter(nom);
        verifier(nom);
    }
    g.commettre(0);
    verifier("chemin");
    g.arbre.remplacer(2, essais::membre_arbre("c2").feuille);
    verifier("mise à jour");
    // Leaf 4 was alone in the right half, so the tree also drops from eight leaves to four and the
    // kept hashes must follow.
    g.retirer(4);
    verifier("retrait et troncature");
}

TEST(ArbreRatchet, HachagesSuiventLeContenu) {
    GroupeArbre g;
    for (const char* nom : {"a", "b", "c"}) g.ajouter(nom);
    auto h = g.arbre.hachages();
    EXPECT_EQ(h[3], g.arbre.hachage());
    // A change in one leaf changes the hashes above it and nothing else.
    g.arbre.remplacer(2, essais::membre_arbre("c2").feuille);
    auto h2 = g.arbre.hachages();
    for (std::uint32_t x = 0; x < h.size(); ++x) {
        SCOPED_TRACE(x);
        // Leaf 2 is node 4, with nodes 5 and 3 above it. The test works both ways: those three
        // must differ, and nodes 0, 1, 2 and 6 must not.
        EXPECT_EQ(h[x] != h2[x], x == 4 || x == 5 || x == 3);
    }
}

// A corruption of a valid tree and what the check says of it.
struct Alteration {
    const char* nom;
    std::function<void(GroupeArbre&)> alterer;
    std::string erreur;
};

// The base is checked first, since a group already broken would make any alteration look detected.
// Each case then works on its own copy, so that alterations do not add up.
void verifier_alterations(GroupeArbre base, const std::vector<Alteration>& alterations) {
    ASSERT_TRUE(base.arbre.verifier(base.contexte).ok());
    for (const auto& a : alterations) {
        SCOPED_TRACE(a.nom);
        GroupeArbre g = base;
        a.alterer(g);
        auto r = g.arbre.verifier(g.contexte);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.erreur(), a.erreur);
    }
}

// Re-signs leaf i after `changer`, as its owner would.
void changer_feuille(GroupeArbre& g, std::uint32_t i,
                     const std::function<void(LeafNode&)>& changer) {
    // Signing uses the private key in g.membres, so a caller that changes signature_key must first
    // put the matching pair there. The new signature leaves the altered field as the only fault.
    LeafNode f = *g.arbre.feuille(i);
    changer(f);
    ASSERT_TRUE(
        arbre_ratchet::signer_feuille(f, g.membres.at(i).signature.privee, g.contexte.group_id, i)
            .ok());
    g.arbre.poser_feuille(i, f);
}

// Nobody has committed, so these leaves still come from key packages. They were signed with an
// empty group id and index 0, yet verify at leaves 0 to 2: MLS signs those two values only into
// update and commit leaves.
TEST(ArbreRatchet, VerifierLesFeuilles) {
    GroupeArbre g;
    for (const char* nom : {"a", "b", "c"}) g.ajouter(nom);
    verifier_alterations(g,
                         {
                             {"signature abîmée",
                              [](GroupeArbre& g) {
                                  LeafNode f = *g.arbre.feuille(1);
                                  f.signature[0] ^= 1;
                                  g.arbre.poser_feuille(1, f);
                              },
                              "signature de feuille invalide"},
                             {"clé de chiffrement reprise",
                              [](GroupeArbre& g) {
                                  changer_feuille(g, 2, [&](LeafNode& f) {
                                      f.encryption_key = g.arbre.feuille(0)->encryption_key;
                                  });
                              },
                              "clé de chiffrement présente deux fois dans l'arbre"},
                             {"clé de chiffrement tronquée",
                [](GroupeArbre& g) {
                    changer_feuille(g, 2, [](LeafNode& f) { f.encryption_key.pop_back(); });
                },
                "clé de chiffrement d'une longueur invalide"},
               {"clé de signature reprise",
                              [](GroupeArbre& g) {
                                  // Member 2 takes member 0's whole pair, so that the leaf
                                  // verifies under the reused key and the duplicate is what
                                  // remains to refuse.
                                  g.membres.at(2).signature = g.membres.at(0).signature;
                                  changer_feuille(g, 2, [&](LeafNode& f) {
                                      f.signature_key = g.arbre.feuille(0)->signature_key;
                                  });
                              },
                              "clé de signature présente deux fois dans l'arbre"},
                             // Types of the protocol's first version (application_id...)
                             // need not be listed; others must.
                             {"extension hors des capacités",
                              [](GroupeArbre& g) {
                                  changer_feuille(g, 1, [](LeafNode& f) {
                                      f.extensions.push_back({ExtensionType::application_id, {1}});
                                      f.extensions.push_back(
                                          {static_cast<ExtensionType>(0x0f0f), {1}});
                                  });
                              },
                              "feuille portant une extension que ses capacités omettent"},
                             {"credential illisible pour un membre",
                              [](GroupeArbre& g) {
                                  changer_feuille(g, 1, [](LeafNode& f) {
                                      f.capabilities.credentials = {CredentialType::x509};
                                  });
                              },
                              "type de credential non pris en charge par un membre"},
                         });
}

TEST(ArbreRatchet, VerifierLesParents) {
    GroupeArbre g;
    for (const char* nom : {"a", "b", "c", "d", "e"}) g.ajouter(nom);
    g.commettre(0);
    // Leaf 0 filled nodes 1, 3 and 7; leaf 3 now fills 5 and rewrites 3 and 7. The current chain
    // of parent hashes runs from leaf 3 through 5 and 3 to 7, while node 1 keeps its hash from the
    // first commit.
    g.commettre(3);
    ASSERT_EQ(g.ajouter("f"), 5u);
    ASSERT_EQ(g.arbre.parent(7)->unmerged_leaves, std::vector<std::uint32_t>{5});
    ASSERT_TRUE(g.arbre.verifier_parent_hashes().ok());
    // The group and leaf index are signed in a committed leaf: another group's tree is refused.
    structures::GroupContext autre = g.contexte;
    autre.group_id = Octets{'a', 'u', 't', 'r', 'e'};
    EXPECT_FALSE(g.arbre.verifier(autre).ok());

    // Both arguments are captured by value because the returned function runs later, inside
    // verifier_alterations.
    auto changer_parent = [](std::uint32_t x, std::function<void(ParentNode&)> changer) {
        return [x, changer](GroupeArbre& g) {
            ParentNode p = *g.arbre.parent(x);
            changer(p);
            g.arbre.poser_parent(x, p);
        };
    };
    // Members hold leaves 0 to 5 of eight. In the root's list, 7 names an empty leaf, 9 lies
    // beyond the tree, 5 is already there, and 1 sits under nodes 1 and 3, which have keys and do
    // not list it.
    verifier_alterations(
        g, {
               {"hachage parent changé",
                changer_parent(7, [](ParentNode& p) { p.parent_hash.push_back(0); }),
                "hachage parent invalide"},
               {"clé d'un parent changée",
                changer_parent(7, [](ParentNode& p) { p.encryption_key[0] ^= 1; }),
                "hachage parent invalide"},
               {"feuille non fusionnée vide",
                changer_parent(7, [](ParentNode& p) { p.unmerged_leaves.push_back(7); }),
                "feuille non fusionnée invalide"},
               {"feuille non fusionnée que son parent ne liste pas",
                changer_parent(7, [](ParentNode& p) { p.unmerged_leaves.push_back(1); }),
                "feuille non fusionnée invalide"},
               {"feuille non fusionnée hors de l'arbre",
                changer_parent(7, [](ParentNode& p) { p.unmerged_leaves.push_back(9); }),
                "feuille non fusionnée invalide"},
               {"feuille non fusionnée en double",
                changer_parent(7, [](ParentNode& p) { p.unmerged_leaves.push_back(5); }),
                "feuille non fusionnée invalide"},
               {"parent vidé sous un autre",
                [](GroupeArbre& g) {
                    RatchetTree fil = g.arbre.vers_fil();
                    // Node 5 held the hash linking leaf 3's path to node 3. Once it is blank,
                    // nothing below node 3 matches it, node 1's hash being older.
                    fil[5].reset();
                    g.arbre = ArbreRatchet::depuis_fil(fil).valeur();
                },
                "hachage parent invalide"},
           });
}

}  // namespace
}  // namespace quorlin::mls
