/*
 * Signs MLS content and wraps it for sending, either in clear with a membership tag or encrypted,
 * and undoes both on receipt. The signing step yields an AuthenticatedContent that one of the two
 * protecting functions turns into a message, so the wire format must be chosen before signing.
 * Receipt checks group and epoch first, then the tag or the decryption, and last the signature,
 * whose key the caller supplies from the sender. Nothing is kept here between calls: the private
 * path works on the secret tree inside the caller's Epoque.
 */
#include "mls/protection.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "mls/etiquettes.hpp"
#include "mls/primitives.hpp"

namespace quorlin::mls::protection {

namespace {

using namespace structures;

// Builds the exact bytes that are signed, for signing and verification alike, so both sides must
// pass the same wire format and context. The TBS only borrows its arguments by pointer, which
// holds because encoding finishes before the return.
Octets a_signer(WireFormat wire_format, const FramedContent& contenu,
                const GroupContext& contexte) {
    FramedContentTBS tbs{ProtocolVersion::mls10, wire_format, &contenu, nullptr};
    SenderType type = contenu.sender.type();
    // For the other sender types the context stays null, so their signature does not depend on the
    // group context.
    if (type == SenderType::member || type == SenderType::new_member_commit)
        tbs.context = &contexte;
    return codec::encoder(tbs);
}

// The MAC covers the auth data as well as the content, so the signature and any confirmation tag
// must already be in place. Unlike a_signer, it puts the context in unconditionally; callers here
// use it for member senders alone.
Octets membership_tag(const AuthenticatedContent& contenu, const GroupContext& contexte,
                      Vue membership_key) {
    FramedContentTBS tbs{ProtocolVersion::mls10, contenu.wire_format, &contenu.content, &contexte};
    AuthenticatedContentTBM tbm{&tbs, &contenu.auth};
    return primitives::mac(membership_key, codec::encoder(tbm));
}

Resultat<void> dans_epoque(Vue group_id, std::uint64_t epoch, const GroupContext& contexte) {
    // The group is compared first because an epoch number means something only within its own
    // group.
    if (!std::ranges::equal(group_id, contexte.group_id))
        return erreur("message d'un autre groupe");
    if (epoch != contexte.epoch) return erreur("message d'une autre époque");
    return {};
}

// Proposals and commits both fall to the handshake ratchet. Sender and receiver must map a type
// the same way, or they would derive different keys.
arbre_secrets::Ratchet ratchet_de(ContentType type) {
    return type == ContentType::application ? arbre_secrets::Ratchet::application
                                            : arbre_secrets::Ratchet::handshake;
}

// The reuse guard makes the nonce unique even if two senders ever held the same key state.
void garder(Secret& nonce, const std::array<std::uint8_t, 4>& garde) {
    // XOR is its own inverse, so sender and receiver run the same step on the same derived nonce.
    // A byte 0x5A with guard byte 0x0F becomes 0x55 on both sides; bytes past the fourth are
    // untouched.
    for (std::size_t i = 0; i < garde.size(); ++i) nonce.data()[i] ^= garde[i];
}

// Binds the clear header fields to the ciphertext: altering one of them in transit makes the
// opening fail.
Octets aad_contenu(const PrivateMessage& m) {
    return codec::encoder(
        PrivateContentAAD{m.group_id, m.epoch, m.content_type, m.authenticated_data});
}

Octets aad_expediteur(Vue group_id, std::uint64_t epoch, ContentType type) {
    return codec::encoder(SenderDataAAD{group_id, epoch, type});
}

// Puts the failed step in front of the inner error's text and drops the success type T, so the
// result fits whatever the caller returns. The result passed in must hold an error.
template <class T>
Erreur<std::string> refus(std::string_view quoi, Resultat<T>&& echec) {
    return erreur(std::string(quoi) + " : " + std::move(echec).erreur());
}

}  // namespace

// A seed that gives no key comes back as an error, whereas a misplaced confirmation tag still
// throws from the overload below.
Resultat<AuthenticatedContent> signer_contenu(WireFormat wire_format, FramedContent contenu,
                                              const GroupContext& contexte, Vue graine_signature,
                                              std::optional<Octets> confirmation_tag) {
    auto cle = primitives::CleSignature::depuis_graine(graine_signature);
    if (!cle) return erreur(std::move(cle).erreur());
    return signer_contenu(wire_format, std::move(contenu), contexte, *cle,
                          std::move(confirmation_tag));
}

AuthenticatedContent signer_contenu(WireFormat wire_format, FramedContent contenu,
                                    const GroupContext& contexte,
                                    const primitives::CleSignature& cle,
                                    std::optional<Octets> confirmation_tag) {
    // Throws on either mismatch: a commit without a tag, or a proposal or application message with
    // one.
    if (confirmation_tag.has_value() != (type_de(contenu) == ContentType::commit))
        throw std::invalid_argument("étiquette de confirmation exigée pour un commit et lui seul");
    // The signature must be computed before the return statement moves the content away.
    Octets signature =
        etiquettes::signer(cle, "FramedContentTBS", a_signer(wire_format, contenu, contexte));
    return AuthenticatedContent{wire_format, std::move(contenu),
                                FramedContentAuthData{std::move(signature), std::move(confirmation_tag)}};
}

// Rebuilds the signed bytes from the content's own wire format, so content signed for one format
// does not verify under the other.
Resultat<void> verifier_signature(const AuthenticatedContent& contenu, const GroupContext& contexte,
                                  Vue cle_publique) {
    return etiquettes::verifier(cle_publique, "FramedContentTBS",
                                a_signer(contenu.wire_format, contenu.content, contexte),
                                contenu.auth.signature);
}

// Copies the content and auth data, leaving the caller's object intact. For a sender that is not a
// member, the tag stays empty and the membership key is not used.
Resultat<PublicMessage> proteger_public(const AuthenticatedContent& contenu,
                                        const GroupContext& contexte, Vue membership_key) {
    if (contenu.wire_format != WireFormat::public_message)
        throw std::invalid_argument("contenu signé pour un autre format");
    if (type_de(contenu.content) == ContentType::application)
        return erreur("un message applicatif ne part jamais en clair");
    PublicMessage message{contenu.content, contenu.auth, std::nullopt};
    if (contenu.content.sender.type() == SenderType::member)
        message.membership_tag = membership_tag(contenu, contexte, membership_key);
    return message;
}

Resultat<AuthenticatedContent> deproteger_public(const PublicMessage& message,
                                                 const GroupContext& contexte, Vue membership_key,
                                                 const CleSignatureDe& cle_signature) {
    auto epoque = dans_epoque(message.content.group_id, message.content.epoch, contexte);
    if (!epoque) return erreur(std::move(epoque).erreur());
    if (type_de(message.content) == ContentType::application)
        return erreur("message applicatif en clair refusé");
    // The wire format is put back here because both the tag and the signature cover it.
    AuthenticatedContent contenu{WireFormat::public_message, message.content, message.auth};
    // A member's message with no tag is refused just like one with a wrong tag, before the
    // signature key is even looked up.
    if (contenu.content.sender.type() == SenderType::member &&
        (!message.membership_tag ||
         !octets::egaux(membership_tag(contenu, contexte, membership_key),
                        *message.membership_tag)))
        return erreur("étiquette d'appartenance invalide");
    auto cle = cle_signature(contenu.content.sender);
    if (!cle) return erreur(std::move(cle).erreur());
    auto signature = verifier_signature(contenu, contexte, *cle);
    if (!signature) return erreur(std::move(signature).erreur());
    return contenu;
}

// Takes the content by value because its parts are moved into the plaintext. The preconditions
// throw before the tree is asked for a key, so a misused call leaves the ratchet as it was.
Resultat<PrivateMessage> proteger_prive(AuthenticatedContent contenu, Epoque& epoque,
                                        Parametres parametres) {
    FramedContent& c = contenu.content;
    const std::uint32_t* feuille = c.sender.si<SenderType::member>();
    if (contenu.wire_format != WireFormat::private_message || feuille == nullptr)
        throw std::invalid_argument("seul un membre chiffre un contenu signé pour ce format");
    if (!dans_epoque(c.group_id, c.epoch, epoque.contexte))
        throw std::invalid_argument("contenu d'une autre époque");
    // Read now, since the content it is derived from is moved out below.
    ContentType type = type_de(c);
    auto cle = epoque.arbre.cle_envoi(*feuille, ratchet_de(type));
    if (!cle) return erreur(std::move(cle).erreur());

    PrivateMessageContent interieur{std::move(c.content_type), std::move(contenu.auth), {}};
    Octets clair = codec::encoder(interieur, type);
    // Zero padding up to a multiple of the block hides the exact length. With a block of 32, 70
    // bytes leave 6 over and grow to 70 + 32 - 6 = 96; a size already on the boundary is kept, and
    // a block of 0 turns padding off.
    if (parametres.bloc_bourrage != 0 && clair.size() % parametres.bloc_bourrage != 0)
        clair.resize(
            clair.size() + parametres.bloc_bourrage - clair.size() % parametres.bloc_bourrage, 0);

    // The generation and guard travel with the leaf index so that the receiver can find the same
    // key and rebuild the same nonce.
    SenderData expediteur{*feuille, cle->generation, {}};
    Octets garde = primitives::aleatoire(expediteur.reuse_guard.size());
    std::copy(garde.begin(), garde.end(), expediteur.reuse_guard.begin());
    garder(cle->nonce, expediteur.reuse_guard);

    PrivateMessage message{c.group_id, c.epoch, type, c.authenticated_data, {}, {}};
    message.ciphertext = primitives::sceller(cle->cle, cle->nonce, aad_contenu(message), clair);
    // The content must be sealed first, because the key and nonce for the sender data are derived
    // from its ciphertext.
    message.encrypted_sender_data = primitives::sceller(
        arbre_secrets::cle_sender_data(epoque.sender_data_secret, message.ciphertext),
        arbre_secrets::nonce_sender_data(epoque.sender_data_secret, message.ciphertext),
        aad_expediteur(c.group_id, c.epoch, type), codec::encoder(expediteur));
    return message;
}

Resultat<AuthenticatedContent> deproteger_prive(const PrivateMessage& message, Epoque& epoque,
                                                const CleSignatureDe& cle_signature) {
    auto dans = dans_epoque(message.group_id, message.epoch, epoque.contexte);
    if (!dans) return erreur(std::move(dans).erreur());

    // The sender data is opened first: without its leaf index and generation, the content key
    // cannot be chosen.
    auto clair_expediteur = primitives::ouvrir(
        arbre_secrets::cle_sender_data(epoque.sender_data_secret, message.ciphertext),
        arbre_secrets::nonce_sender_data(epoque.sender_data_secret, message.ciphertext),
        aad_expediteur(message.group_id, message.epoch, message.content_type),
        message.encrypted_sender_data);
    if (!clair_expediteur) return refus("expéditeur indéchiffrable", std::move(clair_expediteur));
    auto expediteur = codec::decoder<SenderData>(*clair_expediteur);
    if (!expediteur) return refus("expéditeur illisible", std::move(expediteur));

    arbre_secrets::Ratchet ratchet = ratchet_de(message.content_type);
    auto cle = epoque.arbre.cle_reception(expediteur->leaf_index, ratchet, expediteur->generation);
    if (!cle) return erreur(std::move(cle).erreur());
    garder(cle->nonce, expediteur->reuse_guard);
    auto clair = primitives::ouvrir(cle->cle, cle->nonce, aad_contenu(message), message.ciphertext);
    if (!clair) return refus("message indéchiffrable", std::move(clair));
    // Reached only once the content has opened, so a forged or damaged message returns earlier and
    // does not use up the generation. Later failures do not bring the key back.
    epoque.arbre.oublier(expediteur->leaf_index, ratchet, expediteur->generation);

    // The content type is passed in because it travels in the header, not in the plaintext.
    auto interieur = codec::decoder<PrivateMessageContent>(*clair, message.content_type);
    if (!interieur) return refus("contenu illisible", std::move(interieur));
    // Rebuilds what the sender signed, from the clear header, the decrypted leaf index and the
    // decrypted content; a difference in any of them makes the signature check below fail.
    AuthenticatedContent contenu{
        WireFormat::private_message,
        FramedContent{message.group_id, message.epoch,
                      Sender::de<SenderType::member>(expediteur->leaf_index),
                      message.authenticated_data, std::move(interieur->content)},
        std::move(interieur->auth)};
    auto cle_publique = cle_signature(contenu.content.sender);
    if (!cle_publique) return erreur(std::move(cle_publique).erreur());
    auto signature = verifier_signature(contenu, epoque.contexte, *cle_publique);
    if (!signature) return erreur(std::move(signature).erreur());
    return contenu;
}

}  // namespace quorlin::mls::protection
