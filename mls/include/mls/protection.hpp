#pragma once
// Protecting and unprotecting framed content: the sender's signature, PublicMessage (signed,
// with a membership tag for members) and PrivateMessage (encrypted with a key of the secret
// tree, its sender hidden in encrypted sender data).

#include <cstddef>
#include <functional>
#include <optional>

#include "mls/arbre_secrets.hpp"
#include "mls/octets.hpp"
#include "mls/primitives.hpp"
#include "mls/structures.hpp"

namespace quorlin::mls::protection {

// The signature public key of a sender in the current epoch; an error for a sender the group
// does not know (a blank leaf, an unknown external sender).
using CleSignatureDe = std::function<Resultat<Octets>(const structures::Sender&)>;

// What an epoch lends to the protection of its messages.
struct Epoque {
    const structures::GroupContext& contexte;
    Vue sender_data_secret;
    Vue membership_key;
    arbre_secrets::ArbreSecrets& arbre;
};

struct Parametres {
    // The encrypted content is padded with zeros to a multiple of this size (0: no padding), so
    // that the length of a message tells less about its content.
    std::size_t bloc_bourrage = 32;
};

// Signs a content as it will be sent; a commit also carries its confirmation tag.
Resultat<structures::AuthenticatedContent> signer_contenu(
    structures::WireFormat wire_format, structures::FramedContent contenu,
    const structures::GroupContext& contexte, Vue graine_signature,
    std::optional<Octets> confirmation_tag = std::nullopt);
structures::AuthenticatedContent signer_contenu(
    structures::WireFormat wire_format, structures::FramedContent contenu,
    const structures::GroupContext& contexte, const primitives::CleSignature& cle,
    std::optional<Octets> confirmation_tag = std::nullopt);
Resultat<void> verifier_signature(const structures::AuthenticatedContent& contenu,
                                  const structures::GroupContext& contexte, Vue cle_publique);

Resultat<structures::PublicMessage> proteger_public(const structures::AuthenticatedContent& contenu,
                                                    const structures::GroupContext& contexte,
                                                    Vue membership_key);
// Checks the group and epoch, the membership tag of a member's message and the signature.
Resultat<structures::AuthenticatedContent> deproteger_public(
    const structures::PublicMessage& message, const structures::GroupContext& contexte,
    Vue membership_key, const CleSignatureDe& cle_signature);

// The content is taken by value: a sender done with it moves it in, and a long text is then not
// copied once more into what is encrypted.
Resultat<structures::PrivateMessage> proteger_prive(structures::AuthenticatedContent contenu,
                                                    Epoque& epoque, Parametres parametres = {});
// Decrypts, checks the padding and the signature; the message key is then dropped.
Resultat<structures::AuthenticatedContent> deproteger_prive(
    const structures::PrivateMessage& message, Epoque& epoque, const CleSignatureDe& cle_signature);

}  // namespace quorlin::mls::protection
