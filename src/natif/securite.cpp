/*
 * Sits between the native services and their callers: it checks and reshapes keys, challenges and
 * signatures, and turns biometric answers into a yes, a no or an error text. Signing checks the
 * challenge, puts a fixed prefix before it, finds the public key, then asks the services for a DER
 * signature and returns it in both encodings. The key identifier is computed from the public key
 * each time, so creation, state and signing agree on it without storing it. No state is kept here
 * between calls.
 */
#include "natif/securite.hpp"

#include "commun/base64.hpp"
#include "commun/texte.hpp"

#include <algorithm>
#include <array>

namespace quorlin::natif::securite {
namespace {

constexpr const auto& PREFIXE = services_natifs::PREFIXE_SPKI_P256;


bool caractere_defi(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '=';
}

}  // namespace

std::string preparer_raison_confirmation(std::string_view raison) {
    const auto rognee = commun::texte::rogner(raison);
    if (rognee.empty()) return "Confirmer votre identité";
    return std::string(commun::texte::premiers_caracteres(rognee, 120));
}

// The comparisons are made on an optional, so a missing code equals none of them and falls to the
// last line, as "annule" and unlisted codes do.
std::string traduire_erreur_biometrie(std::optional<std::string_view> code) {
    if (code == "indisponible") return "La confirmation biométrique n'est pas disponible sur ce système.";
    if (code == "bloque")
        return "Biométrie bloquée après trop d'essais : déverrouillez l'appareil avec son code, puis recommencez.";
    if (code == "erreur") return "La confirmation biométrique a échoué.";
    if (code == "biometrie_absente") return "Aucune biométrie n'est réglée sur cet appareil.";
    return "Confirmation biométrique refusée.";
}

std::string identifiant_cle(VueOctets cle_publique) {
    return commun::base64::encoder_hex(commun::crypto::sha256(cle_publique)).substr(0, 32);
}

bool est_spki_p256(VueOctets cle) {
    // The size is tested first, which makes index 26 valid. The layout is 26 bytes of prefix, 04
    // for an uncompressed point, then x and y: 26 + 1 + 64 = 91.
    return cle.size() == 91 && std::equal(PREFIXE.begin(), PREFIXE.end(), cle.begin()) && cle[26] == 0x04;
}

commun::Resultat<Octets> der_vers_p1363(VueOctets der) {
    const auto refus = [] { return commun::erreur(std::string(SIGNATURE_DER_ILLISIBLE)); };
    // Two integers of one byte each already take 2 + 3 + 3 = 8 bytes. Only the short length form
    // is accepted, and it must cover the rest exactly: a 72-byte signature has 70 as its second
    // byte.
    if (der.size() < 8 || der[0] != 0x30 || der[1] >= 128 || der[1] != der.size() - 2) return refus();
    Octets rs(64, 0);
    std::size_t position = 2;
    for (int i = 0; i < 2; ++i) {
        if (position + 2 > der.size() || der[position] != 0x02) return refus();
        const std::size_t longueur = der[position + 1];
        position += 2;
        if (longueur < 1 || longueur >= 128 || position + longueur > der.size()) return refus();
        auto valeur = der.subspan(position, longueur);
        // DER puts a zero before an integer whose top bit is set, or it would read as negative.
        // Dropping it brings a 33-byte value back to 32; a longer one cannot fit its half.
        if (valeur[0] == 0 && longueur > 1 && (valeur[1] & 0x80)) valeur = valeur.subspan(1);
        if (valeur.size() > 32) return refus();
        // Right-aligned, since DER omits leading zeros: a 31-byte s starts at 32 + 32 - 31 = 33
        // and rs[32] stays zero.
        std::copy(valeur.begin(), valeur.end(), rs.begin() + static_cast<long>(32 * i + 32 - valeur.size()));
        position += longueur;
    }
    if (position != der.size()) return refus();
    return rs;
}

commun::Resultat<std::string> lire_defi(std::string_view defi) {
    const auto rogne = commun::texte::rogner(defi);
    if (rogne.size() < 16 || rogne.size() > 512 || !std::all_of(rogne.begin(), rogne.end(), caractere_defi))
        return commun::erreur(std::string(DEFI_ILLISIBLE));
    return std::string(rogne);
}

commun::Resultat<EtatCleAppareil> creer_cle(services_natifs::ServicesNatifs& services) {
    auto cree = services.creer_cle_appareil();
    if (!cree) return commun::erreur(std::move(cree).erreur());
    if (!est_spki_p256(cree->cle_publique)) return commun::erreur(std::string(PAS_P256));
    return EtatCleAppareil{identifiant_cle(cree->cle_publique), commun::base64::encoder_base64(cree->cle_publique),
                           cree->protection};
}

commun::Resultat<EtatCleAppareil> etat_cle(services_natifs::ServicesNatifs& services) {
    auto cle = services.lire_cle_publique_appareil();
    if (!cle) return commun::erreur(std::move(cle).erreur());
    // Having no key is a normal state, so the call succeeds with empty fields.
    if (!*cle) return EtatCleAppareil{};
    return EtatCleAppareil{identifiant_cle(**cle), commun::base64::encoder_base64(**cle), std::nullopt};
}

commun::Resultat<SignatureAppareil> signer_defi(services_natifs::ServicesNatifs& services, std::string_view defi,
                                                std::optional<std::string_view> raison) {
    auto lu = lire_defi(defi);
    if (!lu) return commun::erreur(std::move(lu).erreur());
    const std::string signe = std::string(PREFIXE_SIGNE) + *lu;
    const std::string motif = preparer_raison_confirmation(raison.value_or(RAISON_CONNEXION));
    // Read before signing: it gives the identifier returned below, and a missing key ends the call
    // before the user is prompted.
    auto cle = services.lire_cle_publique_appareil();
    if (!cle) return commun::erreur(std::move(cle).erreur());
    if (!*cle) return commun::erreur("Aucune clé d'appareil : créez-la d'abord.");
    auto signature = services.signer_avec_cle_appareil(commun::crypto::octets_de(signe), motif);
    if (!signature) return commun::erreur(std::move(signature).erreur());
    auto rs = der_vers_p1363(*signature);
    if (!rs) return commun::erreur(std::move(rs).erreur());
    return SignatureAppareil{commun::base64::encoder_base64(*signature), commun::base64::encoder_base64(*rs),
                             identifiant_cle(**cle)};
}

commun::Resultat<bool> confirmer_par_biometrie(services_natifs::ServicesNatifs& services, std::string_view raison) {
    auto etat = services.lire_etat_biometrie();
    if (!etat) return commun::erreur(std::move(etat).erreur());
    // A device with a lock but no usable biometrics is still asked; this test gives up when both
    // are missing.
    if (!etat->disponible && !etat->verrouillage) return false;
    auto reponse = services.demander_confirmation_biometrique(raison);
    if (!reponse) return commun::erreur(std::move(reponse).erreur());
    if (reponse->ok) return true;
    // The prompt can also find that there is no lock, and this gets the same answer as the test
    // above.
    if (reponse->raison == "sans_verrouillage") return false;
    return commun::erreur(traduire_erreur_biometrie(reponse->raison));
}

commun::Resultat<bool> confirmer_par_biometrie(const std::shared_ptr<services_natifs::EtatNatif>& etat,
                                               std::string_view raison) {
    auto services = services_natifs::obtenir_services_natifs(etat);
    if (!services) return commun::erreur(std::move(services).erreur());
    return confirmer_par_biometrie(**services, raison);
}

}  // namespace quorlin::natif::securite
