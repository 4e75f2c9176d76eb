/*
 * Links a further device to an account through the relay, from both ends. The waiting device shows
 * its request as a QR text and a typed code and asks the relay for a confirmation; a full one is
 * checked on a copy of the pending client, which is then published, saved and made the opened
 * space. The admitting device takes the request from the QR, or from the relay's list checked
 * against the code, then posts an attestation, a proof and the sealed master seed. The waiting
 * side holds the link lock and takes the state lock inside it; the admitting side works in the
 * command frame.
 */
#include "e2e/liaison.hpp"

#include "chiffrement_perso/attestation.hpp"
#include "chiffrement_perso/encodage.hpp"
#include "chiffrement_perso/liaison.hpp"
#include "commun/crypto.hpp"
#include "commun/json_profondeur.hpp"
#include "commun/texte.hpp"

#include <system_error>

namespace quorlin::e2e::liaison {
namespace {

using commun::json::Valeur;
using perso::appareil::Json;
using perso::client::ClientPerso;
using perso::erreurs::ErreurPerso;
using perso::erreurs::ResultatPerso;
namespace crypto = commun::crypto;
namespace encodage = perso::encodage;

// Indexed by a five-bit value when a code is written and searched when one is read, so both
// directions must share this one table.
constexpr std::string_view ALPHABET = perso::liaison::ALPHABET_CODE;
// In bytes, once decoded. The code's 24 symbols of five bits cover 120 bits, so both conversion
// loops rest on this being 15.
constexpr std::size_t TAILLE_SECRET = perso::liaison::TAILLE_SECRET_LIAISON;

// One answer for a missing secret, a wrong proof, an envelope that is too short or does not open,
// and a master key that does not match: the caller cannot tell these apart.
ErreurPerso preuve_invalide() { return perso::erreurs::PreuveAjoutInvalide{}; }

// Equal texts, compared without stopping at the first difference.
bool memes_textes(std::string_view a, std::string_view b) {
    return a.size() == b.size() && crypto::egaux_temps_constant(crypto::octets_de(a), crypto::octets_de(b));
}

// The demande id as it enters a path; an empty id stays empty.
commun::Resultat<std::string> segment_demande(std::string_view id) {
    // lire_qr_liaison gives an empty id for a QR text that names no request; the path then has an
    // empty segment, as in /appareils/demandes//confirmer.
    if (id.empty()) return std::string();
    return transport::segment_chemin(id);
}

// The signing key goes in as base64url text, the form the proofs are computed on at both ends. A
// client without a secret gives an empty one, so e2e_attente_ajout tests secretLiaison before
// calling.
DemandeAppareil demande_du_client(const ClientPerso& client) {
    return {client.compteId, client.appareilId, encodage::encoder_base64_url(client.cle_signature),
            client.secretLiaison.value_or(std::string())};
}

// An independent copy of a client (its storage included), on which a completion can fail without
// touching the pending one.
ResultatPerso<ClientPerso> copier_client(const ClientPerso& client) {
    // The text carries the client's secrets, the pairing secret among them, so it is wiped before
    // the result is looked at, even when the restore failed.
    std::string texte = perso::client::serialiser_client(client);
    auto copie = perso::client::restaurer_client(texte);
    crypto::effacer(texte);
    return copie;
}

// Reads a device in either of two forms: an object with the four keys, as former_qr_liaison writes
// it, or an array of exactly four strings in the order of `cles`. Other keys of an object are
// ignored; a missing or non-text value refuses the whole.
std::optional<DemandeAppareil> lire_demande(const Valeur& v) {
    const char* const cles[] = {"compteId", "appareilId", "cleSignature", "secret"};
    std::string valeurs[4];
    if (v.is_array()) {
        if (v.size() != 4) return std::nullopt;
        for (std::size_t i = 0; i < 4; ++i) {
            if (!v[i].is_string()) return std::nullopt;
            valeurs[i] = v[i].get<std::string>();
        }
    } else if (v.is_object()) {
        for (std::size_t i = 0; i < 4; ++i) {
            auto t = v.find(cles[i]);
            if (t == v.end() || !t->is_string()) return std::nullopt;
            valeurs[i] = t->get<std::string>();
        }
    } else {
        return std::nullopt;
    }
    return DemandeAppareil{std::move(valeurs[0]), std::move(valeurs[1]), std::move(valeurs[2]), std::move(valeurs[3])};
}

// ---- The new device's pending link ----

void retirer_attente(const etat::EtatE2e& etat) {
    std::error_code ignore;
    // A failed removal is harmless after a completed link: relire_attente finds etat.bin beside
    // the leftover file, drops the request and tries the removal again.
    std::filesystem::remove(etat.dossier / std::string(etat::ATTENTE_BIN), ignore);
}

// attente.bin read back after a restart, link lock held. Nothing pending: AUCUN_AJOUT.
commun::Resultat<void> relire_attente(etat::EtatE2e& etat) {
    auto clair = etat::lire_fichier_e2e(etat.dossier, *etat.coffre, etat::ATTENTE_BIN, AUCUN_AJOUT);
    if (!clair) {
        // lire_fichier_e2e has already moved the unreadable file aside, so nothing is left to wait
        // for and the answer is the same as for an absent file.
        if (clair.erreur() == etat::ILLISIBLE) return commun::erreur(std::string(AUCUN_AJOUT));
        return commun::erreur(std::move(clair).erreur());
    }
    // A space saved beside it: the link completed (or a backup was restored) before the file
    // could go; the request is over.
    if (etat::etat_enregistre(etat)) {
        crypto::effacer(*clair);
        retirer_attente(etat);
        return commun::erreur(std::string(AUCUN_AJOUT));
    }
    auto lue = commun::json::analyser_borne(*clair);
    crypto::effacer(*clair);
    if (!lue) return commun::erreur(std::string(ATTENTE_ILLISIBLE));
    Json attente = std::move(*lue);
    // This is a second copy of the client's text: the one inside the JSON tree is wiped in place
    // through get_ref, this one after decoding. The decoded bytes and the restored text are
    // likewise wiped before the next test, so that no early return leaves them behind.
    std::string client_b64 = transport::lire_texte(attente, "client");
    if (attente.is_object())
        if (auto c = attente.find("client"); c != attente.end() && c->is_string())
            crypto::effacer(c->get_ref<std::string&>());
    auto octets = encodage::decoder_base64_url(client_b64);
    crypto::effacer(client_b64);
    if (!octets) return commun::erreur(perso::erreurs::formater_erreur_perso(octets.erreur()));
    std::string texte(octets->begin(), octets->end());
    crypto::effacer(*octets);
    auto client = perso::client::restaurer_client(texte);
    crypto::effacer(texte);
    if (!client) return commun::erreur(perso::erreurs::formater_erreur_perso(client.erreur()));
    // Set only once everything has been read: after a failure `attente` stays empty and the next
    // call reads the file again.
    etat.attente = etat::AttenteLiaison{std::move(client).valeur(), transport::lire_texte(attente, "demande")};
    return {};
}

// The confirmation's four texts, when the relay's reply holds them all.
std::optional<Confirmation> lire_confirmation(const Json& reponse) {
    // Anything short of four strings under "demande" gives nothing, which e2e_attente_ajout
    // answers as a request not yet confirmed, not as an error.
    if (!reponse.is_object()) return std::nullopt;
    auto d = reponse.find("demande");
    if (d == reponse.end() || !d->is_object()) return std::nullopt;
    Confirmation c;
    for (auto [cle, champ] : {std::pair{"attestation", &c.attestation}, std::pair{"cleMaitre", &c.cleMaitre},
                              std::pair{"preuve", &c.preuve}, std::pair{"cleMaitreChiffree", &c.cleMaitreChiffree}}) {
        auto t = d->find(cle);
        if (t == d->end() || !t->is_string()) return std::nullopt;
        *champ = t->get<std::string>();
    }
    return c;
}

// Link lock held: the completed client becomes the opened space. The pending link and
// attente.bin stay until the space is saved, so any failure before leaves a request the next
// call completes again.
commun::Resultat<void> completer(etat::EtatE2e& etat, ClientPerso client, perso::appareil::TransportE2e relais) {
    // Publishing comes before any write to disk: if it fails, there is no etat.bin to make
    // relire_attente drop the request that is still pending.
    perso::appareil::ContexteAppareil contexte;
    contexte.client = std::move(client);
    contexte.transport = std::move(relais);
    auto publie = perso::appareil::publier_appareil(contexte);
    if (!publie) return commun::erreur(transport::message_erreur_e2e(publie.erreur()));
    etat::installer_rappel_sauvegarde(etat, contexte);
    if (auto sauve = etat::enregistrer_etat_e2e(etat, contexte); !sauve) return sauve;
    {
        // The state lock is taken second, inside the caller's link lock. Taking the two in the
        // other order elsewhere could deadlock with this call.
        std::lock_guard verrou(etat.verrou_etat);
        etat.espace = etat::EspaceOuvert{std::move(contexte), std::nullopt, {}};
    }
    // Only now, with etat.bin in place, may the request go. A stop just before this line leaves
    // both files, which relire_attente settles in favour of the saved space.
    retirer_attente(etat);
    etat.attente.reset();
    return {};
}

Valeur reponse_attente(const std::string& demande, const std::string& qr, const std::string& code, bool confirme) {
    Valeur o = Valeur::object();
    o.emplace("demandeId", demande);
    o.emplace("qr", qr);
    o.emplace("codeLiaison", code);
    o.emplace("confirme", confirme);
    return o;
}

// ---- The admitting device ----

// The request the relay lists under this id, checked against the typed code.
commun::Resultat<DemandeAppareil> verifier_code(etat::EspaceOuvert& espace, std::string_view demande_id,
                                                std::string_view code) {
    // Asks the relay for the list again at each call. A body without a usable "demandes" array
    // ends as DEMANDE_INTROUVABLE, like an id that is not listed.
    auto reponse = espace.contexte.transport({"GET", "/appareils/demandes", std::nullopt});
    if (!reponse) return commun::erreur(std::string(transport::INJOIGNABLE));
    const Json* element = nullptr;
    if (reponse->corps.is_object())
        if (auto liste = reponse->corps.find("demandes"); liste != reponse->corps.end() && liste->is_array())
            for (const Json& e : *liste)
                if (auto i = e.is_object() ? e.find("id") : e.end(); i != e.end() && i->is_string() && *i == demande_id) {
                    // The first entry with this id wins. The pointer leads into the reply's body,
                    // so `reponse` must outlive every use of it.
                    element = &e;
                    break;
                }
    if (element == nullptr) return commun::erreur(std::string(DEMANDE_INTROUVABLE));
    auto secret = decoder_code_liaison(code);
    if (!secret) return commun::erreur(std::string(CODE_INCORRECT));
    // The account comes from this device's own client and the secret from the typed code; only the
    // device id and its key are the relay's word. The proof computed from the four together must
    // equal the listed empreinteLiaison before the request is used.
    DemandeAppareil demande{espace.contexte.client.compteId, transport::lire_texte(*element, "appareilId"),
                            transport::lire_texte(*element, "cleSignature"), std::move(*secret)};
    auto preuve = perso::liaison::calculer_preuve_liaison_cle(demande);
    if (!preuve || !memes_textes(*preuve, transport::lire_texte(*element, "empreinteLiaison"))) {
        // A refused request takes its secret no further. On success the secret leaves with the
        // request, and e2e_autoriser_appareil wipes it after the admission.
        crypto::effacer(demande.secret);
        return commun::erreur(std::string(CODE_INCORRECT));
    }
    return demande;
}

// Signs and posts the confirmation for a request already read from a QR or checked by code. The
// path segment is formed first, so a bad id stops before the master key is used; then only status
// 200 counts as admitted.
commun::Resultat<void> admettre(etat::EspaceOuvert& espace, const DemandeAppareil& demande, std::string_view demande_id) {
    auto segment = segment_demande(demande_id);
    if (!segment) return commun::erreur(std::move(segment).erreur());
    auto confirmation = preparer_confirmation_liaison(espace.contexte.client, demande);
    if (!confirmation) return commun::erreur(perso::erreurs::formater_erreur_perso(confirmation.erreur()));
    auto reponse = espace.contexte.transport(
        {"POST", "/appareils/demandes/" + *segment + "/confirmer", std::move(confirmation).valeur()});
    if (!reponse) return commun::erreur(std::string(transport::INJOIGNABLE));
    if (reponse->statut != 200) return commun::erreur(std::string(AUTORISATION_REFUSEE));
    return {};
}

}  // namespace

// The QR carries the secret itself, so its reader needs neither the typed code nor the relay's
// list. The text is base64url of compact JSON shaped as {"appareil":{four texts},"demande":"id"}.
std::string former_qr_liaison(const DemandeAppareil& demande, std::string_view demande_id) {
    // Keys in alphabetical order at both levels, as the other side's reader expects nothing else.
    const Json texte = {{"appareil", {{"appareilId", demande.appareilId},
                                      {"cleSignature", demande.cleSignature},
                                      {"compteId", demande.compteId},
                                      {"secret", demande.secret}}},
                        {"demande", demande_id}};
    std::string compact = texte.dump();
    std::string qr = encodage::encoder_base64_url(std::string_view(compact));
    crypto::effacer(compact);
    return qr;
}

// Refuses any text that does not decode, parse or hold the four device texts. A missing or
// non-text "demande" is accepted and gives an empty id.
std::optional<std::pair<DemandeAppareil, std::string>> lire_qr_liaison(std::string_view qr) {
    auto octets = encodage::decoder_base64_url(commun::texte::rogner(qr));
    if (!octets) return std::nullopt;
    std::string texte(octets->begin(), octets->end());
    crypto::effacer(*octets);
    // A key given twice could show one request and carry another: the strict reader refuses it.
    auto valeur = commun::json::analyser(texte);
    crypto::effacer(texte);
    if (!valeur || !valeur->is_object()) return std::nullopt;
    auto appareil = valeur->find("appareil");
    if (appareil == valeur->end()) return std::nullopt;
    auto demande = lire_demande(*appareil);
    if (!demande) return std::nullopt;
    std::string id;
    if (auto d = valeur->find("demande"); d != valeur->end() && d->is_string()) id = d->get<std::string>();
    return std::pair{std::move(*demande), std::move(id)};
}

std::optional<std::string> former_code_liaison(std::string_view secret) {
    auto octets = encodage::decoder_base64_url(secret);
    if (!octets || octets->size() != TAILLE_SECRET) return std::nullopt;
    std::string code;
    // Five bits at a time, most significant first: 120 bits make 24 symbols.
    for (std::size_t i = 0; i < 24; ++i) {
        unsigned valeur = 0;
        for (std::size_t b = 0; b < 5; ++b) {
            // Symbols straddle bytes: symbol 1 takes bits 5 to 9, the low three of byte 0 and the
            // top two of byte 1. With bytes FF 00 it reads 1,1,1,0,0, so `valeur` is 28.
            const std::size_t bit = 5 * i + b;
            valeur = (valeur << 1) | (((*octets)[bit / 8] >> (7 - bit % 8)) & 1u);
        }
        // A dash goes before symbols 4, 8, 12, 16 and 20: six groups of four, 29 characters in
        // all.
        if (i > 0 && i % 4 == 0) code += '-';
        code += ALPHABET[valeur];
    }
    crypto::effacer(*octets);
    return code;
}

std::optional<std::string> decoder_code_liaison(std::string_view code) {
    // The loop below relies on what this returns: at most 24 symbols, since a 25th would write
    // past the 15 bytes, and each one in ALPHABET, since `find` would otherwise give no usable
    // value.
    auto symboles = perso::liaison::normaliser_code_crockford(code);
    if (!symboles) return std::nullopt;
    crypto::Octets octets(TAILLE_SECRET, 0);
    for (std::size_t i = 0; i < symboles->size(); ++i) {
        const auto valeur = static_cast<unsigned>(ALPHABET.find((*symboles)[i]));
        for (std::size_t b = 0; b < 5; ++b) {
            const std::size_t bit = 5 * i + b;
            // The reverse of former_code_liaison, on bytes that start at zero because bits are
            // only ever set. A value of 28 (11100) at symbol 1 sets bits 5, 6 and 7, which puts 07
            // in byte 0 and leaves byte 1 alone.
            if ((valeur >> (4 - b)) & 1u) octets[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
        }
    }
    crypto::effacer(*symboles);
    // Back to base64url, the form the waiting client keeps its secret in, so that both ends
    // compute their proofs from the same text.
    std::string secret = encodage::encoder_base64_url(octets);
    crypto::effacer(octets);
    return secret;
}

ResultatPerso<Json> preparer_confirmation_liaison(const ClientPerso& client, const DemandeAppareil& demande) {
    // Only a device holding both halves of the master key can admit another. A request from
    // another account, or one naming this very device, stops here before anything is signed.
    if (!client.cleMaitre || !client.cleMaitrePublique || demande.compteId != client.compteId ||
        demande.appareilId == client.appareilId)
        return commun::erreur(ErreurPerso{perso::erreurs::AppareilNonAtteste{}});
    auto cle = encodage::decoder_base64_url(demande.cleSignature);
    if (!cle) return commun::erreur(std::move(cle).erreur());
    // An Ed25519 public key is exactly 32 bytes.
    if (cle->size() != 32) return commun::erreur(ErreurPerso{perso::erreurs::FormatInvalide{"clé"}});
    auto attestation =
        perso::attestation::signer_attestation(*client.cleMaitre, demande.compteId, demande.appareilId, *cle);
    if (!attestation) return commun::erreur(std::move(attestation).erreur());
    const perso::enregistrements::AppareilPublic appareil{demande.compteId, demande.appareilId, demande.cleSignature,
                                                          *client.cleMaitrePublique, *attestation};
    // The proof covers the whole record, attestation and public master key included, so it can
    // only be computed after signing. accepter_confirmation_liaison rebuilds the same record to
    // check it.
    auto preuve = perso::liaison::calculer_preuve_liaison(demande.secret, appareil);
    if (!preuve) return commun::erreur(std::move(preuve).erreur());
    auto cle_transport = perso::liaison::deriver_cle_transport(demande.secret, demande.appareilId);
    if (!cle_transport) return commun::erreur(std::move(cle_transport).erreur());
    // The envelope is the nonce followed by the sealed seed. While sealing it holds the nonce
    // alone and is passed as such, so the sealed bytes must be appended only afterwards. The
    // device id is the associated data: the envelope does not open under another id.
    crypto::Octets enveloppe = crypto::octets_aleatoires(crypto::TAILLE_NONCE_GCM);
    auto scelle = crypto::sceller_aes_256_gcm(cle_transport->vue(), enveloppe, client.cleMaitre->graine.vue(),
                                              crypto::octets_de(demande.appareilId));
    if (!scelle) return commun::erreur(ErreurPerso{perso::erreurs::FormatInvalide{"clé maîtresse"}});
    enveloppe.insert(enveloppe.end(), scelle->begin(), scelle->end());
    // The public master key is not in this body, yet lire_confirmation needs it as cleMaitre: the
    // relay's reply to the waiting device has to supply it.
    return Json{{"attestation", *attestation}, {"cleMaitreChiffree", encodage::encoder_base64_url(enveloppe)},
                {"preuve", *preuve}};
}

// Checks everything it can before changing the client, but the last comparison comes after
// attester_appareil has changed it. A failure can thus leave the client altered, which is why
// e2e_attente_ajout passes a copy.
ResultatPerso<void> accepter_confirmation_liaison(ClientPerso& client, const Confirmation& c) {
    if (!client.secretLiaison) return commun::erreur(preuve_invalide());
    const std::string& secret = *client.secretLiaison;
    // The ids and the signing key are this client's own; only the master key and the attestation
    // come from the confirmation. One made for another device therefore fails the attestation
    // check.
    const perso::enregistrements::AppareilPublic appareil{client.compteId, client.appareilId,
                                                          encodage::encoder_base64_url(client.cle_signature),
                                                          c.cleMaitre, c.attestation};
    if (auto atteste = perso::attestation::verifier_attestation(appareil); !atteste) return atteste;
    // The attestation only shows that the record agrees with the master key sent beside it. The
    // proof is what ties both to the secret shared by QR or code.
    auto preuve = perso::liaison::calculer_preuve_liaison(secret, appareil);
    if (!preuve) return commun::erreur(std::move(preuve).erreur());
    if (!memes_textes(*preuve, c.preuve)) return commun::erreur(preuve_invalide());
    auto cle_transport = perso::liaison::deriver_cle_transport(secret, client.appareilId);
    if (!cle_transport) return commun::erreur(std::move(cle_transport).erreur());
    auto enveloppe = encodage::decoder_base64_url(c.cleMaitreChiffree);
    if (!enveloppe) return commun::erreur(std::move(enveloppe).erreur());
    // Taking the nonce from a shorter span would be undefined behaviour, so the length is tested
    // before the split.
    if (enveloppe->size() < crypto::TAILLE_NONCE_GCM) return commun::erreur(preuve_invalide());
    const crypto::VueOctets tout(*enveloppe);
    auto graine = crypto::ouvrir_aes_256_gcm(cle_transport->vue(), tout.first(crypto::TAILLE_NONCE_GCM),
                                             tout.subspan(crypto::TAILLE_NONCE_GCM),
                                             crypto::octets_de(client.appareilId));
    if (!graine) return commun::erreur(preuve_invalide());
    const crypto::OctetsSecrets graine_secrete(std::move(*graine));
    auto cle = perso::attestation::charger_cle_maitresse(graine_secrete.vue());
    if (!cle) return commun::erreur(std::move(cle).erreur());
    // The opened seed must yield the very public key the attestation was checked against;
    // otherwise the client would keep a master key other than the one that vouches for it.
    if (encodage::encoder_base64_url(cle->publique) != c.cleMaitre) return commun::erreur(preuve_invalide());
    // The master key signs this device's record exactly as the confirmation did (Ed25519 is
    // deterministic), and the record enters the directory.
    perso::client::attester_appareil(client, std::move(cle).valeur());
    if (client.attestation != c.attestation) return commun::erreur(preuve_invalide());
    // Left until the end because `secret` refers to this string. Without it the client accepts no
    // second confirmation.
    client.secretLiaison.reset();
    return {};
}

commun::Resultat<Valeur> e2e_attente_ajout(etat::EtatE2e& etat) {
    // Held across the relay exchanges, so two calls cannot complete the same request. The second
    // one waits, then finds no pending link in memory and etat.bin on disk, and answers
    // AUCUN_AJOUT.
    std::lock_guard liaison(etat.verrou_liaison);
    if (!etat.attente)
        if (auto relue = relire_attente(etat); !relue) return commun::erreur(std::move(relue).erreur());
    const etat::AttenteLiaison& attente = *etat.attente;
    if (!attente.client.secretLiaison) return commun::erreur(std::string(AUCUN_AJOUT));
    // Both texts are derived from the pending client at each call, so the same QR and code are
    // shown again after a restart.
    const DemandeAppareil demande = demande_du_client(attente.client);
    const std::string qr = former_qr_liaison(demande, attente.demande);
    const std::string code = *former_code_liaison(demande.secret);

    auto relais = transport::ouvrir_transport_e2e(*etat.coffre);
    if (!relais) return commun::erreur(std::move(relais).erreur());
    auto segment = segment_demande(attente.demande);
    if (!segment) return commun::erreur(std::move(segment).erreur());
    auto reponse = (*relais)({"GET", "/appareils/demandes/" + *segment, std::nullopt});
    if (!reponse) return commun::erreur(std::string(transport::INJOIGNABLE));
    const auto confirmation = lire_confirmation(reponse->corps);
    if (!confirmation) return reponse_attente(attente.demande, qr, code, false);

    // Completed on a copy: a refusal leaves the pending client, secret included, as it was.
    auto client = copier_client(attente.client);
    if (!client) return commun::erreur(perso::erreurs::formater_erreur_perso(client.erreur()));
    if (auto accepte = accepter_confirmation_liaison(*client, *confirmation); !accepte)
        return commun::erreur(perso::erreurs::formater_erreur_perso(accepte.erreur()));
    // Copied because completer resets etat.attente, which leaves the reference `attente` dangling.
    const std::string demande_id = attente.demande;
    if (auto fait = completer(etat, std::move(client).valeur(), std::move(relais).valeur()); !fait)
        return commun::erreur(std::move(fait).erreur());
    return reponse_attente(demande_id, qr, code, true);
}

commun::Resultat<Valeur> e2e_demandes_ajout(etat::EtatE2e& etat) {
    return etat::executer_sur_espace<Valeur>(etat, [](etat::EspaceOuvert& espace) -> commun::Resultat<Valeur> {
        auto reponse = espace.contexte.transport({"GET", "/appareils/demandes", std::nullopt});
        if (!reponse) return commun::erreur(std::string(transport::INJOIGNABLE));
        // A reply without "demandes" is answered as JSON null, not as an error; otherwise the list
        // goes back as the relay gave it, its entries unchecked.
        if (!reponse->corps.is_object()) return Valeur(nullptr);
        auto demandes = reponse->corps.find("demandes");
        if (demandes == reponse->corps.end()) return Valeur(nullptr);
        return Valeur::parse(demandes->dump());
    });
}

commun::Resultat<void> e2e_autoriser_appareil(etat::EtatE2e& etat, const std::optional<std::string>& qr,
                                              const std::optional<std::string>& demande_id,
                                              const std::optional<std::string>& code) {
    DemandeAppareil demande;
    std::string id;
    // A QR takes precedence when an id is given too. The code path runs two command frames, one to
    // check and one to admit, with the state lock released between them; the request crosses as a
    // plain copy in `demande`, holding nothing of the space.
    if (qr) {
        auto lu = lire_qr_liaison(*qr);
        if (!lu) return commun::erreur(std::string(QR_ILLISIBLE));
        demande = std::move(lu->first);
        id = std::move(lu->second);
    } else if (demande_id) {
        auto verifiee = etat::executer_sur_espace<DemandeAppareil>(
            etat, [&](etat::EspaceOuvert& espace) { return verifier_code(espace, *demande_id, code.value_or("")); });
        if (!verifiee) return commun::erreur(std::move(verifiee).erreur());
        demande = std::move(verifiee).valeur();
        id = *demande_id;
    } else {
        return commun::erreur(std::string(DEMANDE_MANQUANTE));
    }
    auto admis = etat::executer_sur_espace<void>(etat, [&](etat::EspaceOuvert& espace) {
        return admettre(espace, demande, id);
    });
    // Wiped whether the admission succeeded or not.
    crypto::effacer(demande.secret);
    return admis;
}

// A refusal goes to the same route as a confirmation, with "refuser" as its only content. Any
// reply counts as done; only a bad id or an unreachable relay is an error, besides those of the
// frame itself.
commun::Resultat<void> e2e_refuser_appareil(etat::EtatE2e& etat, std::string_view demande_id) {
    return etat::executer_sur_espace<void>(etat, [&](etat::EspaceOuvert& espace) -> commun::Resultat<void> {
        auto segment = segment_demande(demande_id);
        if (!segment) return commun::erreur(std::move(segment).erreur());
        auto reponse = espace.contexte.transport(
            {"POST", "/appareils/demandes/" + *segment + "/confirmer", Json{{"refuser", true}}});
        if (!reponse) return commun::erreur(std::string(transport::INJOIGNABLE));
        return {};
    });
}

}  // namespace quorlin::e2e::liaison
