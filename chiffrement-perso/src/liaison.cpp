/*
 * Computes the HMAC proofs and derives the keys that rest on a linking secret, and derives a key
 * from a typed recovery code. Labelled proofs and the transport key pass through hmac_etiquete,
 * which checks the fields, builds the labelled text and hands it to mac_liaison;
 * calculer_hmac_liaison gives mac_liaison its joined parts directly. Proofs leave as base64url
 * text, keys as Secret. The recovery code takes a separate path: normalisation, then Argon2id.
 */
#include "chiffrement_perso/liaison.hpp"

#include "chiffrement_perso/encodage.hpp"
#include "chiffrement_perso/etiquettes.hpp"
#include "chiffrement_perso/primitives.hpp"
#include "mls/primitives.hpp"
#include "unicode.hpp"

namespace quorlin::perso::liaison {

namespace {

using erreurs::erreur;

// HMAC-SHA-256 keyed with the decoded linking secret, raw.
ResultatPerso<Octets> mac_liaison(std::string_view secret, Vue message) {
    auto cle = encodage::decoder_base64_url(secret);
    if (!cle) return erreur(std::move(cle).erreur());
    const Secret cle_secrete(*cle);
    // The decoded bytes are wiped once cle_secrete is built and before the length check, so the
    // wrong-length return leaves none of them in this buffer either.
    mls::octets::effacer(cle->data(), cle->size());
    if (cle_secrete.size() != TAILLE_SECRET_LIAISON) return erreur(erreurs::PreuveAjoutInvalide{});
    return mls::primitives::mac(cle_secrete, message);
}

ResultatPerso<Octets> hmac_etiquete(std::string_view secret, std::string_view etiquette,
                                    std::initializer_list<std::string_view> champs) {
    // The fields are checked before the secret is decoded, so a field refused here gives
    // FormatInvalide even when the secret is bad too.
    if (!etiquettes::sans_nul(champs)) return erreur(erreurs::FormatInvalide{"identifiant"});
    return mac_liaison(secret, etiquettes::texte_etiquete(etiquette, champs));
}

ResultatPerso<std::string> en_texte(ResultatPerso<Octets> mac) {
    if (!mac) return erreur(std::move(mac).erreur());
    return encodage::encoder_base64_url(*mac);
}

}  // namespace

ResultatPerso<std::string> calculer_hmac_liaison(std::string_view secret,
                                                 const std::vector<Vue>& parties) {
    Octets texte;
    // The parts are joined in the order given, with nothing added between them; whoever recomputes
    // the value must pass the same bytes in the same order.
    for (Vue partie : parties) texte.insert(texte.end(), partie.begin(), partie.end());
    return en_texte(mac_liaison(secret, texte));
}

ResultatPerso<std::string> calculer_preuve_liaison_cle(const DemandeAppareil& demande) {
    return en_texte(hmac_etiquete(demande.secret, etiquettes::LIAISON_CLE,
                                  {demande.compteId, demande.appareilId, demande.cleSignature}));
}

ResultatPerso<std::string> calculer_preuve_liaison(std::string_view secret,
                                                   const AppareilPublic& appareil) {
    return en_texte(hmac_etiquete(secret, etiquettes::LIAISON,
                                  {appareil.compteId, appareil.appareilId, appareil.cleSignature,
                                   appareil.cleMaitre, appareil.attestation}));
}

ResultatPerso<Secret> deriver_cle_transport(std::string_view secret, std::string_view appareil_id) {
    auto mac = hmac_etiquete(secret, etiquettes::TRANSPORT_CLE_MAITRE, {appareil_id});
    // A failure is passed on as it is; past this point mac holds the raw key, which is why it is
    // wiped before the return.
    if (!mac) return erreur(std::move(mac).erreur());
    Secret cle(*mac);
    mls::octets::effacer(mac->data(), mac->size());
    return cle;
}

// Spaces and hyphens are skipped, ASCII letters are raised to capitals, and look-alikes are folded
// before the alphabet check: "o-l u" becomes "01V". Too long, too short or an unknown character
// gives nothing.
std::optional<std::string> normaliser_code_crockford(std::string_view texte) {
    std::string code;
    for (char32_t c : unicode::points(texte)) {
        if (c == U'-' || unicode::est_espace(c)) continue;
        if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
        if (c == U'I' || c == U'L') c = U'1';
        else if (c == U'O') c = U'0';
        else if (c == U'U') c = U'V';
        // The range test must come before the cast: U+0141 cut down to one byte would be 0x41 and
        // pass for "A".
        if (c > 0x7F || ALPHABET_CODE.find(static_cast<char>(c)) == std::string_view::npos)
            return std::nullopt;
        code += static_cast<char>(c);
        if (code.size() > TAILLE_CODE) return std::nullopt;
    }
    if (code.size() != TAILLE_CODE) return std::nullopt;
    return code;
}

ResultatPerso<Secret> deriver_cle_code(std::string_view code, Vue sel, std::uint32_t memoire_kio,
                                       std::uint32_t passes, std::uint32_t parallelisme) {
    // The key is derived from the normalised form, so the same code typed with other case, spacing
    // or hyphens gives the same key.
    auto normalise = normaliser_code_crockford(code);
    if (!normalise) return erreur(erreurs::CodeRecuperationIncorrect{});
    auto cle = primitives::argon2id(mls::octets::vue(*normalise), sel, {}, {}, memoire_kio, passes,
                                    parallelisme, 32);
    // The wipe precedes the result check so that it also happens when Argon2id fails, a case
    // reported with the same error as a malformed code.
    mls::octets::effacer(normalise->data(), normalise->size());
    if (!cle) return erreur(erreurs::CodeRecuperationIncorrect{});
    return std::move(cle).valeur();
}

}  // namespace quorlin::perso::liaison
