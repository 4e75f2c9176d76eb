/*
 * Implements HPKE in base mode: an X25519 exchange is hashed into a shared secret, which the key
 * schedule expands into the AEAD key, base nonce and export secret of a Contexte. Sender and
 * receiver reach the same Contexte from opposite halves of the exchange. Each side then counts
 * messages for itself, so they must be opened in the order they were sealed.
 */
#include "mls/hpke.hpp"

#include <limits>
#include <stdexcept>
#include <string_view>

namespace quorlin::mls::hpke {

namespace {

using primitives::NH;
using primitives::NK;
using primitives::NN;

// Identifiers of the KEM (0x0020), the KDF (0x0001) and the AEAD (0x0001).
constexpr std::uint8_t SUITE_KEM[] = {'K', 'E', 'M', 0x00, 0x20};
constexpr std::uint8_t SUITE_HPKE[] = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x01};
constexpr std::string_view VERSION = "HPKE-v1";
constexpr std::uint8_t MODE_BASE = 0x00;

Secret extraire_etiquete(Vue suite, Vue sel, std::string_view etiquette, Vue materiau) {
    auto entree =
        octets::concatener<Secret>({octets::vue(VERSION), suite, octets::vue(etiquette), materiau});
    return primitives::extraire(sel, entree);
}

Secret etendre_etiquete(Vue suite, Vue prk, std::string_view etiquette, Vue info,
                        std::size_t longueur) {
    // The length goes in as two big-endian bytes, so 32 becomes 00 20. The cast cannot hide an
    // oversized request, because etendre throws above 255 * NH = 8160 bytes.
    const std::uint8_t taille[] = {static_cast<std::uint8_t>(longueur >> 8),
                                   static_cast<std::uint8_t>(longueur)};
    Octets entree =
        octets::concatener({taille, octets::vue(VERSION), suite, octets::vue(etiquette), info});
    return primitives::etendre(prk, entree, longueur);
}

Secret extraire_et_etendre(Vue dh, Vue contexte_kem) {
    Secret prk = extraire_etiquete(SUITE_KEM, {}, "eae_prk", dh);
    return etendre_etiquete(SUITE_KEM, prk, "shared_secret", contexte_kem, NH);
}

}  // namespace

Contexte planifier(Vue secret_partage, Vue info) {
    Secret psk_id_hash = extraire_etiquete(SUITE_HPKE, {}, "psk_id_hash", {});
    Secret info_hash = extraire_etiquete(SUITE_HPKE, {}, "info_hash", info);
    Octets contexte = octets::concatener({Vue(&MODE_BASE, 1), psk_id_hash, info_hash});
    // Here the shared secret is the salt and the input is empty, the reverse of the KEM step,
    // where the DH result is the input.
    Secret secret = extraire_etiquete(SUITE_HPKE, secret_partage, "secret", {});
    Contexte c;
    c.cle_ = etendre_etiquete(SUITE_HPKE, secret, "key", contexte, NK);
    c.nonce_base_ = etendre_etiquete(SUITE_HPKE, secret, "base_nonce", contexte, NN);
    c.secret_export_ = etendre_etiquete(SUITE_HPKE, secret, "exp", contexte, NH);
    return c;
}

Secret Contexte::nonce_courant() const {
    Secret nonce = nonce_base_;
    // XORs the counter, big-endian, into the last eight bytes. With sequence_ = 258 (0x0102), the
    // last byte is XORed with 0x02 and the one before with 0x01; at 0 the nonce is the base nonce
    // itself.
    for (std::size_t i = 0; i < sizeof(sequence_); ++i)
        nonce.data()[NN - 1 - i] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
    return nonce;
}

Octets Contexte::sceller(Vue aad, Vue clair) {
    // Refusing at the maximum keeps the increment below from wrapping to 0, which would reuse a
    // nonce under the same key.
    if (sequence_ == std::numeric_limits<std::uint64_t>::max())
        throw std::overflow_error("HPKE : numéro de message épuisé");
    Octets chiffre = primitives::sceller(cle_, nonce_courant(), aad, clair);
    ++sequence_;
    return chiffre;
}

Resultat<Secret> Contexte::ouvrir(Vue aad, Vue chiffre) {
    if (sequence_ == std::numeric_limits<std::uint64_t>::max())
        return erreur("HPKE : numéro de message épuisé");
    auto clair = primitives::ouvrir_secret(cle_, nonce_courant(), aad, chiffre);
    // A failed opening leaves the counter alone, so a forged or damaged message does not put the
    // receiver out of step with the sender.
    if (clair) ++sequence_;
    return clair;
}

Secret Contexte::exporter(Vue contexte, std::size_t longueur) const {
    return etendre_etiquete(SUITE_HPKE, secret_export_, "sec", contexte, longueur);
}

Resultat<Emetteur> preparer_emetteur(Vue publique_destinataire, Vue info) {
    primitives::Paire ephemere = primitives::generer_dh();
    auto dh = primitives::echanger_dh(ephemere.privee, publique_destinataire);
    if (!dh) return erreur(std::move(dh).erreur());
    // The ephemeral key comes first, then the recipient's. The receiver must concatenate in the
    // same order or the two sides derive different secrets.
    Octets contexte_kem = octets::concatener({ephemere.publique, publique_destinataire});
    Secret partage = extraire_et_etendre(*dh, contexte_kem);
    return Emetteur{std::move(ephemere.publique), planifier(partage, info)};
}

Resultat<Contexte> preparer_destinataire(Vue enc, Vue privee_destinataire, Vue info) {
    // The receiver recomputes its own public key because the sender hashed it into contexte_kem.
    auto publique = primitives::publique_dh(privee_destinataire);
    if (!publique) return erreur(std::move(publique).erreur());
    auto dh = primitives::echanger_dh(privee_destinataire, enc);
    if (!dh) return erreur(std::move(dh).erreur());
    Octets contexte_kem = octets::concatener({enc, *publique});
    return planifier(extraire_et_etendre(*dh, contexte_kem), info);
}

// Each call makes a new ephemeral pair and uses its context once, at sequence 0. The recipient
// needs the returned enc to open the message.
Resultat<Scelle> sceller(Vue publique_destinataire, Vue info, Vue aad, Vue clair) {
    auto emetteur = preparer_emetteur(publique_destinataire, info);
    if (!emetteur) return erreur(std::move(emetteur).erreur());
    Octets chiffre = emetteur->contexte.sceller(aad, clair);
    return Scelle{std::move(emetteur->enc), std::move(chiffre)};
}

Resultat<Secret> ouvrir(Vue enc, Vue privee_destinataire, Vue info, Vue aad, Vue chiffre) {
    auto contexte = preparer_destinataire(enc, privee_destinataire, info);
    if (!contexte) return erreur(std::move(contexte).erreur());
    return contexte->ouvrir(aad, chiffre);
}

primitives::Paire deriver_paire(Vue graine) {
    Secret prk = extraire_etiquete(SUITE_KEM, {}, "dkp_prk", graine);
    Secret privee = etendre_etiquete(SUITE_KEM, prk, "sk", {}, primitives::TAILLE_CLE_DH);
    // The unchecked valeur() relies on privee having exactly TAILLE_CLE_DH bytes, and X25519 takes
    // any string of that size.
    Octets publique = primitives::publique_dh(privee).valeur();
    return {std::move(privee), std::move(publique)};
}

}  // namespace quorlin::mls::hpke
