#pragma once
// The labelled forms of the primitives: every use of a key or a hash in MLS names its purpose, so
// that a value made for one purpose is never accepted for another.

#include <cstdint>
#include <string_view>

#include "mls/octets.hpp"
#include "mls/primitives.hpp"
#include "mls/structures.hpp"

namespace quorlin::mls::etiquettes {

// ExpandWithLabel(secret, label, context, length)
Secret etendre(Vue secret, std::string_view etiquette, Vue contexte, std::size_t longueur);
// DeriveSecret(secret, label)
Secret deriver_secret(Vue secret, std::string_view etiquette);
// DeriveTreeSecret(secret, label, generation, length)
Secret deriver_secret_arbre(Vue secret, std::string_view etiquette, std::uint32_t generation,
                            std::size_t longueur);

// SignWithLabel / VerifyWithLabel
Resultat<Octets> signer(Vue graine, std::string_view etiquette, Vue contenu);
Octets signer(const primitives::CleSignature& cle, std::string_view etiquette, Vue contenu);
Resultat<void> verifier(Vue publique, std::string_view etiquette, Vue contenu, Vue signature);

// EncryptWithLabel / DecryptWithLabel
Resultat<structures::HPKECiphertext> chiffrer(Vue publique, std::string_view etiquette,
                                              Vue contexte, Vue clair);
Resultat<Secret> dechiffrer(Vue privee, std::string_view etiquette, Vue contexte,
                            const structures::HPKECiphertext& chiffre);

// RefHash(label, value), and the two references built on it.
Octets hacher_reference(std::string_view etiquette, Vue valeur);
Octets reference_key_package(const structures::KeyPackage& key_package);
Octets reference_proposition(const structures::AuthenticatedContent& proposition);

}  // namespace quorlin::mls::etiquettes
