/*
 * Chains the MLS transcript hashes: a commit is hashed onto the previous interim hash, the
 * confirmation tag is a MAC over that confirmed hash, and hashing the tag in gives the interim
 * hash the next commit starts from.
 */
#include "mls/transcription.hpp"

#include "mls/primitives.hpp"

namespace quorlin::mls::transcription {

using namespace structures;

Octets hash_confirme(Vue interim_precedent, const AuthenticatedContent& commit) {
    // The signature goes into the hash but the confirmation tag does not, because the tag is
    // itself computed from this hash.
    ConfirmedTranscriptHashInput entree{commit.wire_format, &commit.content, commit.auth.signature};
    return primitives::hacher(octets::concatener({interim_precedent, codec::encoder(entree)}));
}

Octets hash_intermediaire(Vue hash_confirme, Vue confirmation_tag) {
    InterimTranscriptHashInput entree{confirmation_tag};
    return primitives::hacher(octets::concatener({hash_confirme, codec::encoder(entree)}));
}

Octets confirmation_tag(Vue confirmation_key, Vue hash_confirme) {
    return primitives::mac(confirmation_key, hash_confirme);
}

Resultat<void> verifier_confirmation(Vue confirmation_key, Vue hash_confirme, Vue tag) {
    if (!octets::egaux(confirmation_tag(confirmation_key, hash_confirme), tag))
        return erreur("étiquette de confirmation invalide");
    return {};
}

}  // namespace quorlin::mls::transcription
