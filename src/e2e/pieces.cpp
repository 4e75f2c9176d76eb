/*
 * Seals a file under a fresh key, uploads the sealed bytes and then sends their descriptor as a
 * message; in the other direction, fetches, opens and checks the object a descriptor names. The
 * upload has to come first, because the relay's reply supplies the id that the descriptor carries.
 * Reading for the page and saving to disk share the same internal `lire`, which gives out
 * plaintext only after both the authentication tag and the digest have matched. The relay receives
 * ciphertext, while the key travels in the message.
 */
#include "e2e/pieces.hpp"

#include "chiffrement_perso/encodage.hpp"
#include "chiffrement_perso/moderation.hpp"
#include "commun/base64.hpp"
#include "commun/crypto.hpp"
#include "commun/http.hpp"
#include "standard/modeles/operations_messages.hpp"

namespace quorlin::e2e::pieces {
namespace {

namespace crypto = commun::crypto;
using perso::appareil::Json;
using perso::erreurs::FormatInvalide;

// GCM adds a tag but no padding, so the largest object is the largest file plus the tag: with a
// 16-byte tag, 25,165,824 + 16 = 25,165,840 bytes.
constexpr std::size_t TAILLE_OBJET_MAX = TAILLE_PIECE_MAX + crypto::TAILLE_ETIQUETTE_GCM;
// The object's base64url text, and room for the reply's JSON around it.
constexpr std::size_t TEXTE_OBJET_MAX = (TAILLE_OBJET_MAX + 2) / 3 * 4;
// With that object, the text takes (25,165,840 + 2) / 3 * 4 = 33,554,456 characters, and 4,096
// more bring the reply cap to 33,558,552 bytes.
constexpr std::size_t REPONSE_MAX = TEXTE_OBJET_MAX + 4096;
constexpr std::string_view NOM_PAR_DEFAUT = "piece";

std::string base64_invalide() { return perso::erreurs::formater_erreur_perso(FormatInvalide{"base64"}); }

// Borrows the text's bytes without copying them, so the text must outlive the view.
crypto::VueOctets vue(std::string_view texte) {
    return {reinterpret_cast<const std::uint8_t*>(texte.data()), texte.size()};
}

// base64url as the descriptor and the relay write it; white space around the text is allowed.
perso::erreurs::ResultatPerso<mls::Octets> decoder(std::string_view texte) {
    constexpr std::string_view ESPACES = " \t\r\n\f\v";
    const auto debut = texte.find_first_not_of(ESPACES);
    // Empty or all-blank text gives npos, and substr(npos) would throw, so the decoder is handed
    // an empty text instead.
    if (debut == std::string_view::npos) return perso::encodage::decoder_base64_url("");
    // For two spaces, "QUJD" and a line feed, the first kept index is 2 and the last is 5, so 5 -
    // 2 + 1 = 4 characters are decoded. White space inside the text is left for the decoder to
    // judge.
    return perso::encodage::decoder_base64_url(texte.substr(debut, texte.find_last_not_of(ESPACES) - debut + 1));
}

// Sending and reading both go through this function, so digests can be compared as plain text.
std::string sha256_url(crypto::VueOctets octets) {
    return perso::encodage::encoder_base64_url(mls::Vue(crypto::sha256(octets)));
}

// "/pieces/" and the id, escaped; an empty id stays empty and the relay answers for it.
commun::Resultat<std::string> chemin_piece(std::string_view id) {
    if (id.empty()) return std::string("/pieces/");
    auto segment = transport::segment_chemin(id);
    if (!segment) return segment;
    return "/pieces/" + *segment;
}

// The download, its reply capped so that an oversized object is never taken in whole.
commun::Resultat<std::string> telecharger(etat::EtatE2e& etat, std::string_view id) {
    auto chemin = chemin_piece(id);
    if (!chemin) return commun::erreur(std::move(chemin).erreur());
    auto session = transport::lire_session_e2e(*etat.coffre);
    if (!session) return commun::erreur(std::move(session).erreur());
    auto reponse = transport::requete_e2e(*etat.client_long(), *session, "GET", *chemin, std::nullopt,
                                          transport::DELAI_REQUETE, REPONSE_MAX);
    // The token is erased before the reply is examined, so the error returns below are covered
    // too.
    crypto::effacer(session->jeton);
    // The cap error is recognised by its text and turned into the message used for oversized
    // files; other failures pass through verifier_reponse.
    if (!reponse && reponse.erreur() == transport::REPONSE_TROP_VOLUMINEUSE)
        return commun::erreur(std::string(TROP_VOLUMINEUSE));
    auto corps = transport::verifier_reponse(reponse);
    if (!corps) return commun::erreur(std::move(corps).erreur());
    return transport::lire_texte(*corps, "contenu");
}

commun::Resultat<crypto::Octets> lire(etat::EtatE2e& etat, const DescripteurPiece& d) {
    // A size nothing on this side could have sent is not fetched.
    if (d.taille > TAILLE_PIECE_MAX) return commun::erreur(std::string(TROP_VOLUMINEUSE));
    auto texte = telecharger(etat, d.id);
    if (!texte) return commun::erreur(std::move(texte).erreur());
    // The reply cap includes room for the JSON, so a text slightly over the limit can still get
    // this far; it is refused before being decoded.
    if (texte->size() > TEXTE_OBJET_MAX) return commun::erreur(std::string(TROP_VOLUMINEUSE));
    auto objet = decoder(*texte);
    auto cle = decoder(d.cle);
    auto nonce = decoder(d.nonce);
    if (!objet || !cle || !nonce) return commun::erreur(base64_invalide());
    // Valid base64url may still decode to the wrong length, so the key and nonce sizes are checked
    // before they reach the cipher.
    if (cle->size() != crypto::TAILLE_CLE_AES_256 || nonce->size() != crypto::TAILLE_NONCE_GCM)
        return commun::erreur(perso::erreurs::formater_erreur_perso(FormatInvalide{"descripteur"}));
    auto clair = crypto::ouvrir_aes_256_gcm(*cle, *nonce, *objet, vue(DONNEES_ASSOCIEES));
    crypto::effacer(*cle);
    // The digest is computed only when the object has opened, since the left side is tested first.
    // A wrong key, altered bytes and a digest that disagrees with the descriptor all give the same
    // error.
    if (!clair || sha256_url(*clair) != d.sha256) return commun::erreur(perso::erreurs::formater_erreur_perso(perso::erreurs::PieceAlteree{}));
    return std::move(clair).valeur();
}

}  // namespace

commun::Resultat<DescripteurPiece> e2e_envoyer_piece(etat::EtatE2e& etat, std::string_view conversation_id,
                                                     std::string_view nom, std::string_view type_mime,
                                                     std::string_view contenu, bool demande_vers_inconnu) {
    return etat::executer_sur_espace<DescripteurPiece>(etat, [&](etat::EspaceOuvert& espace) -> commun::Resultat<DescripteurPiece> {
        auto clair = commun::base64::decoder_base64(contenu);
        if (!clair) return commun::erreur(std::string(PIECE_ILLISIBLE));
        if (clair->size() > TAILLE_PIECE_MAX) return commun::erreur(std::string(TROP_VOLUMINEUSE));
        // The list stays empty unless the declared type starts with "image/". The fingerprints
        // must be taken from the plaintext here, as the sealed object no longer shows the content;
        // they leave with the message at the end.
        std::vector<mls::Octets> images;
        if (type_mime.starts_with("image/")) images.emplace_back(clair->begin(), clair->end());
        const auto empreintes = perso::moderation::calculer_empreintes_contenu(demande_vers_inconnu, "", images);
        // The conversation id is checked before a key is drawn or anything is uploaded.
        auto segment = transport::segment_chemin(conversation_id);
        if (!segment) return commun::erreur(std::move(segment).erreur());

        // Key and nonce are drawn anew on each call, because reusing a nonce under one key breaks
        // GCM. Sending the same file twice therefore gives two unrelated objects.
        crypto::Octets cle = crypto::octets_aleatoires(crypto::TAILLE_CLE_AES_256);
        const crypto::Octets nonce = crypto::octets_aleatoires(crypto::TAILLE_NONCE_GCM);
        auto objet = crypto::sceller_aes_256_gcm(cle, nonce, *clair, vue(DONNEES_ASSOCIEES));
        if (!objet) {
            crypto::effacer(cle);
            return commun::erreur(std::move(objet).erreur());
        }
        // The size and digest describe the plaintext, not the sealed object. The id stays empty
        // until the relay has answered.
        DescripteurPiece d{.id = "",
                           .nom = std::string(nom),
                           .typeMime = std::string(type_mime),
                           .taille = clair->size(),
                           .cle = perso::encodage::encoder_base64_url(mls::Vue(cle)),
                           .nonce = perso::encodage::encoder_base64_url(mls::Vue(nonce)),
                           .sha256 = sha256_url(*clair)};
        // The raw key is no longer needed once the descriptor holds it as text; that text goes out
        // in the message and in the returned descriptor.
        crypto::effacer(cle);

        auto envoi = perso::appareil::envoyer_requete_e2e(espace.contexte, "POST", "/conversations/" + *segment + "/pieces",
                                                          Json{{"contenu", perso::encodage::encoder_base64_url(mls::Vue(*objet))}});
        if (!envoi) return commun::erreur(transport::message_erreur_e2e(envoi.erreur()));
        // This must come before the descriptor is written as JSON, or the recipient would get an
        // empty id and could not fetch the object.
        d.id = transport::lire_texte(*envoi, "id");
        const std::string texte = commun::json::ecrire(d);
        auto message = perso::appareil::envoyer_charge(espace.contexte, conversation_id, "piece", texte, empreintes);
        if (!message) return commun::erreur(transport::message_erreur_e2e(message.erreur()));
        return d;
    });
}

commun::Resultat<std::string> e2e_lire_piece(etat::EtatE2e& etat, const DescripteurPiece& descripteur) {
    return etat::executer_sur_espace<std::string>(etat, [&](etat::EspaceOuvert&) -> commun::Resultat<std::string> {
        auto clair = lire(etat, descripteur);
        if (!clair) return commun::erreur(std::move(clair).erreur());
        // The page gets standard base64, whereas the relay and the descriptor use base64url.
        return commun::base64::encoder_base64(*clair);
    });
}

commun::Resultat<natif::services_natifs::Enregistrement> e2e_enregistrer_piece(
    etat::EtatE2e& etat, natif::services_natifs::ServicesNatifs& services, const DescripteurPiece& descripteur) {
    // The lambda gives back raw bytes, so the file is written to disk only after the call on the
    // space has returned.
    auto clair = etat::executer_sur_espace<crypto::Octets>(etat, [&](etat::EspaceOuvert&) { return lire(etat, descripteur); });
    if (!clair) return commun::erreur(std::move(clair).erreur());
    // The name comes from a peer: only its last component, cleaned, names the new file.
    const std::string nom = standard::modeles::messages::assainir_nom_fichier(descripteur.nom).value_or(std::string(NOM_PAR_DEFAUT));
    return services.enregistrer_dans_telechargements(*clair, nom);
}

}  // namespace quorlin::e2e::pieces
