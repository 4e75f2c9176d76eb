#pragma once
// The secret tree of an epoch: the encryption secret split down the tree into one pair of
// ratchets per leaf (handshake messages, application messages), each giving one key and nonce
// per generation. Secrets are dropped as soon as what they derive is derived, so a key that has
// served cannot be found again.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "mls/octets.hpp"

namespace quorlin::mls::arbre_secrets {

enum class Ratchet { handshake, application };

struct CleMessage {
    std::uint32_t generation = 0;
    Secret cle;
    Secret nonce;
};

struct Parametres {
    // How far ahead of a ratchet a received generation may be: bounds the work a message costs.
    std::uint32_t avance_max = 1024;
    // Keys of skipped generations kept for messages that arrive out of order.
    std::uint32_t cles_gardees_max = 128;
};

class ArbreSecrets {
public:
    ArbreSecrets(Vue encryption_secret, std::uint32_t feuilles, Parametres parametres = {});

    std::uint32_t feuilles() const noexcept { return feuilles_; }

    // The whole state as bytes, so that a member who stops and starts again neither reuses a
    // key nor accepts a message twice; read back with the same parameters.
    Secret sauver() const;
    static Resultat<ArbreSecrets> restaurer(Vue octets, Parametres parametres = {});

    // The key of the next generation of a leaf's ratchet, to send with.
    Resultat<CleMessage> cle_envoi(std::uint32_t feuille, Ratchet type);
    // The key of a given generation of a leaf's ratchet, to open a received message: a kept
    // key of a skipped generation, or derived ahead. It stays until `oublier`, so that a forged
    // message that fails to open does not use up the real message's key.
    Resultat<CleMessage> cle_reception(std::uint32_t feuille, Ratchet type,
                                       std::uint32_t generation);
    // Drops a generation's key once its message is opened: a replay finds no key.
    void oublier(std::uint32_t feuille, Ratchet type, std::uint32_t generation);

    // A step that may fail: from `commencer` on, the tree notes what each part was before its
    // first change; `annuler` puts it all back, `terminer` keeps the changes and tells which
    // parts they touched, so that only those are written back. Each costs what the step changed,
    // whatever the size of the group.
    struct Parties {
        std::vector<std::uint32_t> noeuds;    // node secrets split, or made by a split
        std::vector<std::uint32_t> feuilles;  // leaves whose ratchets moved
    };
    void commencer();
    void annuler();
    Parties terminer();
    // One part in its stored form, and read back over a tree restored from `sauver`: a node's
    // secret (empty once split), a leaf's two ratchets.
    Secret sauver_noeud(std::uint32_t noeud) const;
    Secret sauver_feuille(std::uint32_t feuille) const;
    Resultat<void> restaurer_noeud(std::uint32_t noeud, Vue octets);
    Resultat<void> restaurer_feuille(std::uint32_t feuille, Vue octets);

private:
    ArbreSecrets(std::uint32_t feuilles, Parametres parametres)
        : feuilles_(feuilles), parametres_(parametres) {}

    struct EtatRatchet {
        Secret secret;
        std::uint32_t generation = 0;
        std::map<std::uint32_t, CleMessage> gardees;
    };
    struct Feuille {
        EtatRatchet handshake;
        EtatRatchet application;
    };

    Resultat<EtatRatchet*> ratchet(std::uint32_t feuille, Ratchet type);
    Resultat<CleMessage> avancer(EtatRatchet& ratchet);

    void noter_noeud(std::uint32_t noeud);

    std::uint32_t feuilles_;
    Parametres parametres_;
    std::map<std::uint32_t, Secret> noeuds_;  // node secrets not split yet
    std::map<std::uint32_t, Feuille> ratchets_;
    // While a step runs: each part changed, as it was before.
    bool en_cours_ = false;
    std::map<std::uint32_t, std::optional<Secret>> noeuds_avant_;
    std::map<std::uint32_t, std::optional<Feuille>> feuilles_avant_;
};

// The key and nonce that protect a message's sender data, from the start of its ciphertext.
Secret cle_sender_data(Vue sender_data_secret, Vue chiffre);
Secret nonce_sender_data(Vue sender_data_secret, Vue chiffre);

}  // namespace quorlin::mls::arbre_secrets
