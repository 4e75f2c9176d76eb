/*
 * Gives tests a ready pair of epochs that share a context and secrets but keep separate secret
 * trees, so that the sender's use of a key does not touch the receiver's. A message goes from
 * contenu to signer, then through chiffrer to dechiffrer, which looks up the sender's key with
 * cle_de. Members are initialised in the order they are declared, so the context, secrets and
 * trees must stay above the epochs built from them.
 */
#pragma once
// A group of two members in one epoch, as the protection tests and the benchmark use it: leaf 1
// sends, leaf 0 receives, and each side holds its own secret tree, as two devices do.

#include <optional>
#include <string_view>

#include "mls/arbre_secrets.hpp"
#include "mls/primitives.hpp"
#include "mls/protection.hpp"

namespace quorlin::mls::essais {

struct GroupeDeux {
    using GroupContext = structures::GroupContext;

    // Needed because declaring the copy constructor, even deleted, suppresses the implicit default
    // one.
    GroupeDeux() = default;
    // The epochs point into this object.
    GroupeDeux(const GroupeDeux&) = delete;
    GroupeDeux& operator=(const GroupeDeux&) = delete;

    GroupContext contexte{structures::ProtocolVersion::mls10,
                          structures::CipherSuite::mls_128_dhkemx25519_aes128gcm_sha256_ed25519,
                          Octets{'g', 'r', 'o', 'u', 'p', 'e'}, 7, Octets(32, 1), Octets(32, 2), {}};
    Secret encryption_secret = primitives::secret_aleatoire(primitives::NH);
    Secret sender_data_secret = primitives::secret_aleatoire(primitives::NH);
    Secret membership_key = primitives::secret_aleatoire(primitives::NH);
    primitives::Paire signature = primitives::generer_signature();
    arbre_secrets::ArbreSecrets arbre_emetteur{encryption_secret, 2};
    arbre_secrets::ArbreSecrets arbre_recepteur{encryption_secret, 2};
    protection::Epoque emetteur{contexte, sender_data_secret, membership_key, arbre_emetteur};
    protection::Epoque recepteur{contexte, sender_data_secret, membership_key, arbre_recepteur};
    // Only leaf 1 has a key the receiver knows.
    protection::CleSignatureDe cle_de = [this](const structures::Sender& s) -> Resultat<Octets> {
        // si gives a null pointer when the sender is of another type, so that is tested before the
        // leaf number is read.
        const std::uint32_t* feuille = s.si<structures::SenderType::member>();
        if (feuille != nullptr && *feuille == 1) return signature.publique;
        return erreur("expéditeur inconnu");
    };

    static structures::Contenu application(Octets texte) {
        return structures::Contenu::de<structures::ContentType::application>(std::move(texte));
    }
    structures::FramedContent contenu(structures::Contenu corps, Octets authenticated_data = {}) {
        return {contexte.group_id, contexte.epoch,
                structures::Sender::de<structures::SenderType::member>(1u),
                std::move(authenticated_data), std::move(corps)};
    }
    structures::AuthenticatedContent signer(structures::WireFormat format,
                                            structures::FramedContent c) {
        // The confirmation tag goes with commits only: encoding it with another content type
        // throws.
        std::optional<Octets> confirmation;
        if (type_de(c) == structures::ContentType::commit) confirmation = Octets(32, 0xcf);
        return protection::signer_contenu(format, std::move(c), contexte, signature.privee,
                                          confirmation)
            .valeur();
    }
    // The wire format is part of what is signed, so the content is signed as a private message
    // before it is encrypted.
    structures::PrivateMessage chiffrer(structures::FramedContent c) {
        return protection::proteger_prive(
                   signer(structures::WireFormat::private_message, std::move(c)), emetteur)
            .valeur();
    }
    Resultat<structures::AuthenticatedContent> dechiffrer(const structures::PrivateMessage& m) {
        return protection::deproteger_prive(m, recepteur, cle_de);
    }
};

}  // namespace quorlin::mls::essais
