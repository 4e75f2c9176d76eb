/*
 * Packs the account's master key, key book and history into a blob sealed under a key derived from
 * a recovery code, and rebuilds a new device from such a blob. The blob carries its derivation
 * costs, salt and nonce in clear, so the code is the only secret needed to open it. A restore
 * fetches and opens the blob without holding a lock, then installs the device and finally
 * publishes it. For that reason the checks made at the start are repeated under both locks at
 * installation, and the publishing step verifies that the space is still the one just installed.
 */
#include "e2e/sauvegarde.hpp"

#include "chiffrement_perso/attestation.hpp"
#include "chiffrement_perso/encodage.hpp"
#include "chiffrement_perso/liaison.hpp"
#include "commun/json_profondeur.hpp"
#include "e2e/ouverture.hpp"

#include <system_error>

namespace quorlin::e2e::sauvegarde {
namespace {

using commun::json::Valeur;
using perso::appareil::ContexteAppareil;
using perso::appareil::Json;
using perso::erreurs::ErreurPerso;
using perso::erreurs::ResultatPerso;
namespace crypto = commun::crypto;
namespace encodage = perso::encodage;

constexpr std::size_t TAILLE_SEL = 16;
// The blob is laid out as magic in bytes 0 to 7, memory cost in 8 to 11, passes in 12 to 15, salt
// in 16 to 31, nonce in 32 to 43, and ciphertext with its tag from 44 on. sceller_sauvegarde has
// to append the parts in exactly this order.
constexpr std::size_t DEBUT_SEL = 16, DEBUT_NONCE = 32, DEBUT_CHIFFRE = 44;
// Memory is counted in KiB, so the range runs from 8 MiB to 256 MiB. Only opening enforces these
// bounds: a caller that passes its own costs to sceller_sauvegarde must stay within them, or the
// blob will be refused later.
constexpr std::uint32_t MEMOIRE_MIN = 8192, MEMOIRE_MAX = 262144, PASSES_MIN = 1, PASSES_MAX = 10;

ErreurPerso format(std::string detail) { return perso::erreurs::FormatInvalide{std::move(detail)}; }
ErreurPerso code_incorrect() { return perso::erreurs::CodeRecuperationIncorrect{}; }

// Writes the most significant byte first: 65,536 becomes 00 01 00 00. The cast keeps the low eight
// bits of each shifted value.
void ecrire_u32(crypto::Octets& sortie, std::uint32_t v) {
    for (int decalage = 24; decalage >= 0; decalage -= 8) sortie.push_back(static_cast<std::uint8_t>(v >> decalage));
}
// Needs at least four bytes. Each one is widened to 32 unsigned bits before the shift, because a
// byte of 128 or more shifted by 24 as an int would reach the sign bit.
std::uint32_t lire_u32(crypto::VueOctets octets) {
    return (std::uint32_t{octets[0]} << 24) | (std::uint32_t{octets[1]} << 16) | (std::uint32_t{octets[2]} << 8) |
           std::uint32_t{octets[3]};
}

// The plaintext: every object's keys in ascending byte order, at every level.
std::string clair_sauvegarde(const ContexteAppareil& contexte) {
    // The master key is dereferenced below without a test, so the caller must have made sure that
    // it is present.
    const auto& client = contexte.client;
    Json contacts = Json::object();
    for (const auto& [compte, e] : client.carnet.contacts)
        contacts[compte] = {{"alerteChangement", e.alerteChangement}, {"anciennes", e.anciennes},
                            {"cleMaitre", e.cleMaitre}, {"verifie", e.verifie}};
    Json clair = {{"carnet", {{"contacts", std::move(contacts)}}},
                  {"cleMaitre", encodage::encoder_base64_url(client.cleMaitre->graine.vue())},
                  {"compteId", client.compteId},
                  {"historique", Json(etat::serialiser_messages_locaux(contexte.historique))},
                  {"v", 1}};
    // The `replace` handler puts U+FFFD in place of invalid UTF-8, where the default would throw
    // and a single bad message would prevent the whole backup.
    std::string texte = clair.dump(-1, ' ', false, Json::error_handler_t::replace);
    // This erases the JSON tree's copy of the master key. The returned text still contains the
    // key, and erasing it falls to the caller, as e2e_sauvegarder does.
    crypto::effacer(clair["cleMaitre"].get_ref<std::string&>());
    return texte;
}

// The key book of a backup: {contacts: …}, or an array holding that one value; none otherwise.
std::optional<perso::enregistrements::CarnetCles> lire_carnet(const Json& clair) {
    // Anything that departs from the expected shape gives nullopt, which `reconstruire` takes as
    // "no key book" and not as a failed restore.
    auto c = clair.find("carnet");
    if (c == clair.end()) return std::nullopt;
    const Json* carnet = &*c;
    if (carnet->is_array()) {
        if (carnet->size() != 1) return std::nullopt;
        carnet = &(*carnet)[0];
    }
    if (!carnet->is_object()) return std::nullopt;
    auto contacts = carnet->find("contacts");
    if (contacts == carnet->end()) return std::nullopt;
    auto lus = perso::client::lire_cles_contacts_valeur(*contacts);
    if (!lus) return std::nullopt;
    return perso::enregistrements::CarnetCles{std::move(lus).valeur()};
}

// The device the backup makes: a new client of the account, attested by the restored master
// key, with the key book and the history. Nothing of it leaves this process.
commun::Resultat<ContexteAppareil> reconstruire(const Json& clair, const std::string& appareil_id,
                                                perso::appareil::TransportE2e relais, const std::string& titulaire) {
    auto compte = clair.find("compteId");
    if (compte == clair.end() || !compte->is_string()) return commun::erreur(perso::erreurs::formater_erreur_perso(format("compte")));
    // The relay hands out the token's backup; any other account's is not this user's to take.
    if (*compte != titulaire) return commun::erreur(std::string(AUTRE_COMPTE));
    std::string graine_b64 = transport::lire_texte(clair, "cleMaitre");
    auto graine = encodage::decoder_base64_url(graine_b64);
    // The encoded seed, and then the decoded one below, are erased before their results are
    // tested, so the error returns leave neither of them in these buffers.
    crypto::effacer(graine_b64);
    if (!graine) return commun::erreur(perso::erreurs::formater_erreur_perso(graine.erreur()));
    auto cle = perso::attestation::charger_cle_maitresse(*graine);
    crypto::effacer(*graine);
    if (!cle) return commun::erreur(perso::erreurs::formater_erreur_perso(cle.erreur()));
    auto client = perso::client::creer_client(titulaire, appareil_id);
    if (!client) return commun::erreur(perso::erreurs::formater_erreur_perso(client.erreur()));
    // The master key is moved into the call, so `cle` must not be used after this line.
    perso::client::attester_appareil(*client, std::move(cle).valeur());
    if (auto carnet = lire_carnet(clair)) client->carnet = std::move(*carnet);
    ContexteAppareil contexte;
    contexte.client = std::move(client).valeur();
    contexte.transport = std::move(relais);
    // The history is optional: when it is missing or unreadable the device is still restored and
    // simply starts without messages. The account and the master key, by contrast, are required.
    if (auto h = clair.find("historique"); h != clair.end())
        if (auto messages = etat::lire_messages_locaux(*h)) contexte.historique = std::move(*messages);
    return contexte;
}

// Both locks: the restored space becomes current unless a wipe came meanwhile or a space is
// already open here; the pending link, if any, is over.
commun::Resultat<void> installer(etat::EtatE2e& etat, std::uint64_t generation, ContexteAppareil contexte) {
    // The order is link lock, then state lock, as when a saved space is resumed.
    std::lock_guard liaison(etat.verrou_liaison);
    std::lock_guard verrou(etat.verrou_etat);
    if (etat.generation.load() != generation) return commun::erreur(std::string(etat::REINITIALISE));
    // e2e_restaurer tested this already, but released its lock before the request and the key
    // derivation, so another space may have been opened since. Memory and disk are both looked at,
    // because a saved space need not be loaded.
    if (etat.espace || etat::etat_enregistre(etat)) return commun::erreur(std::string(DEJA_OUVERT));
    etat::installer_rappel_sauvegarde(etat, contexte);
    // The save comes before the assignment: if writing fails, etat.espace and the pending link
    // stay as they were.
    if (auto sauve = etat::enregistrer_etat_e2e(etat, contexte); !sauve) return sauve;
    etat.espace = etat::EspaceOuvert{std::move(contexte), std::nullopt, {}};
    etat.attente.reset();
    std::error_code ignore;
    // Removing a file that does not exist is not an error for std::filesystem, so there is no need
    // to test first whether a link was pending.
    std::filesystem::remove(etat.dossier / std::string(etat::ATTENTE_BIN), ignore);
    return {};
}

// State lock: the installed device made known to the relay. When that fails the installation
// is undone, so that the user can restore again.
commun::Resultat<void> publier(etat::EtatE2e& etat, const std::string& appareil_id) {
    std::lock_guard verrou(etat.verrou_etat);
    // The locks were free between installation and this point. The device id, drawn for this one
    // restore, shows whether the open space is still the one just installed.
    if (!etat.espace || etat.espace->contexte.client.appareilId != appareil_id)
        return commun::erreur(std::string(etat::REINITIALISE));
    auto publie = perso::appareil::publier_appareil(etat.espace->contexte);
    if (!publie) {
        // Memory and file both have to go, since either of them would make the next restore answer
        // that a space is already open.
        etat.espace.reset();
        std::error_code ignore;
        std::filesystem::remove(etat.dossier / std::string(etat::ETAT_BIN), ignore);
        return commun::erreur(transport::message_erreur_e2e(publie.erreur()));
    }
    // The key packages' private keys are only in memory until this save.
    return etat::enregistrer_etat_e2e(etat, etat.espace->contexte);
}

}  // namespace

std::string generer_code_secours() {
    // Each random byte gives one symbol, chosen by its low five bits: 229 & 31 = 5 picks the
    // symbol at index 5.
    crypto::OctetsSecrets tirage = crypto::secret_aleatoire(perso::liaison::TAILLE_CODE);
    std::string code;
    for (std::size_t i = 0; i < tirage.size(); ++i) {
        // Puts a dash before symbols 4, 8, 12 and so on, counting from 0, so the code neither
        // starts nor ends with one.
        if (i > 0 && i % 4 == 0) code += '-';
        // 256 is a multiple of 32: every symbol is as likely as any other.
        code += perso::liaison::ALPHABET_CODE[tirage[i] & 31u];
    }
    return code;
}

ResultatPerso<crypto::Octets> sceller_sauvegarde(std::string_view clair, std::string_view code, std::uint32_t memoire_kio,
                                                 std::uint32_t passes) {
    // A fresh salt makes the same code derive a different key for each backup.
    const crypto::Octets sel = crypto::octets_aleatoires(TAILLE_SEL);
    const crypto::Octets nonce = crypto::octets_aleatoires(crypto::TAILLE_NONCE_GCM);
    // The final argument, 1, is not stored in the blob, so it must stay equal to the one used in
    // ouvrir_sauvegarde or existing backups would no longer open.
    auto cle = perso::liaison::deriver_cle_code(code, sel, memoire_kio, passes, 1);
    if (!cle) return commun::erreur(std::move(cle).erreur());
    auto chiffre = crypto::sceller_aes_256_gcm(cle->vue(), nonce, crypto::octets_de(clair),
                                               crypto::octets_de(DONNEES_ASSOCIEES));
    if (!chiffre) return commun::erreur(format("sauvegarde"));
    // The header is not part of the associated data, yet a changed cost or salt derives another
    // key and a changed nonce fails the tag, so such a blob does not open.
    crypto::Octets blob(MAGIE.begin(), MAGIE.end());
    ecrire_u32(blob, memoire_kio);
    ecrire_u32(blob, passes);
    blob.insert(blob.end(), sel.begin(), sel.end());
    blob.insert(blob.end(), nonce.begin(), nonce.end());
    blob.insert(blob.end(), chiffre->begin(), chiffre->end());
    return blob;
}

ResultatPerso<crypto::OctetsSecrets> ouvrir_sauvegarde(crypto::VueOctets blob, std::string_view code) {
    // The size test must come first: std::equal reads as many bytes as the magic has, whatever the
    // blob's length, and the subspans below rely on the header being there.
    if (blob.size() < TAILLE_MIN || !std::equal(MAGIE.begin(), MAGIE.end(), blob.begin()))
        return commun::erreur(format("sauvegarde"));
    // These costs have to be used before anything is authenticated, because the key that checks
    // the tag is derived from them.
    const std::uint32_t memoire = lire_u32(blob.subspan(8, 4)), passes = lire_u32(blob.subspan(12, 4));
    // Costs beyond these would let a forged blob make the device work or allocate for ever.
    if (memoire < MEMOIRE_MIN || memoire > MEMOIRE_MAX || passes < PASSES_MIN || passes > PASSES_MAX)
        return commun::erreur(format("paramètres de sauvegarde"));
    auto cle = perso::liaison::deriver_cle_code(code, blob.subspan(DEBUT_SEL, TAILLE_SEL), memoire, passes, 1);
    if (!cle) return commun::erreur(std::move(cle).erreur());
    auto clair = crypto::ouvrir_aes_256_gcm(cle->vue(), blob.subspan(DEBUT_NONCE, crypto::TAILLE_NONCE_GCM),
                                            blob.subspan(DEBUT_CHIFFRE), crypto::octets_de(DONNEES_ASSOCIEES));
    // A failed tag cannot tell a mistyped code from a damaged blob, so both are reported as an
    // incorrect code.
    if (!clair) return commun::erreur(code_incorrect());
    return crypto::OctetsSecrets(std::move(*clair));
}

commun::Resultat<void> e2e_sauvegarder(etat::EtatE2e& etat, std::string_view code) {
    return etat::executer_sur_espace<void>(etat, [&](etat::EspaceOuvert& espace) -> commun::Resultat<void> {
        auto& contexte = espace.contexte;
        // clair_sauvegarde relies on this test. A device that does not hold the master key cannot
        // make a backup.
        if (!contexte.client.cleMaitre)
            return commun::erreur(perso::erreurs::formater_erreur_perso(perso::erreurs::AppareilNonAtteste{}));
        std::string clair = clair_sauvegarde(contexte);
        auto blob = sceller_sauvegarde(clair, code);
        // The plaintext holds the master key, so it is erased before the sealing result is tested.
        crypto::effacer(clair);
        if (!blob) return commun::erreur(perso::erreurs::formater_erreur_perso(blob.erreur()));
        auto envoi = perso::appareil::envoyer_requete_e2e(contexte, "PUT", "/sauvegarde",
                                                          Json{{"contenu", encodage::encoder_base64_url(*blob)}});
        if (!envoi) return commun::erreur(transport::message_erreur_e2e(envoi.erreur()));
        return {};
    });
}

commun::Resultat<Valeur> e2e_restaurer(etat::EtatE2e& etat, std::string_view code) {
    // Read before the request and the slow derivation, so that `installer` can detect a wipe that
    // happened during either.
    const std::uint64_t generation = etat.generation.load();
    // Before any request or any costly derivation: a space open here is never replaced.
    {
        // The inner block releases the lock before the network is used. This is an early refusal
        // only; the binding check is the one in `installer`.
        std::lock_guard verrou(etat.verrou_etat);
        if (etat.espace || etat::etat_enregistre(etat)) return commun::erreur(std::string(DEJA_OUVERT));
    }
    auto titulaire = ouverture::compte_titulaire(*etat.coffre);
    if (!titulaire) return commun::erreur(std::move(titulaire).erreur());
    // The restored device gets a new id instead of the one that made the backup. The same id is
    // later used by `publier` to recognise its own installation.
    const std::string appareil_id = transport::generer_identifiant_appareil_e2e();
    auto relais = transport::ouvrir_transport_e2e(*etat.coffre);
    if (!relais) return commun::erreur(std::move(relais).erreur());

    auto reponse = perso::erreurs::verifier_reponse_service((*relais)({"GET", "/sauvegarde", std::nullopt}));
    if (!reponse) return commun::erreur(transport::message_erreur_e2e(reponse.erreur()));
    auto blob = encodage::decoder_base64_url(transport::lire_texte(*reponse, "contenu"));
    if (!blob) return commun::erreur(perso::erreurs::formater_erreur_perso(blob.erreur()));
    auto ouvert = ouvrir_sauvegarde(*blob, code);
    if (!ouvert) return commun::erreur(perso::erreurs::formater_erreur_perso(ouvert.erreur()));
    // The parser reads the decrypted bytes in place through a view, so `ouvert` must stay alive
    // during the call.
    auto lu_clair = commun::json::analyser_borne(
        std::string_view(reinterpret_cast<const char*>(ouvert->data()), ouvert->size()));
    if (!lu_clair) return commun::erreur(perso::erreurs::formater_erreur_perso(format("sauvegarde")));
    Json clair = std::move(*lu_clair);
    auto contexte = reconstruire(clair, appareil_id, std::move(relais).valeur(), *titulaire);
    // `reconstruire` has read the key by now, so the tree's copy is erased before its result is
    // tested. The is_string test is needed because get_ref throws on a value of another type.
    if (auto c = clair.find("cleMaitre"); c != clair.end() && c->is_string()) crypto::effacer(c->get_ref<std::string&>());
    if (!contexte) return commun::erreur(std::move(contexte).erreur());

    // Installation precedes publishing, so the relay hears of the device only once its state has
    // been saved here.
    if (auto installe = installer(etat, generation, std::move(contexte).valeur()); !installe)
        return commun::erreur(std::move(installe).erreur());
    if (auto publie = publier(etat, appareil_id); !publie) return commun::erreur(std::move(publie).erreur());
    Valeur o = Valeur::object();
    o.emplace("etat", "pret");
    o.emplace("appareilId", appareil_id);
    return o;
}

}  // namespace quorlin::e2e::sauvegarde
