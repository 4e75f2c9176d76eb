/*
 * Builds, writes, reads and verifies signed message payloads. preparer_charge draws an id and a
 * nonce, commits to the kind and content through calculer_engagement, then signs a text that
 * carries that commitment. verifier_preuve takes the same path from the other end: it recomputes
 * the commitment from the disclosed nonce and content, compares it with the one given, and checks
 * the signature over the same text. ecrire_charge and lire_charge walk the fields through the
 * shared pair CLES and membres. The account id travels in the payload but is neither signed nor
 * part of the proof.
 */
#include "chiffrement_perso/charge.hpp"

#include <array>
#include <stdexcept>
#include <tuple>

#include <nlohmann/json.hpp>

#include "chiffrement_perso/attestation.hpp"
#include "chiffrement_perso/encodage.hpp"
#include "chiffrement_perso/etiquettes.hpp"
#include "lecture_json.hpp"
#include "mls/primitives.hpp"

namespace quorlin::perso::charge {

namespace {

using erreurs::erreur;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr std::size_t TAILLE_NONCE = 32;
// Sixteen bytes make 32 hex digits, so a client id with its "e2e_" prefix is 36 characters long.
constexpr std::size_t TAILLE_ID_CLIENT = 16;

// The ten members in their written order; the array form of a payload follows it too.
constexpr std::array<const char*, 10> CLES = {"v",       "conversationId", "idClient", "compteId",
                                              "appareilId", "horodatage",  "genre",    "contenu",
                                              "nonce",   "signature"};

// Gives references to the fields in the order of CLES. Names and fields are paired by position
// alone, so a field added or moved here needs the same change there.
auto membres(Charge& c) {
    return std::tie(c.v, c.conversationId, c.idClient, c.compteId, c.appareilId, c.horodatage,
                    c.genre, c.contenu, c.nonce, c.signature);
}

bool lire_membre(const json& valeur, std::int64_t& cible, bool octet) {
    // The byte range applies to the version; the timestamp may take any signed 64-bit value.
    auto v = octet ? lecture_json::entier(valeur, 0, 255)
                   : lecture_json::entier(valeur, INT64_MIN, INT64_MAX);
    if (!v) return false;
    cible = *v;
    return true;
}

bool lire_membre(const json& valeur, std::string& cible, bool) {
    if (!valeur.is_string()) return false;
    cible = valeur.get<std::string>();
    // The target is already filled when this refuses the text, so a caller must drop the whole
    // Charge on false, as lire_charge does.
    return etiquettes::sans_nul({cible});
}

}  // namespace

std::string ecrire_charge(const Charge& charge) {
    // membres needs a mutable Charge, hence the copy.
    Charge copie = charge;
    ordered_json objet = ordered_json::object();
    std::size_t i = 0;
    // The comma fold runs left to right, so i++ gives each field its own name, and ordered_json
    // keeps that insertion order in the output.
    std::apply([&](auto&... m) { ((objet[CLES[i++]] = m), ...); }, membres(copie));
    return objet.dump();
}

ResultatPerso<Charge> lire_charge(std::string_view texte) {
    auto valeur = lecture_json::lire_json_strict(texte);
    if (!valeur || !(valeur->is_object() || valeur->is_array()))
        return erreur(erreurs::erreur_lecture_charge());
    // In the array form position is the only key, so the length must be exactly ten. In the object
    // form members are looked up by name, in any order.
    if (valeur->is_array() && valeur->size() != CLES.size())
        return erreur(erreurs::erreur_lecture_charge());
    Charge charge;
    std::size_t i = 0;
    bool ok = true;
    // Once a field fails, ok && skips the remaining reads, and the partly filled Charge is never
    // returned.
    std::apply(
        [&](auto&... m) {
            ((ok = ok && [&] {
                  const std::size_t rang = i++;
                  const json* membre = nullptr;
                  if (valeur->is_array()) {
                      membre = &(*valeur)[rang];
                  } else {
                      auto trouve = valeur->find(CLES[rang]);
                      if (trouve == valeur->end()) return false;
                      membre = &*trouve;
                  }
                  // Rank 0 is v, the one field read as a byte.
                  return lire_membre(*membre, m, rang == 0);
              }()),
             ...);
        },
        membres(charge));
    if (!ok) return erreur(erreurs::erreur_lecture_charge());
    return charge;
}

Preuve preuve_de(const Charge& c) {
    return {c.v, c.conversationId, c.idClient, c.appareilId, c.horodatage,
            c.genre, c.contenu, c.nonce, c.signature};
}

// The parts are joined with no separator or length, so {"ab", "c"} and {"a", "bc"} hash alike.
// Callers must make the boundaries unambiguous themselves.
Octets hacher_parties(const std::vector<Vue>& parties) {
    Octets tout;
    for (Vue partie : parties) tout.insert(tout.end(), partie.begin(), partie.end());
    return mls::primitives::hacher(tout);
}

std::string calculer_engagement(Vue nonce, std::string_view genre, std::string_view contenu) {
    const Octets entete = etiquettes::texte_etiquete(etiquettes::ENGAGEMENT, {""});
    // The zero byte separates kind from content: without it, "ab" with "c" would give the same
    // commitment as "a" with "bc". This holds because neither text may contain a NUL, which both
    // callers check.
    const Octets zero{0};
    return encodage::encoder_base64_url(hacher_parties(
        {entete, nonce, mls::octets::vue(genre), zero, mls::octets::vue(contenu)}));
}

Octets construire_aad_message(std::string_view id_client, std::string_view engagement) {
    return etiquettes::texte_etiquete(etiquettes::AAD, {id_client, engagement});
}

Octets construire_texte_franking(std::string_view conversation_id, std::string_view id_client,
                                 std::string_view appareil_id, std::int64_t horodatage,
                                 std::string_view engagement) {
    // The timestamp is signed as decimal text, so 1700 enters as "1700". The string is named so
    // that it outlives the views in the list below.
    const std::string temps = std::to_string(horodatage);
    return etiquettes::texte_etiquete(etiquettes::FRANKING,
                                      {conversation_id, id_client, appareil_id, temps, engagement});
}

// The engagement comes from the caller, not from the proof, so the disclosed content is measured
// against a value the proof cannot choose.
ResultatPerso<void> verifier_preuve(const Preuve& preuve, std::string_view engagement,
                                    std::string_view cle_publique) {
    if (preuve.v != 1) return erreur(erreurs::PreuveRefusee{"version"});
    if (!etiquettes::sans_nul({preuve.genre, preuve.contenu}))
        return erreur(erreurs::PreuveRefusee{"contenu différent de celui envoyé"});
    if (!etiquettes::sans_nul({preuve.conversationId, preuve.idClient, preuve.appareilId}))
        return erreur(erreurs::erreur_signature_charge());
    auto nonce = encodage::decoder_base64_url(preuve.nonce);
    if (!nonce) return erreur(std::move(nonce).erreur());
    // The nonce sits directly before the kind in the hash input. A fixed length keeps bytes from
    // moving between the two without changing the commitment.
    if (nonce->size() != TAILLE_NONCE) return erreur(erreurs::PreuveRefusee{"nonce"});
    if (calculer_engagement(*nonce, preuve.genre, preuve.contenu) != engagement)
        return erreur(erreurs::PreuveRefusee{"contenu différent de celui envoyé"});
    auto cle = attestation::decoder_cle_verification(cle_publique);
    if (!cle) return erreur(std::move(cle).erreur());
    auto signature = attestation::decoder_signature(preuve.signature);
    // An undecodable signature is reported like a wrong one, whereas a bad public key keeps its
    // own error.
    if (!signature) return erreur(erreurs::erreur_signature_charge());
    const Octets texte = construire_texte_franking(preuve.conversationId, preuve.idClient,
                                                   preuve.appareilId, preuve.horodatage, engagement);
    if (!mls::primitives::verifier(*cle, texte, *signature))
        return erreur(erreurs::erreur_signature_charge());
    return {};
}

ChargePreparee preparer_charge(Vue graine_signature, std::string_view conversation_id,
                               std::string_view compte_id, std::string_view appareil_id,
                               std::int64_t horodatage, std::string_view genre,
                               std::string_view contenu) {
    // Throws instead of returning an error: text without NUL is a precondition on the caller.
    if (!etiquettes::sans_nul({conversation_id, compte_id, appareil_id, genre, contenu}))
        throw std::invalid_argument("caractère nul dans une charge");
    const Octets id = mls::primitives::aleatoire(TAILLE_ID_CLIENT);
    const Octets nonce = mls::primitives::aleatoire(TAILLE_NONCE);
    ChargePreparee p;
    Charge& c = p.charge;
    c.conversationId = conversation_id;
    c.idClient = "e2e_" + mls::octets::hex(id);
    c.compteId = compte_id;
    c.appareilId = appareil_id;
    c.horodatage = horodatage;
    c.genre = genre;
    c.contenu = contenu;
    c.nonce = encodage::encoder_base64_url(nonce);
    // The commitment must exist before signing, since the signed text and the additional data both
    // contain it.
    p.engagement = calculer_engagement(nonce, genre, contenu);
    auto signature = mls::primitives::signer(
        graine_signature,
        construire_texte_franking(conversation_id, c.idClient, appareil_id, horodatage, p.engagement));
    if (!signature) throw std::invalid_argument("graine de signature de taille invalide");
    c.signature = encodage::encoder_base64_url(*signature);
    p.aad = construire_aad_message(c.idClient, p.engagement);
    return p;
}

}  // namespace quorlin::perso::charge
