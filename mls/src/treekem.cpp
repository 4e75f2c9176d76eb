/*
 * Creates, checks and applies the key path a commit puts into the ratchet tree. The sender derives
 * one key pair per step from a chain of path secrets and seals each step's secret to the nodes
 * beside the path; a receiver opens the secret of the lowest step above its leaf and derives
 * upward to the commit secret. Both sides must reach the same tree hash and resolution order,
 * since ciphertexts are bound to the first and matched by the second. Work is done on copies, so a
 * failure leaves the caller's state as it was.
 */
#include "mls/treekem.hpp"


#include "mls/arbre.hpp"
#include "mls/etiquettes.hpp"
#include "mls/hpke.hpp"
#include "mls/primitives.hpp"

namespace quorlin::mls::treekem {

namespace {

using namespace structures;
using arbre_ratchet::ArbreRatchet;
using arbre_ratchet::couvre;
using arbre_ratchet::Etape;

constexpr std::string_view ETIQUETTE_CHEMIN = "UpdatePathNode";

// Puts the new public keys of a path into the tree (the rest of the direct path blanked) with
// their parent hashes, from the root down; returns the parent hash the new leaf must carry.
Octets poser_cles_chemin(ArbreRatchet& arbre, std::uint32_t feuille,
                         const std::vector<Etape>& etapes, const std::vector<Octets>& publiques) {
    // Blanking comes first, so the nodes of the direct path that the filtered steps leave out stay
    // blank.
    arbre.vider_chemin(feuille);
    for (std::size_t i = 0; i < etapes.size(); ++i)
        arbre.poser_parent(etapes[i].noeud, ParentNode{publiques[i], {}, {}});
    Octets au_dessus;
    // Each node stores the hash of the step above it, so the walk must start at the top. With
    // steps A, B, root: the root stores an empty hash, B the hash of the root, A the hash of B,
    // and the leaf gets the hash of A. With no steps the result is empty.
    for (std::size_t i = etapes.size(); i-- > 0;) {
        ParentNode p{publiques[i], std::move(au_dessus), {}};
        arbre.poser_parent(etapes[i].noeud, std::move(p));
        au_dessus = arbre.parent_hash(etapes[i].noeud, etapes[i].copath);
    }
    return au_dessus;
}

// The lowest step of a path whose node is above `feuille`.
std::optional<std::size_t> etape_au_dessus(const std::vector<Etape>& etapes,
                                           std::uint32_t feuille) {
    // The steps run from the leaf towards the root, so the first match is the lowest.
    for (std::size_t i = 0; i < etapes.size(); ++i)
        if (couvre(etapes[i].noeud, arbre::noeud_de_feuille(feuille))) return i;
    return std::nullopt;
}

// Derives the keys of the path from step `depuis` up with `secret`, each checked against the
// public key given for it, into `cles`. Returns the secret after the root: the commit secret.
Resultat<Secret> deriver_chemin(const std::vector<Etape>& etapes, std::size_t depuis, Secret secret,
                                const std::vector<const Octets*>& publiques, ClesPrivees& cles) {
    // Starts at `depuis` because a secret leads up the path but not down: the steps below it
    // cannot be derived from it.
    for (std::size_t k = depuis; k < etapes.size(); ++k) {
        auto paire = paire_de_secret(secret);
        // A null entry stands for a node without a public key and is refused like a mismatch. Keys
        // stored before the failure stay in `cles`, so callers pass a copy they can throw away.
        if (publiques[k] == nullptr || !octets::egaux(paire.publique, *publiques[k]))
            return erreur("clé publique du chemin différente de celle dérivée du secret");
        cles.poser(etapes[k].noeud, std::move(paire.privee));
        secret = secret_suivant(secret);
    }
    return secret;
}

}  // namespace

ClesPrivees::ClesPrivees(std::uint32_t feuille, Secret cle_feuille) : feuille_(feuille) {
    cles_.emplace(arbre::noeud_de_feuille(feuille), std::move(cle_feuille));
}

// Null when no key is held for the node. The pointer leads into the map, so it must not be kept
// across a call that erases or replaces the entry.
const Secret* ClesPrivees::cle(std::uint32_t x) const {
    auto trouve = cles_.find(x);
    return trouve == cles_.end() ? nullptr : &trouve->second;
}

void ClesPrivees::poser(std::uint32_t x, Secret cle) {
    cles_.insert_or_assign(x, std::move(cle));
}

// Keeps a key when its node has a public key in `arbre`, lies above this member's leaf and still
// matches the private half. `avant` may be null; it serves to avoid recomputing public keys.
void ClesPrivees::elaguer(const ArbreRatchet& arbre, const ArbreRatchet* avant) {
    std::uint32_t moi = arbre::noeud_de_feuille(feuille_);
    std::erase_if(cles_, [&](const auto& entree) {
        const auto& [x, cle] = entree;
        const Octets* publique = arbre.cle_chiffrement(x);
        if (publique == nullptr || !couvre(x, moi)) return true;
        const Octets* ancienne = avant != nullptr ? avant->cle_chiffrement(x) : nullptr;
        // A node whose public key did not change since `avant` keeps its private key without a
        // check. This relies on the keys held having matched `avant` already.
        if (ancienne != nullptr && *ancienne == *publique) return false;
        auto attendue = primitives::publique_dh(cle);
        // A private key whose public half cannot be computed is dropped like one that does not
        // match.
        return !attendue || !octets::egaux(*attendue, *publique);
    });
}

Secret ClesPrivees::encoder() const {
    ClesPriveesFil fil{feuille_, {}};
    for (const auto& [x, cle] : cles_) fil.cles.push_back({x, cle});
    return codec::encoder_secret(fil);
}

Resultat<ClesPrivees> ClesPrivees::decoder(Vue octets) {
    auto fil = codec::decoder<ClesPriveesFil>(octets);
    if (!fil) return erreur(std::move(fil).erreur());
    ClesPrivees cles;
    cles.feuille_ = fil->feuille;
    // emplace does not overwrite, so a node listed twice is caught here instead of one of its keys
    // silently winning.
    for (auto& c : fil->cles)
        if (!cles.cles_.emplace(c.noeud, std::move(c.cle)).second)
            return erreur("clé privée d'un nœud présente deux fois");
    return cles;
}

// "node" here and "path" in secret_suivant split one path secret into two separate outputs: the
// key pair of this step and the secret of the next one.
primitives::Paire paire_de_secret(Vue path_secret) {
    return hpke::deriver_paire(etiquettes::deriver_secret(path_secret, "node"));
}

Secret secret_suivant(Vue path_secret) {
    return etiquettes::deriver_secret(path_secret, "path");
}

// The secrets are stored from the lowest step up, so the first node covering the leaf is the
// lowest one shared with that member. Null when no step covers it, as with an empty path.
const Secret* CheminCree::secret_pour(std::uint32_t indice) const {
    for (const auto& [x, secret] : secrets)
        if (couvre(x, arbre::noeud_de_feuille(indice))) return &secret;
    return nullptr;
}

// `contexte` must already hold the values the new epoch needs apart from the tree hash, the one
// field replaced here.
Resultat<CheminCree> creer_chemin(ArbreRatchet& arbre, std::uint32_t feuille,
                                  const LeafNode& modele, Vue graine_signature,
                                  GroupContext& contexte, std::span<const std::uint32_t> exclues) {
    if (arbre.feuille(feuille) == nullptr) return erreur("l'auteur du commit n'est pas membre");
    ArbreRatchet nouvel = arbre;
    auto etapes = nouvel.chemin_filtre(feuille);

    CheminCree cree;
    std::vector<Octets> publiques;
    Secret secret = primitives::secret_aleatoire(primitives::NH);
    for (const Etape& e : etapes) {
        auto paire = paire_de_secret(secret);
        publiques.push_back(paire.publique);
        cree.cles.poser(e.noeud, std::move(paire.privee));
        // The next secret is derived before the current one is moved into the list kept for
        // secret_pour.
        Secret suivant = secret_suivant(secret);
        cree.secrets.emplace_back(e.noeud, std::move(secret));
        secret = std::move(suivant);
    }
    // With no node above to share a secret through, the commit brings no new secret.
    cree.commit_secret = etapes.empty() ? Secret::zeros(primitives::NH) : std::move(secret);

    // The parent hash has to be known before the leaf is signed, because the leaf carries it under
    // its signature.
    Octets parent_hash = poser_cles_chemin(nouvel, feuille, etapes, publiques);
    // The leaf's key pair is drawn independently of the path secrets, so members who learn a path
    // secret cannot derive it.
    auto paire_feuille = primitives::generer_dh();
    LeafNode nouvelle = modele;
    nouvelle.encryption_key = paire_feuille.publique;
    nouvelle.leaf_node_source = SourceFeuille::de<LeafNodeSource::commit>(std::move(parent_hash));
    if (auto r =
            arbre_ratchet::signer_feuille(nouvelle, graine_signature, contexte.group_id, feuille);
        !r)
        return erreur(std::move(r).erreur());
    nouvel.poser_feuille(feuille, nouvelle);
    cree.cles.poser(arbre::noeud_de_feuille(feuille), std::move(paire_feuille.privee));
    cree.cles.placer(feuille);

    // The tree hash is taken once the path and the leaf are both in place. Receivers compute the
    // same context after merging, and a different one would make the ciphertexts below fail to
    // open.
    GroupContext provisoire = contexte;
    provisoire.tree_hash = nouvel.hachage();
    Octets contexte_code = codec::encoder(provisoire);

    cree.chemin.leaf_node = std::move(nouvelle);
    for (std::size_t i = 0; i < etapes.size(); ++i) {
        UpdatePathNode noeud{publiques[i], {}};
        // One ciphertext per node of the copath's resolution, without the leaves in `exclues`.
        // Ciphertexts carry no node number, so their order is what ties them to a recipient: for a
        // resolution of nodes 4 and 9, the first is for 4 and the second for 9.
        for (std::uint32_t x : nouvel.resolution(etapes[i].copath, exclues)) {
            auto chiffre = etiquettes::chiffrer(*nouvel.cle_chiffrement(x), ETIQUETTE_CHEMIN,
                                                contexte_code, cree.secrets[i].second);
            if (!chiffre) return erreur(std::move(chiffre).erreur());
            noeud.encrypted_path_secret.push_back(std::move(chiffre).valeur());
        }
        cree.chemin.nodes.push_back(std::move(noeud));
    }
    arbre = std::move(nouvel);
    contexte = std::move(provisoire);
    return cree;
}

// Needs no private key: it checks what can be checked from public data and returns the merged
// tree, leaving `arbre` untouched.
Resultat<CheminFusionne> fusionner_chemin(const ArbreRatchet& arbre, std::uint32_t expediteur,
                                          const UpdatePath& chemin, const GroupContext& contexte,
                                          std::span<const std::uint32_t> exclues) {
    if (arbre.feuille(expediteur) == nullptr) return erreur("l'auteur du commit n'est pas membre");
    CheminFusionne f;
    f.arbre = arbre;
    f.etapes = f.arbre.chemin_filtre(expediteur);
    // Equal lengths are needed before going on, since the steps and the published nodes are read
    // below with the same index.
    if (chemin.nodes.size() != f.etapes.size())
        return erreur("chemin de mise à jour d'une longueur inattendue");

    const LeafNode& feuille = chemin.leaf_node;
    if (auto r = arbre_ratchet::valider_feuille(feuille, arbre_ratchet::OrigineFeuille::chemin,
                                                {.contexte = &contexte,
                                                 .arbre = &arbre,
                                                 .indice = expediteur,
                                                 .maintenant = {}});
        !r)
        return erreur(std::move(r).erreur());

    std::vector<Octets> publiques;
    for (const auto& n : chemin.nodes) publiques.push_back(n.encryption_key);
    Octets attendu = poser_cles_chemin(f.arbre, expediteur, f.etapes, publiques);
    // The parent hash is recomputed from the published keys, which ties the whole path to the
    // signed leaf. The dereference relies on the validation above having required a commit source.
    if (attendu != *feuille.leaf_node_source.si<LeafNodeSource::commit>())
        return erreur("hachage parent de la feuille invalide");
    f.arbre.poser_feuille(expediteur, feuille);

    // A key published twice would let one secret open another member's messages; a key of the
    // wrong size would stop every later commit from sealing to it.
    if (auto r = f.arbre.verifier_coherence(); !r) return erreur(std::move(r).erreur());

    f.contexte = contexte;
    f.contexte.tree_hash = f.arbre.hachage();

    // Every member checks every node's ciphertexts, not only its own: a path that some could
    // open and others not would split the group.
    for (std::size_t k = 0; k < f.etapes.size(); ++k) {
        f.resolutions.push_back(f.arbre.resolution(f.etapes[k].copath, exclues));
        if (f.resolutions.back().size() != chemin.nodes[k].encrypted_path_secret.size())
            return erreur("nombre de secrets chiffrés différent de la résolution");
    }
    return f;
}

Resultat<CheminRecu> appliquer_chemin(ArbreRatchet& arbre, std::uint32_t expediteur,
                                      const UpdatePath& chemin, ClesPrivees& cles,
                                      GroupContext& contexte,
                                      std::span<const std::uint32_t> exclues) {
    std::uint32_t moi = cles.feuille();
    // The sender already has its keys from creer_chemin and finds no ciphertext for itself in the
    // path.
    if (moi == expediteur || arbre.feuille(moi) == nullptr)
        return erreur("ce membre ne peut pas recevoir ce chemin");
    auto fusionne = fusionner_chemin(arbre, expediteur, chemin, contexte, exclues);
    if (!fusionne) return erreur(std::move(fusionne).erreur());
    CheminFusionne& f = *fusionne;
    Octets contexte_code = codec::encoder(f.contexte);

    auto i = etape_au_dessus(f.etapes, moi);
    if (!i) return erreur("aucun nœud du chemin ne couvre ce membre");
    const auto& res = f.resolutions[*i];
    const auto& chiffres = chemin.nodes[*i].encrypted_path_secret;
    std::optional<std::size_t> j;
    // Covering this leaf is not enough, the private key must be held too. If leaf 2 (node 4) is
    // unmerged at node 5, the resolution lists 5 then 4: node 5 covers the leaf but its key is
    // unknown here, so the ciphertext of node 4 is taken.
    for (std::size_t k = 0; k < res.size() && !j; ++k)
        if (couvre(res[k], arbre::noeud_de_feuille(moi)) && cles.cle(res[k]) != nullptr) j = k;
    if (!j) return erreur("aucune clé privée pour ouvrir le chemin");
    auto secret =
        etiquettes::dechiffrer(*cles.cle(res[*j]), ETIQUETTE_CHEMIN, contexte_code, chiffres[*j]);
    if (!secret) return erreur("secret de chemin indéchiffrable");

    CheminRecu recu;
    recu.noeud = f.etapes[*i].noeud;
    // Copied before the secret is moved into the derivation below.
    recu.path_secret = *secret;
    ClesPrivees nouvelles = cles;
    std::vector<const Octets*> cles_publiques;
    for (const auto& n : chemin.nodes) cles_publiques.push_back(&n.encryption_key);
    auto commit_secret =
        deriver_chemin(f.etapes, *i, std::move(secret).valeur(), cles_publiques, nouvelles);
    if (!commit_secret) return erreur(std::move(commit_secret).erreur());
    recu.commit_secret = std::move(commit_secret).valeur();
    // Drops the keys of nodes the merge blanked or gave another key; those just derived match the
    // new tree and stay.
    nouvelles.elaguer(f.arbre);

    arbre = std::move(f.arbre);
    cles = std::move(nouvelles);
    contexte = std::move(f.contexte);
    return recu;
}

// Used when the tree already contains the path: the public keys to check against come from the
// tree itself, and only the private keys change.
Resultat<void> installer_secret_chemin(const ArbreRatchet& arbre, std::uint32_t expediteur,
                                       Vue path_secret, ClesPrivees& cles) {
    if (arbre.feuille(expediteur) == nullptr) return erreur("l'auteur du commit n'est pas membre");
    auto etapes = arbre.chemin_filtre(expediteur);
    auto i = etape_au_dessus(etapes, cles.feuille());
    if (!i || cles.feuille() == expediteur)
        return erreur("aucun nœud du chemin ne couvre ce membre");
    std::vector<const Octets*> publiques;
    // A blank node gives a null pointer here, which deriver_chemin refuses.
    for (const Etape& e : etapes) publiques.push_back(arbre.cle_chiffrement(e.noeud));
    ClesPrivees nouvelles = cles;
    auto fin = deriver_chemin(etapes, *i, Secret(path_secret), publiques, nouvelles);
    if (!fin) return erreur(std::move(fin).erreur());
    cles = std::move(nouvelles);
    return {};
}

}  // namespace quorlin::mls::treekem
