/*
 * Creates, stores, finds, retires and checks MLS key packages. A new package is signed and then
 * stored with its private keys under a key built from its reference, so that trouver can later
 * recover those keys from the reference alone. Once used, a package goes through consommer, which
 * erases it unless it is marked as last resort. Packages are checked with valider, which needs no
 * storage.
 */
#include "mls/paquet_cles.hpp"

#include <algorithm>
#include <stdexcept>

#include "mls/arbre_ratchet.hpp"
#include "mls/codec.hpp"
#include "mls/etiquettes.hpp"
#include "mls/primitives.hpp"

namespace quorlin::mls::paquet_cles {

namespace {

using namespace structures;

constexpr std::string_view PREFIXE = "paquet/";

Octets cle_stockage(Vue reference) {
    return octets::concatener({octets::vue(PREFIXE), reference});
}

// The stored form of a key package with its private keys.
struct PaquetStocke {
    KeyPackage key_package;
    Secret init_privee;
    Secret encryption_privee;
    Secret graine_signature;
};
constexpr auto champs(const PaquetStocke*) {
    return std::tuple{&PaquetStocke::key_package, &PaquetStocke::init_privee,
                      &PaquetStocke::encryption_privee, &PaquetStocke::graine_signature};
}

}  // namespace

// Fails when the seed does not have the size of an Ed25519 seed; the public key is derived from
// it, so the two always match.
Resultat<Identite> identite(Vue identite, Vue graine_signature) {
    auto publique = primitives::publique_signature(graine_signature);
    if (!publique) return erreur(std::move(publique).erreur());
    return Identite{Octets(identite.begin(), identite.end()), Secret(graine_signature),
                    std::move(publique).valeur()};
}

// Names the same version and cipher suite that creer writes and valider demands, so a change to
// one must be made in all three.
Capabilities capacites() {
    return {{ProtocolVersion::mls10},
            {CipherSuite::mls_128_dhkemx25519_aes128gcm_sha256_ed25519},
            {ExtensionType::last_resort},
            {},
            {CredentialType::basic}};
}

Resultat<KeyPackage> creer(stockage::Stockage& stockage, const Identite& moi,
                           std::uint64_t maintenant, bool dernier_recours) {
    // Two independent pairs are needed: valider refuses a package whose init_key equals the leaf's
    // encryption_key.
    primitives::Paire init = primitives::generer_dh();
    primitives::Paire chiffrement = primitives::generer_dh();
    KeyPackage paquet;
    paquet.version = ProtocolVersion::mls10;
    paquet.cipher_suite = CipherSuite::mls_128_dhkemx25519_aes128gcm_sha256_ed25519;
    paquet.init_key = init.publique;
    LeafNode& feuille = paquet.leaf_node;
    feuille.encryption_key = chiffrement.publique;
    feuille.signature_key = moi.cle_signature;
    feuille.credential = Credential::de<CredentialType::basic>(moi.identite);
    feuille.capabilities = capacites();
    // The subtraction is clamped because the times are unsigned: if maintenant is smaller than
    // AVANCE_VALIDITE, the start becomes 0 instead of wrapping to a huge value.
    feuille.leaf_node_source = SourceFeuille::de<LeafNodeSource::key_package>(
        Lifetime{maintenant - std::min(maintenant, AVANCE_VALIDITE), maintenant + DUREE_VALIDITE});
    // The leaf must be complete before this call, and signed before the package, whose own
    // signature covers the leaf.
    auto signe = arbre_ratchet::signer_feuille(feuille, moi.graine_signature, {}, 0);
    if (!signe) return erreur(std::move(signe).erreur());
    // Added before the package is signed, since an extension added afterwards would invalidate the
    // signature.
    if (dernier_recours) paquet.extensions.push_back({ExtensionType::last_resort, {}});
    auto signature =
        etiquettes::signer(moi.graine_signature, "KeyPackageTBS", codec::encoder_a_signer(paquet));
    if (!signature) return erreur(std::move(signature).erreur());
    paquet.signature = std::move(signature).valeur();

    // Storing comes after both signatures, so a failure above leaves no record behind. The package
    // is copied here because it is also returned.
    garder(stockage, {paquet, std::move(init.privee), std::move(chiffrement.privee),
                      moi.graine_signature});
    return paquet;
}

void garder(stockage::Stockage& stockage, const PaquetPrive& paquet) {
    PaquetStocke stocke{paquet.key_package, paquet.init_privee, paquet.encryption_privee,
                        paquet.graine_signature};
    stockage.ecrire(cle_stockage(etiquettes::reference_key_package(paquet.key_package)),
                    codec::encoder_secret(stocke));
}

// Gives nullopt both when nothing is stored under the reference and when the stored bytes do not
// decode, so callers cannot tell the two apart.
std::optional<PaquetPrive> trouver(const stockage::Stockage& stockage, Vue reference) {
    auto valeur = stockage.lire(cle_stockage(reference));
    if (!valeur) return std::nullopt;
    Secret octets(*valeur);
    // The buffer read from storage holds private keys in plain bytes. It is wiped as soon as the
    // copy exists, before decoding can return early.
    octets::effacer(valeur->data(), valeur->size());
    auto lu = codec::decoder<PaquetStocke>(octets);
    if (!lu) return std::nullopt;
    return PaquetPrive{std::move(lu->key_package), std::move(lu->init_privee),
                       std::move(lu->encryption_privee), std::move(lu->graine_signature)};
}

bool dernier_recours(const KeyPackage& key_package) {
    return std::ranges::any_of(key_package.extensions, [](const Extension& e) {
        return e.extension_type == ExtensionType::last_resort;
    });
}

void consommer(stockage::Stockage& stockage, const PaquetPrive& paquet) {
    // A last-resort package stays in storage because it may serve again; for the others, erasing
    // the record removes the stored init private key after its use.
    if (dernier_recours(paquet.key_package)) return;
    stockage.effacer(cle_stockage(etiquettes::reference_key_package(paquet.key_package)));
}

Resultat<void> valider(const KeyPackage& paquet, const arbre_ratchet::CadreFeuille& cadre) {
    if (paquet.version != ProtocolVersion::mls10) return erreur("key package d'une autre version");
    if (paquet.cipher_suite != CipherSuite::mls_128_dhkemx25519_aes128gcm_sha256_ed25519)
        return erreur("key package d'une autre suite de chiffrement");
    const LeafNode& feuille = paquet.leaf_node;
    if (paquet.init_key == feuille.encryption_key)
        return erreur("key package dont la clé d'initialisation est celle de la feuille");
    // The verification key comes from the package's own leaf, so success shows that the holder of
    // that key signed this content, not who the holder is.
    if (!etiquettes::verifier(feuille.signature_key, "KeyPackageTBS",
                              codec::encoder_a_signer(paquet), paquet.signature))
        return erreur("signature du key package invalide");
    return arbre_ratchet::valider_feuille(feuille, arbre_ratchet::OrigineFeuille::key_package,
                                          cadre);
}

}  // namespace quorlin::mls::paquet_cles
