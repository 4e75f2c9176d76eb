/*
 * Derives the per-message keys of a group from one secret placed at the root of a binary tree. A
 * leaf's first use splits the secrets on its path, keeps those of the siblings, and starts two
 * ratchets that move forward one generation per key. A secret that has served is removed, so what
 * was consumed cannot be derived again. Changes made between commencer and terminer are journaled,
 * so that annuler can undo them and a caller can save just the nodes and leaves touched.
 */
#include "mls/arbre_secrets.hpp"

#include <bit>
#include <limits>
#include <stdexcept>

#include "mls/arbre.hpp"
#include "mls/codec.hpp"
#include "mls/etiquettes.hpp"
#include "mls/primitives.hpp"

namespace quorlin::mls::arbre_secrets {

namespace {

using primitives::NH;

Secret enfant(Vue secret, std::string_view cote) {
    return etiquettes::etendre(secret, "tree", octets::vue(cote), NH);
}

CleMessage cle_de(const Secret& secret, std::uint32_t generation) {
    return {generation, etiquettes::deriver_secret_arbre(secret, "key", generation, primitives::NK),
            etiquettes::deriver_secret_arbre(secret, "nonce", generation, primitives::NN)};
}

Vue echantillon(Vue chiffre) { return chiffre.first(std::min(chiffre.size(), NH)); }

// The stored form of the tree: node secrets not split yet, then each leaf's two ratchets.
struct NoeudStocke {
    std::uint32_t noeud = 0;
    Secret secret;
};
constexpr auto champs(const NoeudStocke*) {
    return std::tuple{&NoeudStocke::noeud, &NoeudStocke::secret};
}
struct CleStockee {
    std::uint32_t generation = 0;
    Secret cle;
    Secret nonce;
};
constexpr auto champs(const CleStockee*) {
    return std::tuple{&CleStockee::generation, &CleStockee::cle, &CleStockee::nonce};
}
// Here generation is that of the next key to derive from secret; gardees holds earlier keys,
// derived but not dropped yet.
struct RatchetStocke {
    Secret secret;
    std::uint32_t generation = 0;
    std::vector<CleStockee> gardees;
};
constexpr auto champs(const RatchetStocke*) {
    return std::tuple{&RatchetStocke::secret, &RatchetStocke::generation, &RatchetStocke::gardees};
}
struct FeuilleStockee {
    std::uint32_t feuille = 0;
    RatchetStocke handshake;
    RatchetStocke application;
};
constexpr auto champs(const FeuilleStockee*) {
    return std::tuple{&FeuilleStockee::feuille, &FeuilleStockee::handshake,
                      &FeuilleStockee::application};
}
struct ArbreStocke {
    std::uint32_t feuilles = 0;
    std::vector<NoeudStocke> noeuds;
    std::vector<FeuilleStockee> ratchets;
};
constexpr auto champs(const ArbreStocke*) {
    return std::tuple{&ArbreStocke::feuilles, &ArbreStocke::noeuds, &ArbreStocke::ratchets};
}

}  // namespace

ArbreSecrets::ArbreSecrets(Vue encryption_secret, std::uint32_t feuilles, Parametres parametres)
    : feuilles_(feuilles), parametres_(parametres) {
    // A ratchet tree always holds a power of two of leaves; another count has no such tree.
    if (!std::has_single_bit(feuilles_))
        throw std::invalid_argument("nombre de feuilles qui n'est pas une puissance de deux");
    // With one leaf the root is the leaf itself, position 0, and ratchet takes its secret without
    // splitting.
    noeuds_.emplace(arbre::racine(feuilles_), Secret(encryption_secret));
}

// Returns the leaf's ratchet, creating it from the tree on first use. For leaf 2 of 4 (position
// 4), the climb goes 4, 5, 3; splitting 3 gives 1 and 5, splitting 5 gives 4 and 6, and 4 is used
// up. Nodes 1 and 6 remain for the other leaves.
Resultat<ArbreSecrets::EtatRatchet*> ArbreSecrets::ratchet(std::uint32_t feuille, Ratchet type) {
    if (feuille >= feuilles_) return erreur("feuille hors de l'arbre");
    auto trouve = ratchets_.find(feuille);
    // Every caller goes on to change the leaf's ratchets.
    if (en_cours_ && !feuilles_avant_.contains(feuille))
        feuilles_avant_.emplace(feuille, trouve == ratchets_.end()
                                             ? std::nullopt
                                             : std::optional<Feuille>(trouve->second));
    if (trouve == ratchets_.end()) {
        // Split the secrets from the nearest ancestor still held down to this leaf, keeping
        // the siblings met on the way and dropping each secret once split.
        std::uint32_t cible = arbre::noeud_de_feuille(feuille);
        std::uint32_t noeud = cible;
        while (!noeuds_.contains(noeud)) {
            auto p = arbre::parent(noeud, feuilles_);
            if (!p) return erreur("secret de feuille déjà consommé");
            noeud = *p;
        }
        while (noeud != cible) {
            std::uint32_t g = *arbre::gauche(noeud);
            std::uint32_t d = *arbre::droite(noeud);
            // Must come before the extraction, while the journal can still see the old values.
            for (std::uint32_t x : {noeud, g, d}) noter_noeud(x);
            auto source = noeuds_.extract(noeud);
            noeuds_.insert_or_assign(g, enfant(source.mapped(), "left"));
            noeuds_.insert_or_assign(d, enfant(source.mapped(), "right"));
            // Positions in a left subtree are all smaller than their parent's, so the comparison
            // picks the side.
            noeud = cible < noeud ? g : d;
        }
        // The loop has not noted it when the leaf's secret was already held, as 6 is once leaf 2
        // of 4 has been served.
        noter_noeud(cible);
        auto secret = noeuds_.extract(cible);
        Feuille nouvelle;
        nouvelle.handshake.secret = etiquettes::etendre(secret.mapped(), "handshake", {}, NH);
        nouvelle.application.secret = etiquettes::etendre(secret.mapped(), "application", {}, NH);
        trouve = ratchets_.emplace(feuille, std::move(nouvelle)).first;
    }
    Feuille& f = trouve->second;
    return type == Ratchet::handshake ? &f.handshake : &f.application;
}

// Keeps only the first value seen since commencer, which is the one annuler has to put back;
// nullopt records that the node was absent.
void ArbreSecrets::noter_noeud(std::uint32_t noeud) {
    if (!en_cours_ || noeuds_avant_.contains(noeud)) return;
    auto trouve = noeuds_.find(noeud);
    noeuds_avant_.emplace(noeud, trouve == noeuds_.end() ? std::nullopt
                                                         : std::optional<Secret>(trouve->second));
}

Resultat<CleMessage> ArbreSecrets::avancer(EtatRatchet& r) {
    // The last number is never used for a key, so generation cannot wrap to 0.
    if (r.generation == std::numeric_limits<std::uint32_t>::max()) return erreur("ratchet épuisé");
    // Key and next secret both come from the present secret, so the key has to be derived before
    // it is overwritten.
    CleMessage cle = cle_de(r.secret, r.generation);
    r.secret = etiquettes::deriver_secret_arbre(r.secret, "secret", r.generation, NH);
    ++r.generation;
    return cle;
}

// The key is returned without being kept in gardees, so a later call cannot give it again.
Resultat<CleMessage> ArbreSecrets::cle_envoi(std::uint32_t feuille, Ratchet type) {
    auto r = ratchet(feuille, type);
    if (!r) return erreur(std::move(r).erreur());
    return avancer(**r);
}

// Messages may arrive out of order. If generation 0 is next and 2 is asked for, 0, 1 and 2 are
// derived and kept and 2 is returned; a later request for 1 finds it in gardees.
Resultat<CleMessage> ArbreSecrets::cle_reception(std::uint32_t feuille, Ratchet type,
                                                 std::uint32_t generation) {
    auto trouve = ratchet(feuille, type);
    if (!trouve) return erreur(std::move(trouve).erreur());
    EtatRatchet& r = **trouve;
    if (generation >= r.generation) {
        // Tested before any derivation, so a refused number leaves the ratchet where it was.
        if (generation - r.generation > parametres_.avance_max)
            return erreur("génération trop éloignée");
        while (r.generation <= generation) {
            auto cle = avancer(r);
            if (!cle) return cle;
            r.gardees.insert_or_assign(cle->generation, std::move(cle).valeur());
        }
        // Drops the oldest first. The key just asked for has the highest generation, so keeping at
        // least one entry preserves it even if cles_gardees_max is 0.
        while (r.gardees.size() > parametres_.cles_gardees_max && r.gardees.size() > 1)
            r.gardees.erase(r.gardees.begin());
    }
    auto cle = r.gardees.find(generation);
    if (cle == r.gardees.end()) return erreur("clé de cette génération déjà utilisée ou oubliée");
    return cle->second;
}

// To be called once the key has served, since cle_reception does not remove it. After that the
// same generation gives an error, so a repeated message finds no key.
void ArbreSecrets::oublier(std::uint32_t feuille, Ratchet type, std::uint32_t generation) {
    auto r = ratchet(feuille, type);
    if (r) (*r)->gardees.erase(generation);
}

// Starts a new journal and drops an earlier one that was not ended, whose changes then stand.
void ArbreSecrets::commencer() {
    noeuds_avant_.clear();
    feuilles_avant_.clear();
    en_cours_ = true;
}

// An entry without an old value was absent at commencer, so it is erased.
void ArbreSecrets::annuler() {
    for (auto& [noeud, avant] : noeuds_avant_) {
        if (avant)
            noeuds_.insert_or_assign(noeud, std::move(*avant));
        else
            noeuds_.erase(noeud);
    }
    for (auto& [feuille, avant] : feuilles_avant_) {
        if (avant)
            ratchets_.insert_or_assign(feuille, std::move(*avant));
        else
            ratchets_.erase(feuille);
    }
    terminer();
}

// Lists the touched positions before clearing the journal; sauver_noeud and sauver_feuille can
// then store just those.
ArbreSecrets::Parties ArbreSecrets::terminer() {
    Parties parties;
    for (const auto& [noeud, avant] : noeuds_avant_) parties.noeuds.push_back(noeud);
    for (const auto& [feuille, avant] : feuilles_avant_) parties.feuilles.push_back(feuille);
    noeuds_avant_.clear();
    feuilles_avant_.clear();
    en_cours_ = false;
    return parties;
}

namespace {

RatchetStocke ratchet_stocke(const Secret& secret, std::uint32_t generation,
                             const std::map<std::uint32_t, CleMessage>& gardees) {
    RatchetStocke stocke{secret, generation, {}};
    for (const auto& [g, cle] : gardees) stocke.gardees.push_back({g, cle.cle, cle.nonce});
    return stocke;
}

}  // namespace

Secret ArbreSecrets::sauver() const {
    ArbreStocke stocke{feuilles_, {}, {}};
    for (const auto& [noeud, secret] : noeuds_) stocke.noeuds.push_back({noeud, secret});
    for (const auto& [feuille, f] : ratchets_)
        stocke.ratchets.push_back(
            {feuille, ratchet_stocke(f.handshake.secret, f.handshake.generation, f.handshake.gardees),
             ratchet_stocke(f.application.secret, f.application.generation, f.application.gardees)});
    return codec::encoder_secret(stocke);
}

// An empty secret means the node is not held; restaurer_noeud reads it that way and erases the
// node.
Secret ArbreSecrets::sauver_noeud(std::uint32_t noeud) const {
    auto trouve = noeuds_.find(noeud);
    return trouve == noeuds_.end() ? Secret{} : trouve->second;
}

// The stored form holds the leaf's index too, which restaurer_feuille compares with the place it
// is given. Empty when the leaf has no ratchets yet.
Secret ArbreSecrets::sauver_feuille(std::uint32_t feuille) const {
    auto trouve = ratchets_.find(feuille);
    if (trouve == ratchets_.end()) return Secret{};
    const Feuille& f = trouve->second;
    return codec::encoder_secret(FeuilleStockee{
        feuille, ratchet_stocke(f.handshake.secret, f.handshake.generation, f.handshake.gardees),
        ratchet_stocke(f.application.secret, f.application.generation, f.application.gardees)});
}

namespace {

// Moves the secrets out of stocke, which must not be read afterwards.
template <class EtatRatchet>
EtatRatchet ratchet_lu(RatchetStocke& stocke) {
    EtatRatchet r{std::move(stocke.secret), stocke.generation, {}};
    for (auto& cle : stocke.gardees)
        r.gardees.insert_or_assign(
            cle.generation, CleMessage{cle.generation, std::move(cle.cle), std::move(cle.nonce)});
    return r;
}

}  // namespace

Resultat<void> ArbreSecrets::restaurer_noeud(std::uint32_t noeud, Vue octets) {
    if (noeud >= arbre::largeur(feuilles_)) return erreur("arbre de secrets illisible");
    if (octets.empty())
        noeuds_.erase(noeud);
    else if (octets.size() != NH)
        return erreur("arbre de secrets illisible");
    else
        noeuds_.insert_or_assign(noeud, Secret(octets));
    return {};
}

Resultat<void> ArbreSecrets::restaurer_feuille(std::uint32_t feuille, Vue octets) {
    auto lu = codec::decoder<FeuilleStockee>(octets);
    if (!lu) return erreur("arbre de secrets illisible : " + std::move(lu).erreur());
    if (lu->feuille != feuille || feuille >= feuilles_) return erreur("arbre de secrets illisible");
    ratchets_.insert_or_assign(feuille, Feuille{ratchet_lu<EtatRatchet>(lu->handshake),
                                                ratchet_lu<EtatRatchet>(lu->application)});
    return {};
}

Resultat<ArbreSecrets> ArbreSecrets::restaurer(Vue octets, Parametres parametres) {
    auto lu = codec::decoder<ArbreStocke>(octets);
    if (!lu) return erreur("arbre de secrets illisible : " + std::move(lu).erreur());
    // Tested first, as the node and leaf bounds below rest on this count.
    if (!std::has_single_bit(lu->feuilles)) return erreur("arbre de secrets illisible");
    ArbreSecrets arbre(lu->feuilles, parametres);
    std::uint32_t largeur = arbre::largeur(lu->feuilles);
    for (auto& n : lu->noeuds) {
        if (n.noeud >= largeur) return erreur("arbre de secrets illisible");
        arbre.noeuds_.insert_or_assign(n.noeud, std::move(n.secret));
    }
    for (auto& f : lu->ratchets) {
        if (f.feuille >= lu->feuilles) return erreur("arbre de secrets illisible");
        arbre.ratchets_.insert_or_assign(f.feuille, Feuille{ratchet_lu<EtatRatchet>(f.handshake),
                                                            ratchet_lu<EtatRatchet>(f.application)});
    }
    return arbre;
}

// A sample of the ciphertext enters the derivation, so the key changes with the message;
// nonce_sender_data must be given the same ciphertext.
Secret cle_sender_data(Vue sender_data_secret, Vue chiffre) {
    return etiquettes::etendre(sender_data_secret, "key", echantillon(chiffre), primitives::NK);
}

Secret nonce_sender_data(Vue sender_data_secret, Vue chiffre) {
    return etiquettes::etendre(sender_data_secret, "nonce", echantillon(chiffre), primitives::NN);
}

}  // namespace quorlin::mls::arbre_secrets
