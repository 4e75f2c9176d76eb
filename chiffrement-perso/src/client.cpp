/*
 * Creates, saves and restores a device's client state, from its signing seed and MLS storage to
 * its contact book and group flags. New and restored clients both go through assembler, which
 * checks the ids, derives the public key and sets up the storage before the other fields are
 * filled. serialiser_client writes the record that restaurer_client reads back, where
 * lire_structure settles the shape of the JSON before its base64url values are decoded. A device
 * has a public description once it holds an attestation and a master public key. charger_groupe
 * applies the group flags before opening a group, and deriver_cle_appel goes through it.
 */
#include "chiffrement_perso/client.hpp"

#include <algorithm>

#include "chiffrement_perso/encodage.hpp"
#include "chiffrement_perso/etiquettes.hpp"
#include "chiffrement_perso/json_secret.hpp"
#include "chiffrement_perso/liaison.hpp"
#include "lecture_json.hpp"
#include "mls/primitives.hpp"

namespace quorlin::perso::client {

namespace {

using erreurs::erreur;
using erreurs::FormatInvalide;
using json = nlohmann::json;

constexpr std::size_t TAILLE_GRAINE = 32;
constexpr std::string_view PREFIXE_CLE_SIGNATURE = "perso/cle-signature/";

// The device's key pair in the MLS storage, under its public key.
void ecrire_cle_signature(ClientPerso& client) {
    // The storage key is the prefix followed by the raw bytes of the public key, not their
    // base64url text.
    Octets cle(PREFIXE_CLE_SIGNATURE.begin(), PREFIXE_CLE_SIGNATURE.end());
    cle.insert(cle.end(), client.cle_signature.begin(), client.cle_signature.end());
    client.stockage->ecrire(cle, client.graine_signature);
}

// The client core around a given key pair and storage.
ResultatPerso<ClientPerso> assembler(std::string_view compte_id, std::string_view appareil_id,
                                     Secret graine, std::vector<Entree> entrees) {
    // Later code leans on this check: attester_appareil dereferences the signing result without
    // testing it, because ids that fail here never reach a client.
    if (auto valide = attestation::valider_identifiants(compte_id, appareil_id); !valide)
        return erreur(valide.erreur());
    // The public key is derived from the seed each time and is not part of the saved record, so
    // the two cannot disagree after a restore.
    auto publique = mls::primitives::publique_signature(graine);
    if (!publique) return erreur(FormatInvalide{"clé"});
    ClientPerso client;
    client.compteId = compte_id;
    client.appareilId = appareil_id;
    client.graine_signature = std::move(graine);
    client.cle_signature = std::move(publique).valeur();
    client.stockage = std::make_unique<mls::stockage::Stockage>(std::move(entrees));
    // Must come after the storage is created, as the pointer is null until then. On a restored
    // client this writes the pair again over the restored entries.
    ecrire_cle_signature(client);
    return client;
}

using JsonSecret = json_secret::JsonOrdonne;
using json_secret::Chaine;

Chaine chaine(std::string_view texte) { return Chaine(texte); }

JsonSecret texte_ou_null(const std::optional<std::string>& texte) {
    return texte ? JsonSecret(chaine(*texte)) : JsonSecret(nullptr);
}

// ---- Reading: any shape that is not the record's is "état" ----

// Reads members and notes the first mismatch; after one, every read gives an empty value and the
// whole record is refused. `J`: the client's record is read as JSON that wipes itself (it holds
// the keys); a key book alone, as a backup holds it, as plain JSON.
template <class J>
struct Lecteur {
    // Cleared by the first mismatch and never set again, so one test at the end covers a whole
    // series of reads.
    bool ok = true;

    const J& echec() {
        // A shared null value that outlives the call, so the reference stays valid. Chained reads
        // may go on from it: membre on null fails again, and iterating over it yields nothing.
        static const J VIDE;
        ok = false;
        return VIDE;
    }
    const J& objet(const J& valeur) { return valeur.is_object() ? valeur : echec(); }
    const J& membre(const J& o, const char* cle) {
        if (!o.is_object()) return echec();
        auto trouve = o.find(cle);
        return trouve == o.end() ? echec() : *trouve;
    }
    // The text where the value holds it: a key is never copied out of the value that wipes it.
    std::string_view vue(const J& valeur) {
        // The view points into the JSON value, so it must not be used after that value is gone.
        if (valeur.is_string()) return valeur.template get_ref<const typename J::string_t&>();
        echec();
        return {};
    }
    std::string texte(const J& valeur) { return std::string(vue(valeur)); }
    bool booleen(const J& valeur) {
        if (valeur.is_boolean()) return valeur.template get<bool>();
        echec();
        return false;
    }
    // An absent member and a null one both mean "no value" and leave ok untouched, which fits the
    // nulls that texte_ou_null writes. A member of another type, such as a number, still fails the
    // record.
    std::optional<std::string_view> vue_optionnelle(const J& o, const char* cle) {
        auto trouve = o.find(cle);
        if (trouve == o.end() || trouve->is_null()) return std::nullopt;
        return vue(*trouve);
    }
    std::optional<std::string> texte_optionnel(const J& o, const char* cle) {
        auto lu = vue_optionnelle(o, cle);
        return lu ? std::optional<std::string>(*lu) : std::nullopt;
    }
    std::vector<std::string> textes(const J& valeur) {
        std::vector<std::string> sortie;
        // Elements that are not strings are added as empty text, but they also clear ok, so the
        // list is refused with the rest.
        if (!valeur.is_array()) echec();
        else for (const J& t : valeur) sortie.push_back(texte(t));
        return sortie;
    }
    AppareilPublic appareil(const J& o) {
        return {texte(membre(o, "compteId")), texte(membre(o, "appareilId")),
                texte(membre(o, "cleSignature")), texte(membre(o, "cleMaitre")),
                texte(membre(o, "attestation"))};
    }
    EntreeCle entree(const J& o) {
        EntreeCle e{texte(membre(o, "cleMaitre")), booleen(membre(o, "verifie")),
                    booleen(membre(o, "alerteChangement")), {}};
        // A missing "anciennes" is accepted and leaves the list empty; one that is present must be
        // an array of strings.
        if (o.is_object())
            if (auto anciennes = o.find("anciennes"); anciennes != o.end()) e.anciennes = textes(*anciennes);
        return e;
    }
    std::map<std::string, EntreeCle> contacts(const J& o) {
        std::map<std::string, EntreeCle> sortie;
        for (const auto& [compte, e] : objet(o).items()) sortie[std::string(compte)] = entree(e);
        return sortie;
    }
};

// What the JSON says, before any decoding. The seeds and the storage stay in the value read.
struct Lu {
    std::string compteId, appareilId;
    // This view, cleMaitre and the pairs in stockage point into the JSON read, which must
    // therefore outlive this struct. The other fields own their text.
    std::string_view clePrivee;
    std::optional<std::string_view> cleMaitre;
    std::optional<std::string> attestation, cleMaitrePublique, secretLiaison;
    std::map<std::string, AppareilPublic> annuaire;
    std::map<std::string, EntreeCle> contacts;
    std::map<std::string, InfoGroupe> groupes;
    std::set<std::string> revoques;
    std::vector<std::pair<std::string_view, std::string_view>> stockage;
};

// Reads go on after a mismatch and are judged together at the end. The direct returns cover the
// root, the version and the storage list, whose shape is tested here rather than by the reader.
std::optional<Lu> lire_structure(const json_secret::Json& racine) {
    Lecteur<json_secret::Json> l;
    Lu lu;
    if (!racine.is_object() || !lecture_json::entier(l.membre(racine, "v"), 0, 255)) return std::nullopt;
    lu.compteId = l.texte(l.membre(racine, "compteId"));
    lu.appareilId = l.texte(l.membre(racine, "appareilId"));
    lu.clePrivee = l.vue(l.membre(racine, "clePrivee"));
    lu.cleMaitre = l.vue_optionnelle(racine, "cleMaitre");
    lu.attestation = l.texte_optionnel(racine, "attestation");
    lu.cleMaitrePublique = l.texte_optionnel(racine, "cleMaitrePublique");
    for (const auto& [id, appareil] : l.objet(l.membre(racine, "annuaire")).items())
        lu.annuaire[std::string(id)] = l.appareil(appareil);
    lu.contacts = l.contacts(l.membre(l.membre(racine, "carnet"), "contacts"));
    // The braces fill InfoGroupe by position: bloque first, then retire.
    for (const auto& [id, info] : l.objet(l.membre(racine, "groupes")).items())
        lu.groupes[std::string(id)] = {l.booleen(l.membre(info, "bloque")), l.booleen(l.membre(info, "retire"))};
    lu.secretLiaison = l.texte_optionnel(racine, "secretLiaison");
    // The list may be missing, which means no revoked device, but an explicit null is refused
    // because textes wants an array. Repeated ids collapse in the set.
    if (auto revoques = racine.find("revoques"); revoques != racine.end())
        for (std::string& id : l.textes(*revoques)) lu.revoques.insert(std::move(id));
    const auto& stockage = l.membre(racine, "stockage");
    if (!stockage.is_array()) return std::nullopt;
    for (const auto& paire : stockage) {
        // Each storage entry is a two-element array, key then value, as serialiser_client writes
        // it.
        if (!paire.is_array() || paire.size() != 2) return std::nullopt;
        lu.stockage.emplace_back(l.vue(paire[0]), l.vue(paire[1]));
    }
    if (!l.ok) return std::nullopt;
    return lu;
}

}  // namespace

ResultatPerso<ClientPerso> creer_client(std::string_view compte_id, std::string_view appareil_id) {
    auto paire = mls::primitives::generer_signature();
    // A new client starts with no storage entries; assembler then adds its key pair.
    return assembler(compte_id, appareil_id, std::move(paire.privee), {});
}

ResultatPerso<std::pair<ClientPerso, DemandeAppareil>> creer_client_a_relier(
    std::string_view compte_id, std::string_view appareil_id) {
    auto client = creer_client(compte_id, appareil_id);
    if (!client) return erreur(std::move(client).erreur());
    Secret secret = mls::primitives::secret_aleatoire(liaison::TAILLE_SECRET_LIAISON);
    std::string texte_secret = encodage::encoder_base64_url(secret.vue());
    // The same secret text is kept in the client and handed out in the request, so the device can
    // still recall it after being saved and restored.
    client->secretLiaison = texte_secret;
    // Built before the client is moved into the pair below, because it reads the client's ids and
    // public key.
    DemandeAppareil demande{client->compteId, client->appareilId,
                            encodage::encoder_base64_url(client->cle_signature), texte_secret};
    return std::pair{std::move(client).valeur(), std::move(demande)};
}

ResultatPerso<ClientPerso> creer_client_premier_appareil(std::string_view compte_id,
                                                         std::string_view appareil_id) {
    auto client = creer_client(compte_id, appareil_id);
    // The first device generates the master key itself and so holds its seed, whereas a device
    // made by creer_client_a_relier starts without one.
    if (client) attester_appareil(*client, attestation::generer_cle_maitresse());
    return client;
}

std::vector<Entree> capturer_stockage_mls(const ClientPerso& client) {
    std::vector<Entree> entrees = client.stockage->capturer();
    // Sorting by key makes the result independent of the order in which the storage hands out its
    // entries, so equal contents are serialised in the same order.
    std::ranges::sort(entrees, {}, &Entree::first);
    return entrees;
}

void reconstruire_stockage_mls(ClientPerso& client, std::vector<Entree> entrees) {
    client.stockage->reconstruire(std::move(entrees));
}

// The snapshot covers the MLS storage and the group flags alone. Changes to the directory, the
// contact book or the revoked ids are not undone by remettre_client.
InstantaneClient capturer_client(const ClientPerso& client) { return {capturer_stockage_mls(client), client.groupes}; }

// The snapshot is taken by value and emptied into the client; a caller who may need it twice has
// to keep a copy.
void remettre_client(ClientPerso& client, InstantaneClient instantane) {
    reconstruire_stockage_mls(client, std::move(instantane.stockage));
    client.groupes = std::move(instantane.groupes);
}

std::string serialiser_client(const ClientPerso& client) {
    // Written as JSON that wipes itself: the text holds the seeds and the whole MLS storage.
    JsonSecret annuaire = JsonSecret::object();
    for (const auto& [id, a] : client.annuaire)
        annuaire[chaine(id)] = {{"compteId", chaine(a.compteId)}, {"appareilId", chaine(a.appareilId)},
                                {"cleSignature", chaine(a.cleSignature)}, {"cleMaitre", chaine(a.cleMaitre)},
                                {"attestation", chaine(a.attestation)}};
    JsonSecret contacts = JsonSecret::object();
    for (const auto& [compte, e] : client.carnet.contacts) {
        JsonSecret anciennes = JsonSecret::array();
        for (const auto& cle : e.anciennes) anciennes.push_back(chaine(cle));
        contacts[chaine(compte)] = {{"cleMaitre", chaine(e.cleMaitre)}, {"verifie", e.verifie},
                                    {"alerteChangement", e.alerteChangement}, {"anciennes", std::move(anciennes)}};
    }
    JsonSecret groupes = JsonSecret::object();
    for (const auto& [id, g] : client.groupes)
        groupes[chaine(id)] = {{"bloque", g.bloque}, {"retire", g.retire}};
    JsonSecret revoques = JsonSecret::array();
    for (const auto& id : client.revoques) revoques.push_back(chaine(id));
    JsonSecret stockage = JsonSecret::array();
    // Entries are written as [key, value] arrays, not as object members, because storage keys are
    // bytes and the sorted order is kept.
    for (const auto& [cle, valeur] : capturer_stockage_mls(client))
        stockage.push_back({json_secret::base64_url(cle), json_secret::base64_url(valeur.vue())});

    JsonSecret racine = JsonSecret::object();
    racine["v"] = 1;
    racine["compteId"] = chaine(client.compteId);
    racine["appareilId"] = chaine(client.appareilId);
    racine["clePrivee"] = json_secret::base64_url(client.graine_signature.vue());
    // A device without the master seed writes null here, which vue_optionnelle reads back as
    // absent.
    racine["cleMaitre"] = client.cleMaitre ? JsonSecret(json_secret::base64_url(client.cleMaitre->graine.vue()))
                                           : JsonSecret(nullptr);
    racine["attestation"] = texte_ou_null(client.attestation);
    racine["cleMaitrePublique"] = texte_ou_null(client.cleMaitrePublique);
    racine["annuaire"] = std::move(annuaire);
    racine["carnet"] = {{"contacts", std::move(contacts)}};
    racine["groupes"] = std::move(groupes);
    racine["secretLiaison"] = texte_ou_null(client.secretLiaison);
    racine["revoques"] = std::move(revoques);
    racine["stockage"] = std::move(stockage);
    // Every text here came from valid UTF-8 (ids are checked, the rest is base64url or was read
    // from JSON), so the replacement handler never acts; it only keeps writing from throwing.
    const Chaine texte = racine.dump(-1, ' ', false, JsonSecret::error_handler_t::replace);
    // One copy of the exact size, which the caller wipes once it is written.
    return std::string(texte.begin(), texte.end());
}

// Reads a contact book on its own with the same rules as the full record, so a wrong shape gives
// the same "état" error.
ResultatPerso<std::map<std::string, EntreeCle>> lire_cles_contacts_valeur(const json& valeur) {
    Lecteur<json> l;
    auto contacts = l.contacts(valeur);
    if (!l.ok) return erreur(FormatInvalide{"état"});
    return contacts;
}

ResultatPerso<ClientPerso> restaurer_client(std::string_view texte_json) {
    // Paths of the three objects whose member names are data, such as device ids, conversations or
    // accounts, and not fixed field names.
    static const std::vector<json_secret::Chemin> DICTIONNAIRES = {
        {"annuaire"}, {"groupes"}, {"carnet", "contacts"}};
    // Read into JSON that wipes itself: the record holds the seeds and the MLS storage.
    auto racine = json_secret::lire_strict(texte_json, DICTIONNAIRES);
    if (!racine) return erreur(FormatInvalide{"état"});
    auto structure = lire_structure(*racine);
    if (!structure) return erreur(FormatInvalide{"état"});
    // The views in lu point into racine, so racine has to stay alive until the seeds and storage
    // below are decoded.
    Lu& lu = *structure;

    std::vector<Entree> entrees;
    entrees.reserve(lu.stockage.size());
    for (const auto& [cle, valeur] : lu.stockage) {
        auto c = encodage::decoder_base64_url(cle);
        if (!c) return erreur(std::move(c).erreur());
        auto v = encodage::decoder_base64_url(valeur);
        if (!v) return erreur(std::move(v).erreur());
        entrees.emplace_back(std::move(c).valeur(), Secret(*v));
        // The Secret has been built by now, so the decode buffer is wiped to avoid leaving a
        // second copy of the value in memory. The seeds below get the same treatment.
        mls::octets::effacer(v->data(), v->size());
    }
    auto graine = encodage::decoder_base64_url(lu.clePrivee);
    if (!graine) return erreur(std::move(graine).erreur());
    Secret graine_secrete(*graine);
    mls::octets::effacer(graine->data(), graine->size());
    // The decoder accepts other lengths, so the size is tested here: a seed of 31 or 33 bytes is
    // refused as "clé" before any key is derived.
    if (graine_secrete.size() != TAILLE_GRAINE) return erreur(FormatInvalide{"clé"});
    // Assembling comes before the remaining fields are moved in, so saved ids pass the same check
    // as new ones and a refusal leaves no half-filled client.
    auto client = assembler(lu.compteId, lu.appareilId, std::move(graine_secrete), std::move(entrees));
    if (!client) return client;
    if (lu.cleMaitre) {
        auto graine_maitre = encodage::decoder_base64_url(*lu.cleMaitre);
        if (!graine_maitre) return erreur(std::move(graine_maitre).erreur());
        auto cle = attestation::charger_cle_maitresse(*graine_maitre);
        // Wiped before the result is tested, so the buffer is cleared even when the master key is
        // refused.
        mls::octets::effacer(graine_maitre->data(), graine_maitre->size());
        if (!cle) return erreur(std::move(cle).erreur());
        client->cleMaitre = std::move(cle).valeur();
    }
    client->attestation = std::move(lu.attestation);
    client->cleMaitrePublique = std::move(lu.cleMaitrePublique);
    client->annuaire = std::move(lu.annuaire);
    client->carnet.contacts = std::move(lu.contacts);
    client->groupes = std::move(lu.groupes);
    client->secretLiaison = std::move(lu.secretLiaison);
    client->revoques = std::move(lu.revoques);
    return client;
}

// Makes this device attested under the given master key. The steps depend on each other: sign and
// encode while the key is still here, then move it into the client, then publish the device's
// entry.
void attester_appareil(ClientPerso& client, CleMaitresse cle_maitresse) {
    // The ids were checked when the client was made, so signing cannot be refused.
    client.attestation = *attestation::signer_attestation(cle_maitresse, client.compteId,
                                                          client.appareilId, client.cle_signature);
    // Reads the public half before the next line moves the key away.
    client.cleMaitrePublique = encodage::encoder_base64_url(cle_maitresse.publique);
    client.cleMaitre = std::move(cle_maitresse);  // the Secret of the old seed wipes itself
    // Has to come last: appareil_public_local returns nullopt until both the attestation and the
    // master public key are set, and its result is dereferenced untested.
    client.annuaire[client.appareilId] = *appareil_public_local(client);
}

// Does not need the master seed, only its public key and the attestation, so a device that was
// attested elsewhere can describe itself too.
std::optional<AppareilPublic> appareil_public_local(const ClientPerso& client) {
    if (!client.cleMaitrePublique || !client.attestation) return std::nullopt;
    return AppareilPublic{client.compteId, client.appareilId,
                          encodage::encoder_base64_url(client.cle_signature),
                          *client.cleMaitrePublique, *client.attestation};
}

mls::paquet_cles::Identite construire_identite_credential(const ClientPerso& client) {
    // The credential identity is account and device joined by a slash, so "alice" and "tel1" give
    // "alice/tel1".
    const std::string identite = client.compteId + "/" + client.appareilId;
    return {Octets(identite.begin(), identite.end()), client.graine_signature, client.cle_signature};
}

ResultatPerso<std::string> signer_annulation_remplacement(const ClientPerso& client,
                                                          std::string_view cle_en_attente) {
    // Signing needs the master seed itself; a device that merely has an attestation gets
    // AppareilNonAtteste as well.
    if (!client.cleMaitre) return erreur(erreurs::AppareilNonAtteste{});
    return attestation::signer_annulation(*client.cleMaitre, client.compteId, cle_en_attente);
}

ResultatPerso<mls::groupe::Groupe> charger_groupe(ClientPerso& client,
                                                  std::string_view conversation_id) {
    auto info = client.groupes.find(std::string(conversation_id));
    if (info == client.groupes.end()) return erreur(erreurs::ConversationInconnue{});
    // Removal is tested before blocking, so a group with both flags set reports
    // RetireDeConversation.
    if (info->second.retire) return erreur(erreurs::RetireDeConversation{});
    // The general reason for a block; expliquer_blocage can swap it for the one noted when the
    // block was met.
    if (info->second.bloque) return erreur(erreurs::MembreNonVerifie{});
    const Octets id(conversation_id.begin(), conversation_id.end());
    // A group may be known to the client yet absent from the MLS storage. Looking it up in the
    // list first reports that as an unknown conversation and leaves the storage error for a group
    // that is listed but cannot be loaded.
    const auto ids = mls::groupe::Groupe::groupes(*client.stockage);
    if (std::find(ids.begin(), ids.end(), id) == ids.end())
        return erreur(erreurs::ConversationInconnue{});
    auto groupe = mls::groupe::Groupe::charger(*client.stockage, id);
    if (!groupe) return erreur(erreurs::erreur_stockage_mls(groupe.erreur()));
    return std::move(groupe).valeur();
}

ResultatPerso<CleAppel> deriver_cle_appel(ClientPerso& client, std::string_view conversation_id,
                                          mls::Vue contexte) {
    auto groupe = charger_groupe(client, conversation_id);
    if (!groupe) return erreur(std::move(groupe).erreur());
    // A group can load and still be inactive, so this is tested apart from the flags that
    // charger_groupe checks.
    if (!groupe->actif()) return erreur(erreurs::Mls{"groupe inactif"});
    // The 32-byte key depends on the label, the caller's context and the group's current epoch.
    // Both sides of a call must therefore pass the same context at the same epoch, and the epoch
    // is returned beside the key so they can compare it.
    auto cle = groupe->exporter(etiquettes::CLE_APPEL, contexte, 32);
    if (!cle) return erreur(erreurs::Mls{cle.erreur()});
    return CleAppel{std::move(cle).valeur(), groupe->epoque()};
}

}  // namespace quorlin::perso::client
