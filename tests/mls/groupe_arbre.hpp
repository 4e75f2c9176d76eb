#pragma once
// Members of a ratchet tree with their real keys, for the tree and TreeKEM tests: each one has a
// signed leaf and the private keys a device would hold; commits go through TreeKEM itself.

#include <algorithm>
#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <string>

#include "mls/arbre_ratchet.hpp"
#include "mls/primitives.hpp"
#include "mls/treekem.hpp"

namespace quorlin::mls::essais {

struct MembreArbre {
    primitives::Paire signature = primitives::generer_signature();
    primitives::Paire chiffrement = primitives::generer_dh();
    structures::LeafNode feuille;
};

// A leaf as a key package carries it: basic credential, suite 1, no extension.
inline MembreArbre membre_arbre(const std::string& nom) {
    using namespace structures;
    MembreArbre m;
    m.feuille.encryption_key = m.chiffrement.publique;
    m.feuille.signature_key = m.signature.publique;
    m.feuille.credential = Credential::de<CredentialType::basic>(Octets(nom.begin(), nom.end()));
    m.feuille.capabilities = {{ProtocolVersion::mls10},
                              {CipherSuite::mls_128_dhkemx25519_aes128gcm_sha256_ed25519},
                              {},
                              {},
                              {CredentialType::basic}};
    m.feuille.leaf_node_source =
        SourceFeuille::de<LeafNodeSource::key_package>(Lifetime{0, ~std::uint64_t{0}});
    (void)arbre_ratchet::signer_feuille(m.feuille, m.signature.privee, {}, 0);
    return m;
}

struct GroupeArbre {
    structures::GroupContext contexte{
        structures::ProtocolVersion::mls10,
        structures::CipherSuite::mls_128_dhkemx25519_aes128gcm_sha256_ed25519,
        Octets{'a', 'r', 'b', 'r', 'e'},
        1,
        {},
        Octets(32, 7),
        {}};
    arbre_ratchet::ArbreRatchet arbre;
    std::map<std::uint32_t, MembreArbre> membres;
    std::map<std::uint32_t, treekem::ClesPrivees> cles;

    // Adds a member as an Add proposal does; it holds only its leaf key until a path reaches it.
    std::uint32_t ajouter(const std::string& nom) {
        MembreArbre m = membre_arbre(nom);
        std::uint32_t i = arbre.ajouter(m.feuille);
        cles.insert_or_assign(i, treekem::ClesPrivees(i, m.chiffrement.privee));
        membres.insert_or_assign(i, std::move(m));
        return i;
    }

    void retirer(std::uint32_t i) {
        arbre.retirer(i);
        cles.erase(i);
        membres.erase(i);
    }

    // A commit with a path by `auteur`: the committer's new tree and keys, and every other
    // member (but the `exclues`) opens it and must reach the same tree and commit secret.
    // Returns the committer's path.
    treekem::CheminCree commettre(std::uint32_t auteur,
                                  std::span<const std::uint32_t> exclues = {}) {
        arbre_ratchet::ArbreRatchet avant = arbre;
        structures::GroupContext ctx = contexte;
        ++ctx.epoch;
        auto cree = treekem::creer_chemin(arbre, auteur, *arbre.feuille(auteur),
                                          membres.at(auteur).signature.privee, ctx, exclues)
                        .valeur();
        for (auto& [i, c] : cles) {
            if (i == auteur || std::find(exclues.begin(), exclues.end(), i) != exclues.end())
                continue;
            arbre_ratchet::ArbreRatchet copie = avant;
            structures::GroupContext ctx_recu = contexte;
            ++ctx_recu.epoch;
            auto recu = treekem::appliquer_chemin(copie, auteur, cree.chemin, c, ctx_recu, exclues);
            if (!recu) throw std::runtime_error(recu.erreur());
            if (recu->commit_secret != cree.commit_secret || copie != arbre)
                throw std::runtime_error("un membre voit un autre commit");
        }
        cles.insert_or_assign(auteur, cree.cles);
        membres.at(auteur).feuille = *arbre.feuille(auteur);
        contexte = ctx;
        return cree;
    }
};

}  // namespace quorlin::mls::essais
