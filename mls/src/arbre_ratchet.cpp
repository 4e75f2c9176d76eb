/*
 * Keeps a group's ratchet tree as an array of optional nodes, changes it as members come and go,
 * and checks trees and leaves. Once filled, the array has the width of a complete tree, and three
 * caches go with it: the encoded bytes, their digest and one hash per node. Whatever writes to a
 * node must also call modifie, and whatever resizes the array must reset the caches itself, or
 * later hashes describe an old tree. Node hashes are worked out on demand from the leaves up, and
 * the parent hash checks build on them.
 */
#include "mls/arbre_ratchet.hpp"

#include <algorithm>
#include <bit>
#include <set>
#include <stdexcept>
#include <utility>

#include "mls/arbre.hpp"
#include "mls/codec.hpp"
#include "mls/etiquettes.hpp"
#include "mls/primitives.hpp"

namespace quorlin::mls::arbre_ratchet {

namespace {

using namespace structures;

template <class T>
bool contient(std::span<const T> liste, const T& valeur) {
    return std::find(liste.begin(), liste.end(), valeur) != liste.end();
}
// A vector converts to a span here, which deduction of T in the template above would refuse. The
// explicit argument in the body picks the template; without it the call would come back to this
// overload for ever.
bool contient(std::span<const std::uint32_t> liste, std::uint32_t valeur) {
    return contient<std::uint32_t>(liste, valeur);
}

// The parent_hash a node carries: a parent node's, or a leaf's made by a commit; none otherwise.
const Octets* parent_hash_porte(const std::optional<Node>& noeud) {
    if (!noeud) return nullptr;
    if (const auto* p = noeud->si<NodeType::parent>()) return &p->parent_hash;
    if (const auto* f = noeud->si<NodeType::leaf>())
        return f->leaf_node_source.si<LeafNodeSource::commit>();
    return nullptr;
}

// The parent hash of a parent node, given its sibling's tree hash without its unmerged leaves.
Octets hacher_parent(const ParentNode& p, Octets hachage_frere) {
    return primitives::hacher(
        codec::encoder(ParentHashInput{p.encryption_key, p.parent_hash, std::move(hachage_frere)}));
}

// Borrows the leaf and group_id by pointer, so both must outlive the result. A key package's leaf
// is signed before its owner belongs to a group, so group and index are left out; for other leaves
// they tie the signature to one group and one place.
LeafNodeTBS tbs_de(const LeafNode& feuille, const Octets& group_id, std::uint32_t indice) {
    LeafNodeTBS tbs{&feuille, nullptr, std::nullopt};
    if (feuille.leaf_node_source.type() != LeafNodeSource::key_package) {
        tbs.group_id = &group_id;
        tbs.leaf_index = indice;
    }
    return tbs;
}

bool extension_par_defaut(ExtensionType t) {
    const auto n = static_cast<std::uint16_t>(t);
    return n >= 0x0001 && n <= 0x0005;
}
bool proposition_par_defaut(ProposalType t) {
    const auto n = static_cast<std::uint16_t>(t);
    return n >= 0x0001 && n <= 0x0007;
}
// Extension and proposal types of the protocol's first version are supported by every member
// and are not listed among capabilities.
bool prend_en_charge(const Capabilities& c, ExtensionType t) {
    return extension_par_defaut(t) || contient<ExtensionType>(c.extensions, t);
}
bool prend_en_charge(const Capabilities& c, ProposalType t) {
    return proposition_par_defaut(t) || contient<ProposalType>(c.proposals, t);
}

bool source_attendue(LeafNodeSource source, OrigineFeuille origine) {
    switch (origine) {
        case OrigineFeuille::key_package: return source == LeafNodeSource::key_package;
        case OrigineFeuille::mise_a_jour: return source == LeafNodeSource::update;
        case OrigineFeuille::chemin: return source == LeafNodeSource::commit;
        case OrigineFeuille::arbre_recu: return true;
    }
    return false;
}

}  // namespace

// A node at level k spans 2^k - 1 positions on either side of itself: 5 is at level 1 and covers 4
// to 6, 3 is at level 2 and covers 0 to 6. A node covers itself. The test adds instead of
// subtracting, since unsigned x - demi would wrap near 0.
bool couvre(std::uint32_t ancetre, std::uint32_t x) {
    std::uint32_t demi = (std::uint32_t{1} << arbre::niveau(ancetre)) - 1;
    return x + demi >= ancetre && x <= ancetre + demi;
}

ArbreRatchet::ArbreRatchet(LeafNode createur) {
    noeuds_.emplace_back(Node::de<NodeType::leaf>(std::move(createur)));
}

// Takes nodes as they travel, without trailing blanks, and gives back the full width. Only the
// shape is checked here; keys, hashes and signatures wait for verifier.
Resultat<ArbreRatchet> ArbreRatchet::depuis_fil(RatchetTree noeuds) {
    if (noeuds.empty()) return erreur("arbre vide");
    if (!noeuds.back()) return erreur("arbre terminé par un nœud vide");
    for (std::size_t x = 0; x < noeuds.size(); ++x) {
        if (!noeuds[x]) continue;
        NodeType attendu = x % 2 == 0 ? NodeType::leaf : NodeType::parent;
        if (noeuds[x]->type() != attendu) return erreur("nœud d'un genre contraire à sa place");
    }
    // The complete tree: blanks up to the next size of the form 2^(d+1) - 1.
    std::size_t feuilles = std::bit_ceil((noeuds.size() + 2) / 2);
    if (feuilles > FEUILLES_MAX) return erreur("arbre trop grand");
    noeuds.resize(2 * feuilles - 1);
    ArbreRatchet a;
    a.noeuds_ = std::move(noeuds);
    return a;
}

Resultat<ArbreRatchet> ArbreRatchet::decoder(Vue octets) {
    auto noeuds = codec::decoder<RatchetTree>(octets);
    if (!noeuds) return erreur(std::move(noeuds).erreur());
    return depuis_fil(std::move(noeuds).valeur());
}

RatchetTree ArbreRatchet::vers_fil() const {
    RatchetTree fil = noeuds_;
    while (!fil.empty() && !fil.back()) fil.pop_back();
    return fil;
}

// Writes the nodes straight from the array, without the copy vers_fil makes. The result is cached
// in fil_, so the reference lasts only until the next change to the tree.
const Octets& ArbreRatchet::encoder() const {
    if (!fil_) {
        std::size_t fin = noeuds_.size();
        while (fin > 0 && !noeuds_[fin - 1]) --fin;
        Octets sortie;
        codec::Ecrivain e(sortie);
        std::size_t debut = e.ouvrir_bloc();
        for (std::size_t x = 0; x < fin; ++x) codec::Codec<std::optional<Node>>::ecrire(e, noeuds_[x]);
        e.fermer_bloc(debut);
        fil_ = std::move(sortie);
    }
    return *fil_;
}

// This is the digest of the encoded tree, not the tree hash that hachage gives; the two are not
// interchangeable.
const Octets& ArbreRatchet::empreinte() const {
    if (!empreinte_) empreinte_ = primitives::hacher(encoder());
    return *empreinte_;
}

// Each node: 1 and its hash, or 0 when it is not known.
Octets ArbreRatchet::sauver_hachages() const {
    Octets sortie;
    sortie.reserve(hachages_.size() * (1 + primitives::NH));
    for (const auto& h : hachages_) {
        sortie.push_back(h ? 1 : 0);
        if (h) sortie.insert(sortie.end(), h->begin(), h->end());
    }
    return sortie;
}

Resultat<void> ArbreRatchet::reprendre_hachages(Vue octets) {
    // Read into a separate list, so that an error leaves the present hashes as they were. The
    // bytes must describe this very tree, since a hash taken over here is later returned without
    // being worked out again.
    std::vector<std::optional<Condensat>> lus;
    while (!octets.empty() && lus.size() < noeuds_.size()) {
        auto& h = lus.emplace_back();
        if (octets[0] == 1 && octets.size() > primitives::NH) {
            std::copy_n(octets.begin() + 1, primitives::NH, h.emplace().begin());
            octets = octets.subspan(1 + primitives::NH);
        } else if (octets[0] == 0) {
            octets = octets.subspan(1);
        } else {
            return erreur("hachages de l'arbre illisibles");
        }
    }
    if (!octets.empty()) return erreur("hachages de l'arbre illisibles");
    // A shorter list is accepted: the nodes it does not reach count as unknown and are hashed on
    // demand.
    lus.resize(noeuds_.size());
    hachages_ = std::move(lus);
    return {};
}

// A node's hash depends on its whole subtree, so a change at x spoils x and its ancestors and
// nothing else. In a tree of 4 leaves, modifie(4) forgets 4, 5 and 3 and keeps 0, 1, 2 and 6.
// After a resize, call it at the new size, since the path is worked out from feuilles().
void ArbreRatchet::modifie(std::uint32_t x) {
    fil_.reset();
    empreinte_.reset();
    hachages_.resize(noeuds_.size());
    if (x >= hachages_.size()) return;
    hachages_[x].reset();
    for (std::uint32_t p : arbre::chemin_direct(x, feuilles())) hachages_[p].reset();
}

const std::optional<Node>& ArbreRatchet::noeud(std::uint32_t x) const {
    static const std::optional<Node> VIDE;
    return x < noeuds_.size() ? noeuds_[x] : VIDE;
}

const LeafNode* ArbreRatchet::feuille(std::uint32_t indice) const {
    if (indice >= feuilles()) return nullptr;
    const auto& n = noeud(arbre::noeud_de_feuille(indice));
    return n ? n->si<NodeType::leaf>() : nullptr;
}

const ParentNode* ArbreRatchet::parent(std::uint32_t x) const {
    const auto& n = noeud(x);
    return n ? n->si<NodeType::parent>() : nullptr;
}

const Octets* ArbreRatchet::cle_chiffrement(std::uint32_t x) const {
    const auto& n = noeud(x);
    if (!n) return nullptr;
    if (const auto* p = n->si<NodeType::parent>()) return &p->encryption_key;
    return &n->si<NodeType::leaf>()->encryption_key;
}

std::vector<std::uint32_t> ArbreRatchet::membres() const {
    std::vector<std::uint32_t> liste;
    for (std::uint32_t i = 0; i < feuilles(); ++i)
        if (feuille(i) != nullptr) liste.push_back(i);
    return liste;
}

void ArbreRatchet::agrandir() {
    // The tree so far becomes the left half of the new one, its hashes unchanged; the right
    // half is blank, its hashes those of a blank subtree at the same place.
    const std::size_t avant = noeuds_.size();
    if (noeuds_.empty())
        noeuds_.resize(1);
    else
        noeuds_.resize(2 * noeuds_.size() + 1);
    fil_.reset();
    empreinte_.reset();
    hachages_.resize(noeuds_.size());
    // Going from 3 nodes to 7, position 3 is the new root and stays unknown, while 4, 5 and 6 get
    // their blank hashes. A first leaf's entry just stays unknown.
    if (avant != 0)
        for (std::uint32_t x = static_cast<std::uint32_t>(avant) + 1; x < noeuds_.size(); ++x)
            hachages_[x] = condensat_vide(x);
}

// Takes the leftmost blank leaf and doubles the tree only when there is none. Filled parents above
// are kept, not blanked; the new member does not know their secrets, so its index goes on their
// unmerged lists and resolution then names the leaf beside the parent.
std::uint32_t ArbreRatchet::ajouter(LeafNode nouvelle) {
    std::uint32_t indice = 0;
    while (indice < feuilles() && feuille(indice) != nullptr) ++indice;
    if (indice == feuilles()) agrandir();
    std::uint32_t x = arbre::noeud_de_feuille(indice);
    modifie(x);
    noeuds_[x] = Node::de<NodeType::leaf>(std::move(nouvelle));
    for (std::uint32_t p : arbre::chemin_direct(x, feuilles()))
        if (auto* parent = noeuds_[p] ? noeuds_[p]->si<NodeType::parent>() : nullptr)
            parent->unmerged_leaves.push_back(indice);
    return indice;
}

// Changes the leaf alone and leaves the parents above it filled; remplacer is the one that also
// blanks them.
void ArbreRatchet::poser_feuille(std::uint32_t indice, LeafNode nouvelle) {
    if (indice >= feuilles()) throw std::out_of_range("feuille hors de l'arbre");
    modifie(arbre::noeud_de_feuille(indice));
    noeuds_[arbre::noeud_de_feuille(indice)] = Node::de<NodeType::leaf>(std::move(nouvelle));
}

void ArbreRatchet::poser_parent(std::uint32_t x, ParentNode nouveau) {
    if (x >= noeuds_.size() || x % 2 == 0) throw std::out_of_range("nœud parent hors de l'arbre");
    modifie(x);
    noeuds_[x] = Node::de<NodeType::parent>(std::move(nouveau));
}

// Blanks each ancestor up to the root but not the leaf, so that keys known to the leaf's former
// holder are no longer used. With 4 leaves, index 2 blanks 5 and 3.
void ArbreRatchet::vider_chemin(std::uint32_t indice) {
    modifie(arbre::noeud_de_feuille(indice));
    for (std::uint32_t p : arbre::chemin_direct(arbre::noeud_de_feuille(indice), feuilles()))
        noeuds_[p].reset();
}

void ArbreRatchet::remplacer(std::uint32_t indice, LeafNode nouvelle) {
    poser_feuille(indice, std::move(nouvelle));
    vider_chemin(indice);
}

void ArbreRatchet::retirer(std::uint32_t indice) {
    if (indice >= feuilles()) throw std::out_of_range("feuille hors de l'arbre");
    modifie(arbre::noeud_de_feuille(indice));
    noeuds_[arbre::noeud_de_feuille(indice)].reset();
    vider_chemin(indice);
    tronquer();
}

// Halves the tree as long as its right half holds no leaf, but never below one leaf. With 8 leaves
// and members at 0 and 1 only, it goes to 4, then 2, and stops there since leaf 1 is in the right
// half.
void ArbreRatchet::tronquer() {
    while (feuilles() > 1) {
        std::uint32_t moitie = feuilles() / 2;
        for (std::uint32_t i = moitie; i < feuilles(); ++i)
            if (feuille(i) != nullptr) return;
        // What stays is the left half, its hashes unchanged.
        noeuds_.resize(2 * moitie - 1);
        if (hachages_.size() > noeuds_.size()) hachages_.resize(noeuds_.size());
        fil_.reset();
        empreinte_.reset();
    }
}

// Lists nodes whose keys together reach the members under x, apart from the leaves in exclues
// (leaf indices, not node positions). A filled parent stands for its subtree except for its
// unmerged leaves: parent 3 with leaf 1 unmerged gives 3, then 2. A blank parent is replaced by
// its children's lists, left first; a blank leaf gives nothing. The order must stay the same for
// all members, as encrypted path secrets follow it.
std::vector<std::uint32_t> ArbreRatchet::resolution(std::uint32_t x,
                                                    std::span<const std::uint32_t> exclues) const {
    std::vector<std::uint32_t> res;
    if (x >= noeuds_.size()) return res;
    const auto& n = noeuds_[x];
    if (x % 2 == 0) {
        if (n && !contient(exclues, x / 2)) res.push_back(x);
        return res;
    }
    if (n) {
        res.push_back(x);
        for (std::uint32_t l : n->si<NodeType::parent>()->unmerged_leaves)
            if (!contient(exclues, l)) res.push_back(arbre::noeud_de_feuille(l));
        return res;
    }
    res = resolution(*arbre::gauche(x), exclues);
    auto droite = resolution(*arbre::droite(x), exclues);
    res.insert(res.end(), droite.begin(), droite.end());
    return res;
}

// Pairs each ancestor of the leaf with its child on the other side, and leaves out those whose
// other side holds nobody: a new secret there would have no one to be sent to. With 4 leaves,
// members 0 and 1 only and node 5 blank, leaf 0 gets just the step {1, 2}.
std::vector<Etape> ArbreRatchet::chemin_filtre(std::uint32_t indice) const {
    std::vector<Etape> chemin;
    std::uint32_t x = arbre::noeud_de_feuille(indice);
    for (std::uint32_t p : arbre::chemin_direct(x, feuilles())) {
        std::uint32_t g = *arbre::gauche(p);
        std::uint32_t c = couvre(g, x) ? *arbre::droite(p) : g;
        if (!resolution(c).empty()) chemin.push_back({p, c});
    }
    return chemin;
}

// Gives the hash x would have without the leaves in exclues: they count as blank and vanish from
// the unmerged lists. The result is not cached, since hachages_ holds hashes of the tree as it is.
// Only subtrees that contain an excluded leaf are worked out again.
Octets ArbreRatchet::hachage_sans(std::uint32_t x, std::span<const std::uint32_t> exclues) const {
    // A subtree that holds none of the leaves left out has its hash as it is.
    if (std::none_of(exclues.begin(), exclues.end(),
                     [&](std::uint32_t l) { return couvre(x, arbre::noeud_de_feuille(l)); }))
        return hachage_noeud(x);
    const auto& n = noeud(x);
    // At a leaf, getting past the test above means that it is itself excluded, so it is hashed as
    // blank whatever it holds.
    if (x % 2 == 0)
        return primitives::hacher(codec::encoder(
            TreeHashInput::de<NodeType::leaf>(LeafNodeHashInput{x / 2, std::nullopt})));
    ParentNodeHashInput entree;
    if (n) {
        entree.parent_node = *n->si<NodeType::parent>();
        std::erase_if(entree.parent_node->unmerged_leaves,
                      [&](std::uint32_t l) { return contient(exclues, l); });
    }
    entree.left_hash = hachage_sans(*arbre::gauche(x), exclues);
    entree.right_hash = hachage_sans(*arbre::droite(x), exclues);
    return primitives::hacher(
        codec::encoder(TreeHashInput::de<NodeType::parent>(std::move(entree))));
}

// The tree hash of a blank subtree depends on its place alone: each place's is worked out once
// per thread and kept (a few kilobytes for the trees groups have), so that a tree that doubles
// hashes only the path of its new member.
const ArbreRatchet::Condensat& ArbreRatchet::condensat_vide(std::uint32_t x) {
    thread_local std::vector<std::optional<Condensat>> connus;
    if (connus.size() <= x) connus.resize(x + 1);
    if (connus[x]) return *connus[x];
    Octets h;
    if (x % 2 == 0) {
        h = primitives::hacher(
            codec::encoder(TreeHashInput::de<NodeType::leaf>(LeafNodeHashInput{x / 2, std::nullopt})));
    } else {
        ParentNodeHashInput entree;
        // Copied, not referred to: the right child's index is greater than x, so that call may
        // enlarge connus and move its entries. On a fresh list, x = 1 makes room for 2 entries and
        // its right child, 2, asks for a third.
        const Condensat gauche = condensat_vide(*arbre::gauche(x));
        const Condensat droite = condensat_vide(*arbre::droite(x));
        entree.left_hash.assign(gauche.begin(), gauche.end());
        entree.right_hash.assign(droite.begin(), droite.end());
        h = primitives::hacher(
            codec::encoder(TreeHashInput::de<NodeType::parent>(std::move(entree))));
    }
    if (connus.size() <= x) connus.resize(x + 1);
    Condensat& place = connus[x].emplace();
    std::copy(h.begin(), h.end(), place.begin());
    return place;
}

// Returns the cached hash or works it out with those of the subtree below, each kept until modifie
// forgets it. It is const yet fills hachages_, so threads that share a tree need a lock even to
// read hashes. A position past the end throws, through at.
const ArbreRatchet::Condensat& ArbreRatchet::condensat(std::uint32_t x) const {
    if (hachages_.size() != noeuds_.size()) hachages_.resize(noeuds_.size());
    if (hachages_.at(x)) return *hachages_[x];
    const auto& n = noeud(x);
    Octets h;
    if (x % 2 == 0) {
        LeafNodeHashInput entree{x / 2, std::nullopt};
        if (n) entree.leaf_node = *n->si<NodeType::leaf>();
        h = primitives::hacher(codec::encoder(TreeHashInput::de<NodeType::leaf>(std::move(entree))));
    } else {
        ParentNodeHashInput entree;
        if (n) entree.parent_node = *n->si<NodeType::parent>();
        // References do here, unlike in condensat_vide: hachages_ got its full size before the
        // recursion, which then fills entries without moving them.
        const Condensat& gauche = condensat(*arbre::gauche(x));
        entree.left_hash.assign(gauche.begin(), gauche.end());
        const Condensat& droite = condensat(*arbre::droite(x));
        entree.right_hash.assign(droite.begin(), droite.end());
        h = primitives::hacher(
            codec::encoder(TreeHashInput::de<NodeType::parent>(std::move(entree))));
    }
    Condensat& place = hachages_[x].emplace();
    std::copy(h.begin(), h.end(), place.begin());
    return place;
}

Octets ArbreRatchet::hachage_noeud(std::uint32_t x) const {
    const Condensat& h = condensat(x);
    return Octets(h.begin(), h.end());
}

std::vector<Octets> ArbreRatchet::hachages() const {
    std::vector<Octets> h;
    h.reserve(noeuds_.size());
    for (std::uint32_t x = 0; x < noeuds_.size(); ++x) h.push_back(hachage_noeud(x));
    return h;
}

Octets ArbreRatchet::hachage() const {
    if (noeuds_.empty()) return {};
    return hachage_noeud(arbre::racine(feuilles()));
}

// Here copath is the child of p on the side the committer is not on. The unmerged leaves of p are
// left out of that child's hash, so members added since do not change the value.
Octets ArbreRatchet::parent_hash(std::uint32_t p, std::uint32_t copath) const {
    const ParentNode* noeud_p = parent(p);
    if (noeud_p == nullptr) throw std::logic_error("hachage parent d'un nœud vide");
    return hacher_parent(*noeud_p, hachage_sans(copath, noeud_p->unmerged_leaves));
}

Resultat<void> ArbreRatchet::verifier_parent_hashes() const {
    // Each subtree's hash is computed once and kept; only a parent with unmerged leaves needs
    // its sibling's hash anew, without them.
    for (std::uint32_t x = 1; x < noeuds_.size(); x += 2) {
        const ParentNode* p = parent(x);
        if (p == nullptr) continue;
        // Either child may be on the committer's side, so both are tried and one match is enough.
        // If leaf 0 made the commit, the hash of node 3 is carried under child 1 and uses the tree
        // hash of child 5.
        std::uint32_t enfants[2] = {*arbre::gauche(x), *arbre::droite(x)};
        bool valide = false;
        for (int i = 0; i < 2 && !valide; ++i) {
            // The node below that this one's parent hash was given to: alone in the child's
            // resolution once the leaves added since are left out.
            auto res = resolution(enfants[i], p->unmerged_leaves);
            if (res.size() != 1) continue;
            const Octets* porte = parent_hash_porte(noeud(res[0]));
            if (porte == nullptr) continue;
            std::uint32_t frere = enfants[1 - i];
            Octets hachage_frere = hachage_sans(frere, p->unmerged_leaves);
            valide = *porte == hacher_parent(*p, std::move(hachage_frere));
        }
        if (!valide) return erreur("hachage parent invalide");
    }
    return {};
}

// Checks what needs no group context. Encryption keys must be unique across leaves and parents
// together, signature keys across the leaves. The views collected point into noeuds_, which must
// not change meanwhile.
Resultat<void> ArbreRatchet::verifier_coherence() const {
    if (noeuds_.empty()) return erreur("arbre vide");
    if (auto r = verifier_parent_hashes(); !r) return r;

    // Keys are compared in place, sorted, rather than copied into sets.
    std::vector<Vue> cles_chiffrement;
    std::vector<Vue> cles_signature;
    const auto deux_fois = [](std::vector<Vue>& cles) {
        const auto avant = [](Vue a, Vue b) { return std::ranges::lexicographical_compare(a, b); };
        std::ranges::sort(cles, avant);
        return std::ranges::adjacent_find(cles, [](Vue a, Vue b) {
                   return std::ranges::equal(a, b);
               }) != cles.end();
    };
    for (std::uint32_t x = 0; x < noeuds_.size(); ++x) {
        const Octets* cle = cle_chiffrement(x);
        if (cle != nullptr && cle->size() != primitives::TAILLE_CLE_DH)
            return erreur("clé de chiffrement d'une longueur invalide");
        if (cle != nullptr) cles_chiffrement.push_back(*cle);
        if (x % 2 == 0) {
            if (const LeafNode* f = feuille(x / 2)) cles_signature.push_back(f->signature_key);
            continue;
        }
        const ParentNode* p = parent(x);
        if (p == nullptr) continue;
        std::set<std::uint32_t> vues;
        for (std::uint32_t l : p->unmerged_leaves) {
            std::uint32_t nl = arbre::noeud_de_feuille(l);
            // An unmerged entry must name a leaf of the tree that is filled, lies under x and has
            // not been listed already.
            if (l >= feuilles() || feuille(l) == nullptr || !couvre(x, nl) ||
                !vues.insert(l).second)
                return erreur("feuille non fusionnée invalide");
            // Every non-blank parent between the leaf and this node was there when it was added.
            for (std::uint32_t q : arbre::chemin_direct(nl, feuilles())) {
                if (q == x) break;
                const ParentNode* pq = parent(q);
                if (pq != nullptr && !contient(pq->unmerged_leaves, l))
                    return erreur("feuille non fusionnée invalide");
            }
        }
    }
    if (deux_fois(cles_chiffrement))
        return erreur("clé de chiffrement présente deux fois dans l'arbre");
    if (deux_fois(cles_signature)) return erreur("clé de signature présente deux fois dans l'arbre");
    return {};
}

// Coherence comes first, since valider_feuille leaves the encryption keys of a received tree to
// it. No time is passed, so key package lifetimes are not judged here: a member may stay long
// after its own has run out.
Resultat<void> ArbreRatchet::verifier(const GroupContext& contexte) const {
    if (auto r = verifier_coherence(); !r) return r;
    for (std::uint32_t i : membres())
        if (auto r = valider_feuille(*feuille(i), OrigineFeuille::arbre_recu,
                                     {.contexte = &contexte, .arbre = this, .indice = i, .maintenant = {}});
            !r)
            return r;
    return {};
}

// The signature covers the leaf as it stands, so its other fields must be set first. On failure
// the old signature stays. The group id is copied because the signed structure points to Octets,
// not to a view.
Resultat<void> signer_feuille(LeafNode& feuille, Vue graine_signature, Vue group_id,
                              std::uint32_t indice) {
    Octets groupe(group_id.begin(), group_id.end());
    auto tbs = tbs_de(feuille, groupe, indice);
    auto signature = etiquettes::signer(graine_signature, "LeafNodeTBS", codec::encoder(tbs));
    if (!signature) return erreur(std::move(signature).erreur());
    feuille.signature = std::move(signature).valeur();
    return {};
}

Resultat<void> verifier_signature_feuille(const LeafNode& feuille, Vue group_id,
                                          std::uint32_t indice) {
    Octets groupe(group_id.begin(), group_id.end());
    auto tbs = tbs_de(feuille, groupe, indice);
    if (!etiquettes::verifier(feuille.signature_key, "LeafNodeTBS", codec::encoder(tbs),
                              feuille.signature))
        return erreur("signature de feuille invalide");
    return {};
}

Resultat<void> verifier_capacites_groupe(const Capabilities& capacites,
                                         std::span<const Extension> extensions) {
    std::set<ExtensionType> vues;
    for (const Extension& e : extensions) {
        if (!vues.insert(e.extension_type).second)
            return erreur("extension du groupe présente deux fois");
        if (!prend_en_charge(capacites, e.extension_type))
            return erreur("extension du groupe qu'un membre ne prend pas en charge");
        if (e.extension_type != ExtensionType::required_capabilities) continue;
        auto exigees = codec::decoder<RequiredCapabilities>(e.extension_data);
        if (!exigees) return erreur("capacités exigées illisibles : " + exigees.erreur());
        for (ExtensionType t : exigees->extension_types)
            if (!prend_en_charge(capacites, t))
                return erreur("capacité exigée par le groupe qu'un membre ne prend pas en charge");
        for (ProposalType t : exigees->proposal_types)
            if (!prend_en_charge(capacites, t))
                return erreur("capacité exigée par le groupe qu'un membre ne prend pas en charge");
        // Credential types have no built-in set, so each must be listed, unlike those of the two
        // loops above.
        for (CredentialType t : exigees->credential_types)
            if (!contient<CredentialType>(capacites.credentials, t))
                return erreur("capacité exigée par le groupe qu'un membre ne prend pas en charge");
    }
    return {};
}

// Checks go from the leaf alone to its surroundings, and what cadre lacks limits them: without
// contexte the group's extensions are skipped, without maintenant the lifetime, without arbre the
// comparison with members and their keys. cadre.indice is the place the leaf takes or already has,
// and does not count for a key package.
Resultat<void> valider_feuille(const LeafNode& feuille, OrigineFeuille origine,
                               const CadreFeuille& cadre) {
    const LeafNodeSource source = feuille.leaf_node_source.type();
    if (!source_attendue(source, origine)) return erreur("feuille d'une autre source");
    // Such a leaf is signed over its group id, so it cannot be verified without one; asking is a
    // caller's mistake and throws.
    if (source != LeafNodeSource::key_package && cadre.contexte == nullptr)
        throw std::invalid_argument("feuille d'un groupe vérifiée hors de son groupe");
    if (feuille.encryption_key.size() != primitives::TAILLE_CLE_DH)
        return erreur("clé de chiffrement d'une longueur invalide");
    // Used only for a key package's leaf, whose signature ignores the group id.
    const Octets vide;
    if (auto r = verifier_signature_feuille(
            feuille, cadre.contexte != nullptr ? cadre.contexte->group_id : vide, cadre.indice);
        !r)
        return r;

    const Capabilities& c = feuille.capabilities;
    if (!contient<ProtocolVersion>(c.versions, ProtocolVersion::mls10))
        return erreur("feuille sans la version du groupe");
    if (!contient<CipherSuite>(c.cipher_suites,
                               CipherSuite::mls_128_dhkemx25519_aes128gcm_sha256_ed25519))
        return erreur("feuille sans la suite de chiffrement du groupe");
    if (!contient<CredentialType>(c.credentials, feuille.credential.type()))
        return erreur("feuille dont les capacités omettent son propre type d'identité");
    for (const Extension& e : feuille.extensions)
        if (!prend_en_charge(c, e.extension_type))
            return erreur("feuille portant une extension que ses capacités omettent");
    if (cadre.contexte != nullptr)
        if (auto r = verifier_capacites_groupe(c, cadre.contexte->extensions); !r) return r;
    // Both ends of the lifetime are included. A key package leaf in a received tree is exempt, as
    // it may have been in the group for long.
    if (const Lifetime* duree = feuille.leaf_node_source.si<LeafNodeSource::key_package>();
        duree != nullptr && origine == OrigineFeuille::key_package && cadre.maintenant &&
        (*cadre.maintenant < duree->not_before || *cadre.maintenant > duree->not_after))
        return erreur("feuille hors de sa durée de validité");

    if (cadre.arbre == nullptr) return {};
    const ArbreRatchet& arbre = *cadre.arbre;
    // An update, a path and a leaf of a received tree take the place of the leaf at `indice`;
    // a new member's leaf takes none.
    const bool remplace = origine != OrigineFeuille::key_package;
    for (std::uint32_t i : arbre.membres()) {
        // Compared with itself or its predecessor, a leaf would fail on its own signature key,
        // which an update may keep.
        if (remplace && i == cadre.indice) continue;
        const LeafNode& autre = *arbre.feuille(i);
        if (autre.signature_key == feuille.signature_key)
            return erreur("clé de signature présente deux fois dans l'arbre");
        // Every member can read every other member's credential.
        if (!contient<CredentialType>(autre.capabilities.credentials, feuille.credential.type()) ||
            !contient<CredentialType>(c.credentials, autre.credential.type()))
            return erreur("type de credential non pris en charge par un membre");
    }
    // A received tree's keys are checked all together; a new key must differ from every key of
    // the tree, the one it replaces included.
    if (origine != OrigineFeuille::arbre_recu)
        for (std::uint32_t x = 0; x < arbre.largeur(); ++x)
            if (const Octets* cle = arbre.cle_chiffrement(x);
                cle != nullptr && *cle == feuille.encryption_key)
                return erreur("clé de chiffrement présente deux fois dans l'arbre");
    return {};
}

}  // namespace quorlin::mls::arbre_ratchet
