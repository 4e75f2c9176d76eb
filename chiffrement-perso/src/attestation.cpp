/*
 * Signs and checks, with an account's master key, the statement that a device's signature key
 * belongs to that account and device. Signing and checking both validate the ids and build their
 * text through `texte_attestation`, so any change to that text invalidates the attestations
 * already issued. The same master key also signs cancellation texts. Keys and signatures travel as
 * base64url text and are decoded and checked before use, while `marquer_cle_verifiee` records in
 * the key book that a contact's key was verified.
 */
#include "chiffrement_perso/attestation.hpp"

#include <stdexcept>

#include "chiffrement_perso/encodage.hpp"
#include "chiffrement_perso/etiquettes.hpp"
#include "chiffrement_perso/primitives.hpp"
#include "mls/primitives.hpp"
#include "unicode.hpp"

namespace quorlin::perso::attestation {

namespace {

using erreurs::erreur;

// Sizes in bytes of the decoded values, as Ed25519 fixes them, not of their base64url text.
constexpr std::size_t TAILLE_CLE = 32;
constexpr std::size_t TAILLE_SIGNATURE = 64;

std::string signer(const CleMaitresse& cle, const Octets& texte) {
    auto signature = mls::primitives::signer(cle.graine, texte);
    // A master key always holds a 32-byte seed, so signing cannot be refused.
    if (!signature) throw std::logic_error("signature par la clé maîtresse");
    return encodage::encoder_base64_url(*signature);
}

}  // namespace

// Refuses control characters (below U+0020, and U+007F to U+009F) and the replacement character
// U+FFFD. An empty id passes, as does one with "/": callers that cannot take those check for them,
// as `composant_chemin` and `valider_identifiants` do.
bool identifiant_valide(std::string_view id) {
    for (char32_t c : unicode::points(id))
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U'\uFFFD') return false;
    return true;
}

CleMaitresse generer_cle_maitresse() {
    auto paire = mls::primitives::generer_signature();
    return {std::move(paire.privee), std::move(paire.publique)};
}

// The public half is derived from the seed rather than taken from the caller, so the two cannot
// disagree.
ResultatPerso<CleMaitresse> charger_cle_maitresse(Vue graine) {
    if (graine.size() != TAILLE_CLE) return erreur(erreurs::FormatInvalide{"clé maîtresse"});
    auto publique = mls::primitives::publique_signature(graine);
    if (!publique) return erreur(erreurs::FormatInvalide{"clé maîtresse"});
    return CleMaitresse{Secret(graine), std::move(publique).valeur()};
}

ResultatPerso<void> valider_identifiants(std::string_view compte_id, std::string_view appareil_id) {
    // The account may not contain "/" because an identity is split at its first one: otherwise
    // account "a/b" with device "c" and account "a" with device "b/c" would both read "a/b/c".
    if (compte_id.find('/') != std::string_view::npos || !identifiant_valide(compte_id) ||
        !identifiant_valide(appareil_id))
        return erreur(erreurs::FormatInvalide{"identifiant"});
    return {};
}

// Takes the key as bytes and encodes it here, so both sides sign and check one spelling of it.
Octets texte_attestation(std::string_view compte_id, std::string_view appareil_id, Vue cle) {
    return etiquettes::texte_etiquete(etiquettes::ATTESTATION,
                                      {compte_id, appareil_id, encodage::encoder_base64_url(cle)});
}

ResultatPerso<std::string> signer_attestation(const CleMaitresse& cle_maitresse,
                                              std::string_view compte_id,
                                              std::string_view appareil_id, Vue cle) {
    if (auto valide = valider_identifiants(compte_id, appareil_id); !valide)
        return erreur(valide.erreur());
    return signer(cle_maitresse, texte_attestation(compte_id, appareil_id, cle));
}

// The signature is checked against the master key the record itself carries. Success shows that
// this key vouches for the device, not that it is the account's key: the caller must compare it
// with the one it knows, as `fusionner_compte` does.
ResultatPerso<void> verifier_attestation(const AppareilPublic& appareil) {
    auto cle_maitre = decoder_cle_verification(appareil.cleMaitre);
    if (!cle_maitre) return erreur(std::move(cle_maitre).erreur());
    auto signature = decoder_signature(appareil.attestation);
    if (!signature) return erreur(std::move(signature).erreur());
    auto cle = encodage::decoder_base64_url(appareil.cleSignature);
    if (!cle) return erreur(std::move(cle).erreur());
    if (cle->size() != TAILLE_CLE) return erreur(erreurs::AppareilNonAtteste{});
    // A device key of small order would let anybody sign in the device's name.
    if (!mls::primitives::point_ed25519_acceptable(*cle)) return erreur(erreurs::FormatInvalide{"clé publique"});
    if (auto valide = valider_identifiants(appareil.compteId, appareil.appareilId); !valide)
        return erreur(valide.erreur());
    if (!mls::primitives::verifier(*cle_maitre,
                                   texte_attestation(appareil.compteId, appareil.appareilId, *cle),
                                   *signature))
        return erreur(erreurs::AppareilNonAtteste{});
    return {};
}

ResultatPerso<Octets> decoder_cle_verification(std::string_view texte) {
    auto cle = encodage::decoder_base64_url(texte);
    if (!cle) return cle;
    if (!mls::primitives::point_ed25519_acceptable(*cle))
        return erreur(erreurs::FormatInvalide{"clé publique"});
    return cle;
}

// Checks the form alone, 64 bytes once decoded; whether the signature holds is for the caller to
// verify.
ResultatPerso<Octets> decoder_signature(std::string_view texte) {
    auto signature = encodage::decoder_base64_url(texte);
    if (!signature) return signature;
    if (signature->size() != TAILLE_SIGNATURE) return erreur(erreurs::SignatureInvalide{});
    return signature;
}

// Uses a label of its own, apart from the attestation's, so that a signature made for one purpose
// does not serve the other. The pending key goes in as the text received, so signer and verifier
// need the same characters.
Octets texte_annulation(std::string_view compte_id, std::string_view cle_en_attente) {
    return etiquettes::texte_etiquete(etiquettes::ANNULATION, {compte_id, cle_en_attente});
}

std::string signer_annulation(const CleMaitresse& cle_maitresse, std::string_view compte_id,
                              std::string_view cle_en_attente) {
    return signer(cle_maitresse, texte_annulation(compte_id, cle_en_attente));
}

bool marquer_cle_verifiee(CarnetCles& carnet, std::string_view compte_id, std::string_view cle) {
    auto entree = carnet.contacts.find(std::string(compte_id));
    // The key the user verified must still be the one on record: if it has changed in the meantime
    // nothing is marked. An unknown account gives false too, and no entry is created for it.
    if (entree == carnet.contacts.end() || entree->second.cleMaitre != cle) return false;
    entree->second.verifie = true;
    return true;
}

}  // namespace quorlin::perso::attestation
