#pragma once
// The key schedule: from the previous epoch's init secret, the commit secret, the pre-shared
// keys and the new group context, every secret of an epoch; and the exporter built on it.

#include <span>
#include <string_view>

#include "mls/octets.hpp"
#include "mls/structures.hpp"

namespace quorlin::mls::calendrier {

struct SecretsEpoque {
    Secret joiner_secret;
    Secret welcome_secret;
    Secret epoch_secret;
    Secret sender_data_secret;
    Secret encryption_secret;
    Secret exporter_secret;
    Secret external_secret;
    Secret confirmation_key;
    Secret membership_key;
    Secret resumption_psk;
    Secret epoch_authenticator;
    Secret init_secret;  // the next epoch's
};

// A new epoch reached by a commit. An absent commit secret or PSK secret is NH zero bytes.
SecretsEpoque deriver_epoque(Vue init_secret_precedent, Vue commit_secret, Vue psk_secret,
                             const structures::GroupContext& contexte);
// The same from the joiner secret, as a member who joins by a Welcome knows it.
SecretsEpoque deriver_depuis_joiner(Vue joiner_secret, Vue psk_secret,
                                    const structures::GroupContext& contexte);
Secret welcome_secret(Vue joiner_secret, Vue psk_secret);

// MLS-Exporter(label, context, length)
Secret exporter(Vue exporter_secret, std::string_view etiquette, Vue contexte,
                std::size_t longueur);
// The public key of the epoch's external key pair.
Octets publique_externe(Vue external_secret);

// One pre-shared key taking part in an epoch, with its identity.
struct Psk {
    const structures::PreSharedKeyID* id = nullptr;
    Vue valeur;
};
// The PSK secret: NH zero bytes when there is none.
Secret psk_secret(std::span<const Psk> psks);

}  // namespace quorlin::mls::calendrier
