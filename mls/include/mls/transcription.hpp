#pragma once
// Transcript hashes: every commit is chained into the group's history, so members who agree on
// an epoch agree on every commit that led to it.

#include "mls/octets.hpp"
#include "mls/structures.hpp"

namespace quorlin::mls::transcription {

// The confirmed transcript hash after a commit, from the interim hash before it.
Octets hash_confirme(Vue interim_precedent, const structures::AuthenticatedContent& commit);
// The interim transcript hash that follows a confirmed one.
Octets hash_intermediaire(Vue hash_confirme, Vue confirmation_tag);
// The confirmation tag that proves knowledge of the epoch's secrets.
Octets confirmation_tag(Vue confirmation_key, Vue hash_confirme);
Resultat<void> verifier_confirmation(Vue confirmation_key, Vue hash_confirme, Vue tag);

}  // namespace quorlin::mls::transcription
