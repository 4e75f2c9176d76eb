#include "mls/etiquettes.hpp"

#include <string>

#include "mls/hpke.hpp"
#include "mls/primitives.hpp"

namespace quorlin::mls::etiquettes {

namespace {

using namespace structures;

std::string avec_version(std::string_view etiquette) {
    std::string complete = "MLS 1.0 ";
    complete += etiquette;
    return complete;
}

}  // namespace

Secret etendre(Vue secret, std::string_view etiquette, Vue contexte, std::size_t longueur) {
    std::string complete = avec_version(etiquette);
    KDFLabel info{static_cast<std::uint16_t>(longueur), octets::vue(complete), contexte};
    return primitives::etendre(secret, codec::encoder(info), longueur);
}

Secret deriver_secret(Vue secret, std::string_view etiquette) {
    return etendre(secret, etiquette, {}, primitives::NH);
}

Secret deriver_secret_arbre(Vue secret, std::string_view etiquette, std::uint32_t generation,
                            std::size_t longueur) {
    return etendre(secret, etiquette, codec::encoder(generation), longueur);
}

Resultat<Octets> signer(Vue graine, std::string_view etiquette, Vue contenu) {
    auto cle = primitives::CleSignature::depuis_graine(graine);
    if (!cle) return erreur(std::move(cle).erreur());
    return signer(*cle, etiquette, contenu);
}

Octets signer(const primitives::CleSignature& cle, std::string_view etiquette, Vue contenu) {
    std::string complete = avec_version(etiquette);
    return cle.signer(codec::encoder(SignContent{octets::vue(complete), contenu}));
}

Resultat<void> verifier(Vue publique, std::string_view etiquette, Vue contenu, Vue signature) {
    std::string complete = avec_version(etiquette);
    return primitives::verifier(
        publique, codec::encoder(SignContent{octets::vue(complete), contenu}), signature);
}

Resultat<HPKECiphertext> chiffrer(Vue publique, std::string_view etiquette, Vue contexte,
                                  Vue clair) {
    std::string complete = avec_version(etiquette);
    Octets info = codec::encoder(EncryptContext{octets::vue(complete), contexte});
    auto scelle = hpke::sceller(publique, info, {}, clair);
    if (!scelle) return erreur(std::move(scelle).erreur());
    return HPKECiphertext{std::move(scelle->enc), std::move(scelle->chiffre)};
}

Resultat<Secret> dechiffrer(Vue privee, std::string_view etiquette, Vue contexte,
                            const HPKECiphertext& chiffre) {
    std::string complete = avec_version(etiquette);
    Octets info = codec::encoder(EncryptContext{octets::vue(complete), contexte});
    return hpke::ouvrir(chiffre.kem_output, privee, info, {}, chiffre.ciphertext);
}

Octets hacher_reference(std::string_view etiquette, Vue valeur) {
    return primitives::hacher(codec::encoder(RefHashInput{octets::vue(etiquette), valeur}));
}

Octets reference_key_package(const KeyPackage& key_package) {
    return hacher_reference("MLS 1.0 KeyPackage Reference", codec::encoder(key_package));
}

Octets reference_proposition(const AuthenticatedContent& proposition) {
    return hacher_reference("MLS 1.0 Proposal Reference", codec::encoder(proposition));
}

}  // namespace quorlin::mls::etiquettes
