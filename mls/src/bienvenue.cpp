#include "mls/bienvenue.hpp"

#include <algorithm>

#include "mls/etiquettes.hpp"
#include "mls/primitives.hpp"
#include "mls/transcription.hpp"

namespace quorlin::mls::bienvenue {

namespace {

using namespace structures;

struct CleNonce {
    Secret cle;
    Secret nonce;
};

CleNonce cle_welcome(Vue joiner_secret, Vue psk_secret) {
    Secret secret = calendrier::welcome_secret(joiner_secret, psk_secret);
    return {etiquettes::etendre(secret, "key", {}, primitives::NK),
            etiquettes::etendre(secret, "nonce", {}, primitives::NN)};
}

}  // namespace

Resultat<GroupSecrets> dechiffrer_secrets(const Welcome& welcome, const KeyPackage& key_package,
                                          Vue init_privee) {
    if (welcome.cipher_suite != CipherSuite::mls_128_dhkemx25519_aes128gcm_sha256_ed25519 ||
        key_package.cipher_suite != welcome.cipher_suite)
        return erreur("suite de chiffrement non prise en charge");
    Octets reference = etiquettes::reference_key_package(key_package);
    auto entree = std::ranges::find_if(
        welcome.secrets, [&](const EncryptedGroupSecrets& s) { return s.new_member == reference; });
    if (entree == welcome.secrets.end()) return erreur("Welcome sans secrets pour ce key package");
    auto clair = etiquettes::dechiffrer(init_privee, "Welcome", welcome.encrypted_group_info,
                                        entree->encrypted_group_secrets);
    if (!clair) return erreur("secrets du Welcome indéchiffrables : " + std::move(clair).erreur());
    auto secrets = codec::decoder<GroupSecrets>(*clair);
    if (!secrets) return erreur("secrets du Welcome illisibles : " + std::move(secrets).erreur());
    return secrets;
}

Resultat<GroupInfo> dechiffrer_group_info(const Welcome& welcome, Vue joiner_secret,
                                          Vue psk_secret) {
    CleNonce cle = cle_welcome(joiner_secret, psk_secret);
    auto clair = primitives::ouvrir(cle.cle, cle.nonce, {}, welcome.encrypted_group_info);
    if (!clair) return erreur("informations du groupe indéchiffrables");
    auto info = codec::decoder<GroupInfo>(*clair);
    if (!info) return erreur("informations du groupe illisibles : " + std::move(info).erreur());
    return info;
}

Octets chiffrer_group_info(const GroupInfo& group_info, Vue joiner_secret, Vue psk_secret) {
    CleNonce cle = cle_welcome(joiner_secret, psk_secret);
    return primitives::sceller(cle.cle, cle.nonce, {}, codec::encoder(group_info));
}

Resultat<void> verifier_signature(const GroupInfo& group_info, Vue cle_signataire) {
    return etiquettes::verifier(cle_signataire, "GroupInfoTBS", codec::encoder_a_signer(group_info),
                                group_info.signature);
}

Resultat<calendrier::SecretsEpoque> verifier_confirmation(const GroupInfo& group_info,
                                                          Vue joiner_secret, Vue psk_secret) {
    calendrier::SecretsEpoque epoque =
        calendrier::deriver_depuis_joiner(joiner_secret, psk_secret, group_info.group_context);
    auto confirmation = transcription::verifier_confirmation(
        epoque.confirmation_key, group_info.group_context.confirmed_transcript_hash,
        group_info.confirmation_tag);
    if (!confirmation) return erreur(std::move(confirmation).erreur());
    return epoque;
}

}  // namespace quorlin::mls::bienvenue
