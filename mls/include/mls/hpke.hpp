#pragma once
// HPKE in base mode with DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 and AES-128-GCM: the public-key
// encryption that carries group secrets and path secrets to one member.

#include <cstdint>

#include "mls/octets.hpp"
#include "mls/primitives.hpp"

namespace quorlin::mls::hpke {

// One encryption context, sender or receiver side: every message gets the next nonce, so the
// two sides must seal and open in the same order.
class Contexte {
public:
    Octets sceller(Vue aad, Vue clair);
    Resultat<Secret> ouvrir(Vue aad, Vue chiffre);
    // A secret bound to this context, for the given exporter context and length.
    Secret exporter(Vue contexte, std::size_t longueur) const;

private:
    friend Contexte planifier(Vue secret_partage, Vue info);
    Secret nonce_courant() const;

    Secret cle_;
    Secret nonce_base_;
    Secret secret_export_;
    std::uint64_t sequence_ = 0;
};

struct Emetteur {
    Octets enc;  // the ephemeral public key the receiver needs
    Contexte contexte;
};

Resultat<Emetteur> preparer_emetteur(Vue publique_destinataire, Vue info);
Resultat<Contexte> preparer_destinataire(Vue enc, Vue privee_destinataire, Vue info);

// Single-shot forms: one message per context.
struct Scelle {
    Octets enc;
    Octets chiffre;
};
Resultat<Scelle> sceller(Vue publique_destinataire, Vue info, Vue aad, Vue clair);
Resultat<Secret> ouvrir(Vue enc, Vue privee_destinataire, Vue info, Vue aad, Vue chiffre);

// The key pair that a secret seed determines.
primitives::Paire deriver_paire(Vue graine);

}  // namespace quorlin::mls::hpke
