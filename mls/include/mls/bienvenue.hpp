#pragma once
// Opening a Welcome: the group secrets sealed to this member's key package, the group info
// they unlock, and the proofs that it comes from the group (signature, confirmation tag).

#include "mls/calendrier.hpp"
#include "mls/octets.hpp"
#include "mls/structures.hpp"

namespace quorlin::mls::bienvenue {

// Finds the entry for this key package and decrypts its group secrets with the init key.
Resultat<structures::GroupSecrets> dechiffrer_secrets(const structures::Welcome& welcome,
                                                      const structures::KeyPackage& key_package,
                                                      Vue init_privee);
Resultat<structures::GroupInfo> dechiffrer_group_info(const structures::Welcome& welcome,
                                                      Vue joiner_secret, Vue psk_secret);
Octets chiffrer_group_info(const structures::GroupInfo& group_info, Vue joiner_secret,
                           Vue psk_secret);

Resultat<void> verifier_signature(const structures::GroupInfo& group_info, Vue cle_signataire);
// The epoch the group info announces, checked against its confirmation tag.
Resultat<calendrier::SecretsEpoque> verifier_confirmation(const structures::GroupInfo& group_info,
                                                          Vue joiner_secret, Vue psk_secret);

}  // namespace quorlin::mls::bienvenue
