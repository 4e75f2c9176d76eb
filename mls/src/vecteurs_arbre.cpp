/*
 * Checks the ratchet tree code against test vectors given as JSON: one proposal applied to a tree,
 * then a tree's hashes, resolutions and validity, then TreeKEM update paths opened and made. Each
 * check makes its own `Lecture`, passes its reads, decodings and comparisons through it, stops
 * early where a missing value would do harm, and ends with `bilan`. The checks share no changing
 * state, so their order does not matter.
 */
#include "mls/vecteurs_arbre.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "mls/arbre_ratchet.hpp"
#include "mls/primitives.hpp"
#include "mls/treekem.hpp"

namespace quorlin::mls::vecteurs_arbre {

namespace {

using nlohmann::json;
using namespace structures;
using arbre_ratchet::ArbreRatchet;

// Reads a case's fields; the first problem sticks and later reads give empty values, so a check
// reads straight through and looks at the outcome once.
class Lecture {
public:
    // Empty as long as nothing has failed. The checks test it before they index, dereference or
    // compute with what was read.
    std::optional<std::string> raison;

    void echouer(std::string texte) {
        // Only the first text is kept, since later ones are often its consequences: without
        // "tree", `champ` records « champ « tree » absent », then `hex_de` gets a null value and
        // its own complaint is dropped.
        if (!raison) raison = std::move(texte);
    }
    Octets hex_de(const json& valeur, std::string_view quoi) {
        if (!valeur.is_string()) {
            echouer(fmt::format("« {} » n'est pas un texte", quoi));
            return {};
        }
        return tenir(octets::depuis_hex(valeur.get<std::string>()), quoi);
    }
    Octets hex(const json& cas, const char* cle) { return hex_de(champ(cas, cle), cle); }
    std::uint64_t entier(const json& valeur, std::string_view quoi) {
        // nlohmann stores a parsed whole number without a sign as unsigned: 0 and 7 pass, -1 and
        // 2.0 are refused.
        if (valeur.is_number_unsigned()) return valeur.get<std::uint64_t>();
        echouer(fmt::format("« {} » n'est pas un entier positif", quoi));
        return 0;
    }
    std::uint32_t indice(const json& cas, const char* cle) {
        return static_cast<std::uint32_t>(entier(champ(cas, cle), cle));
    }
    const json& champ(const json& cas, const char* cle) {
        // Static because a reference is returned: it must outlive the call, and callers hold on to
        // it.
        static const json NUL;
        if (cas.is_object() && cas.contains(cle)) return cas[cle];
        echouer(fmt::format("champ « {} » absent", cle));
        return NUL;
    }
    const json& liste(const json& cas, const char* cle) {
        static const json VIDE = json::array();
        const json& l = champ(cas, cle);
        if (l.is_array()) return l;
        echouer(fmt::format("« {} » n'est pas une liste", cle));
        return VIDE;
    }
    template <class T>
    T tenir(Resultat<T> r, std::string_view quoi) {
        // The value is moved out of the result. On failure the caller gets a `T{}`, so `T` needs a
        // default constructor and the value means nothing until `raison` has been looked at.
        if (r) return std::move(r).valeur();
        echouer(fmt::format("{} : {}", quoi, r.erreur()));
        return T{};
    }
    void exiger(Resultat<void> r, std::string_view quoi) {
        if (!r) echouer(fmt::format("{} : {}", quoi, r.erreur()));
    }
    void comparer(std::string_view quoi, Vue calcule, Vue attendu) {
        // Lengths count too: `ab` against `abcd` is a difference. Once a problem is recorded
        // nothing more is compared, as the values may be the empty ones of a failed read.
        if (!raison && !std::ranges::equal(calcule, attendu))
            echouer(fmt::format("{} différent : {} au lieu de {}", quoi, octets::hex(calcule),
                                octets::hex(attendu)));
    }
    Resultat<void> bilan() {
        if (raison) return erreur(*raison);
        return {};
    }
};

}  // namespace

Resultat<void> operations(const json& cas) {
    Lecture l;
    ArbreRatchet arbre = l.tenir(ArbreRatchet::decoder(l.hex(cas, "tree_before")), "tree_before");
    Proposal proposition = l.tenir(codec::decoder<Proposal>(l.hex(cas, "proposal")), "proposal");
    std::uint32_t expediteur = l.indice(cas, "proposal_sender");
    // Past this point the tree and the proposal are really those of the case, not defaults left by
    // a failed decoding.
    if (l.raison) return l.bilan();
    l.comparer("tree_hash_before", arbre.hachage(), l.hex(cas, "tree_hash_before"));

    // `si` gives a null pointer for any other type, so exactly one branch runs. An update replaces
    // the sender's own leaf, hence the need for `expediteur`; a removal names its leaf itself.
    if (const auto* ajout = proposition.si<ProposalType::add>()) {
        arbre.ajouter(ajout->key_package.leaf_node);
    } else if (const auto* maj = proposition.si<ProposalType::update>()) {
        if (arbre.feuille(expediteur) == nullptr) return erreur("expéditeur absent de l'arbre");
        arbre.remplacer(expediteur, maj->leaf_node);
    } else if (const auto* retrait = proposition.si<ProposalType::remove>()) {
        if (arbre.feuille(retrait->removed) == nullptr) return erreur("membre retiré absent");
        arbre.retirer(retrait->removed);
    } else {
        return erreur("proposition sans effet sur l'arbre");
    }
    // The encoding is compared byte for byte as well as the hash: when both are wrong, the tree's
    // difference is the one reported, because it comes first.
    l.comparer("tree_after", arbre.encoder(), l.hex(cas, "tree_after"));
    l.comparer("tree_hash_after", arbre.hachage(), l.hex(cas, "tree_hash_after"));
    return l.bilan();
}

Resultat<void> validation(const json& cas) {
    Lecture l;
    ArbreRatchet arbre = l.tenir(ArbreRatchet::decoder(l.hex(cas, "tree")), "tree");
    Octets group_id = l.hex(cas, "group_id");
    const json& hachages = l.liste(cas, "tree_hashes");
    const json& resolutions = l.liste(cas, "resolutions");
    if (l.raison) return l.bilan();
    // The loop below indexes both lists by node number, and reading a const JSON array past its
    // end is undefined. For a width of 3, each list must hold exactly 3 entries, for nodes 0 to 2.
    if (hachages.size() != arbre.largeur() || resolutions.size() != arbre.largeur())
        return erreur("nombre de nœuds différent");
    auto calcules = arbre.hachages();
    for (std::uint32_t x = 0; x < arbre.largeur(); ++x) {
        l.comparer(fmt::format("hachage du nœud {}", x), calcules[x],
                   l.hex_de(hachages[x], "hachage"));
        std::vector<std::uint32_t> attendue;
        if (resolutions[x].is_array())
            for (const json& n : resolutions[x])
                attendue.push_back(static_cast<std::uint32_t>(l.entier(n, "résolution")));
        // Order matters in this comparison: [1, 4] and [4, 1] differ. The test of `raison` comes
        // first, so that an unreadable entry is reported as such and not as a different
        // resolution.
        if (!l.raison && arbre.resolution(x) != attendue)
            l.echouer(fmt::format("résolution du nœud {} différente", x));
    }
    // Only the group's id is given by the case; the context's other fields keep their defaults.
    GroupContext contexte;
    contexte.group_id = group_id;
    l.exiger(arbre.verifier(contexte), "arbre refusé");
    return l.bilan();
}

Resultat<void> treekem(const json& cas) {
    Lecture l;
    ArbreRatchet arbre = l.tenir(ArbreRatchet::decoder(l.hex(cas, "ratchet_tree")), "ratchet_tree");
    GroupContext contexte;
    contexte.group_id = l.hex(cas, "group_id");
    contexte.epoch = l.entier(l.champ(cas, "epoch"), "epoch");
    contexte.confirmed_transcript_hash = l.hex(cas, "confirmed_transcript_hash");
    if (l.raison) return l.bilan();
    // Computed from the tree rather than read, and only after the check above, since a failed
    // decoding would leave a default tree to hash.
    contexte.tree_hash = arbre.hachage();

    // Each member's private keys, checked against the tree.
    std::map<std::uint32_t, treekem::ClesPrivees> membres;
    // By leaf index. An entry is made only once the leaf has been found in the tree, which the
    // making of new paths relies on.
    std::map<std::uint32_t, Octets> signatures;
    for (const json& m : l.liste(cas, "leaves_private")) {
        std::uint32_t i = l.indice(m, "index");
        Octets chiffrement = l.hex(m, "encryption_priv");
        Octets signature = l.hex(m, "signature_priv");
        const structures::LeafNode* feuille = arbre.feuille(i);
        // Before the null test: after a failed read `i` is 0, and the message must be about the
        // unreadable field, not about leaf 0.
        if (l.raison) return l.bilan();
        if (feuille == nullptr) return erreur(fmt::format("feuille {} vide", i));
        l.comparer("clé de chiffrement", l.tenir(primitives::publique_dh(chiffrement), "clé"),
                   feuille->encryption_key);
        l.comparer("clé de signature", l.tenir(primitives::publique_signature(signature), "clé"),
                   feuille->signature_key);
        treekem::ClesPrivees cles(i, Secret(chiffrement));
        for (const json& p : l.liste(m, "path_secrets")) {
            std::uint32_t x = l.indice(p, "node");
            auto paire = treekem::paire_de_secret(l.hex(p, "path_secret"));
            const Octets* publique = arbre.cle_chiffrement(x);
            if (l.raison) return l.bilan();
            if (publique == nullptr) return erreur(fmt::format("nœud {} vide", x));
            // The pair is derived from the path secret, so a match with the tree's public key
            // shows that the private half stored next belongs to node `x`.
            l.comparer(fmt::format("clé du nœud {}", x), paire.publique, *publique);
            cles.poser(x, std::move(paire.privee));
        }
        membres.emplace(i, std::move(cles));
        signatures.emplace(i, std::move(signature));
    }

    // Every member but the sender opens `chemin` on a copy of the tree; `verifier` looks at what
    // each one got and the tree it ended with.
    auto ouvrir_par_chacun = [&](std::uint32_t expediteur, const UpdatePath& chemin,
                                 const auto& verifier) {
        for (const auto& [i, cles_membre] : membres) {
            if (i == expediteur || l.raison) continue;
            // Tree, keys and context are copied for each member, so that every opening starts from
            // the state before the path, whatever the previous one changed.
            ArbreRatchet copie = arbre;
            treekem::ClesPrivees cles = cles_membre;
            GroupContext ctx = contexte;
            auto recu = l.tenir(treekem::appliquer_chemin(copie, expediteur, chemin, cles, ctx, {}),
                                fmt::format("chemin de {} ouvert par {}", expediteur, i));
            // On failure `recu` is only a default value: there is nothing in it to compare.
            if (!l.raison) verifier(i, recu, copie);
        }
    };

    for (const json& u : l.liste(cas, "update_paths")) {
        std::uint32_t expediteur = l.indice(u, "sender");
        UpdatePath chemin =
            l.tenir(codec::decoder<UpdatePath>(l.hex(u, "update_path")), "update_path");
        Octets commit_secret = l.hex(u, "commit_secret");
        Octets hachage_apres = l.hex(u, "tree_hash_after");
        const json& secrets = l.liste(u, "path_secrets");
        if (l.raison) return l.bilan();
        ouvrir_par_chacun(
            expediteur, chemin,
            [&](std::uint32_t i, const treekem::CheminRecu& recu, const ArbreRatchet& apres) {
                l.comparer("commit_secret", recu.commit_secret, commit_secret);
                l.comparer("tree_hash_after", apres.hachage(), hachage_apres);
                // `secrets` is indexed by leaf, like `i`: with 3 entries, leaf 2 is compared with
                // the last one and leaf 3 has none to be compared with.
                if (i < secrets.size())
                    l.comparer("path_secret", recu.path_secret,
                               l.hex_de(secrets[i], "path_secret"));
            });

        // A fresh path from the same sender, opened by every other member.
        auto signature = signatures.find(expediteur);
        // Making a path takes the sender's signature key; a sender whose private keys are not in
        // the case only has its given path checked.
        if (signature == signatures.end()) continue;
        // The sender's side works on its own copies: `arbre` must stay as it was for the receivers
        // and for the next path.
        ArbreRatchet arbre_cree = arbre;
        GroupContext contexte_cree = contexte;
        // The leaf can be dereferenced: `signatures` holds only leaves found in `arbre`, which has
        // not changed since.
        auto cree =
            l.tenir(treekem::creer_chemin(arbre_cree, expediteur, *arbre.feuille(expediteur),
                                          signature->second, contexte_cree, {}),
                    "création d'un chemin");
        // Also stops on a difference found with the given path, before the new one is opened.
        if (l.raison) return l.bilan();
        ouvrir_par_chacun(
            expediteur, cree.chemin,
            [&](std::uint32_t, const treekem::CheminRecu& recu, const ArbreRatchet& apres) {
                l.comparer("commit secret du nouveau chemin", recu.commit_secret,
                           cree.commit_secret);
                // Both sides must end with the same tree, down to its encoding: the receiver's
                // copy against the one the sender changed while making the path.
                l.comparer("arbre après le nouveau chemin", apres.encoder(), arbre_cree.encoder());
            });
        l.exiger(arbre_cree.verifier_parent_hashes(), "arbre après le nouveau chemin");
    }
    return l.bilan();
}

}  // namespace quorlin::mls::vecteurs_arbre
