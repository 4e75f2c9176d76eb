/*
 * Keeps this device known to the relay and its view of other accounts current, and stores the
 * small records the device layer needs for each conversation. `publier_appareil` registers the
 * device and refills its key packages; `actualiser_annuaire` fetches accounts and passes each to
 * `fusionner_compte`, which updates the directory, the revoked set and the key book. The
 * conversation records (own commit, pending sends, closing ranks) are entries of the client's MLS
 * storage, written through `cle_stockage`. Writing an entry does not save the state: that takes
 * `sauvegarder_etat`, which `publier_appareil` must run before it uploads key packages.
 */
#include "chiffrement_perso/appareil.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>

#include "appareil_outils.hpp"
#include "chiffrement_perso/attestation.hpp"
#include "chiffrement_perso/conversations.hpp"
#include "chiffrement_perso/encodage.hpp"
#include "mls/codec.hpp"
#include "mls/paquet_cles.hpp"
#include "mls/structures.hpp"

namespace quorlin::perso::appareil {

namespace outils {

// A missing field, a field of another type and a value that is not an object all give the empty
// text, so a caller cannot tell them from a field that is really empty.
std::string texte(const Json& objet, const char* cle) {
    if (!objet.is_object()) return {};
    auto trouve = objet.find(cle);
    return trouve != objet.end() && trouve->is_string() ? trouve->get<std::string>() : std::string();
}

// The pointer leads into `objet` itself: it must not outlive it, nor be used after the object is
// changed.
const Json* tableau(const Json& objet, const char* cle) {
    if (!objet.is_object()) return nullptr;
    auto trouve = objet.find(cle);
    return trouve != objet.end() && trouve->is_array() ? &*trouve : nullptr;
}

// An error that carries no status, such as a transport failure, gives false, so any service error
// may be tested.
bool est_statut(const ErreurService& e, std::uint16_t statut) {
    const auto* s = std::get_if<erreurs::Statut>(&e);
    return s != nullptr && s->statut == statut;
}

bool sans_reponse_du_relais(const ErreurService& e) {
    return std::holds_alternative<erreurs::Transport>(e) || est_statut(e, 502) || est_statut(e, 503) ||
           est_statut(e, 504);
}

// The context's own clock, when set, replaces the system's. Both are held at zero or above,
// because `maintenant_s` casts the result to unsigned, where a negative time would become a huge
// one.
std::int64_t maintenant_ms(const ContexteAppareil& contexte) {
    if (contexte.horloge) return std::max<std::int64_t>(0, contexte.horloge());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return std::max<std::int64_t>(0, ms.count());
}

std::uint64_t maintenant_s(const ContexteAppareil& contexte) {
    return static_cast<std::uint64_t>(maintenant_ms(contexte) / 1000);
}

std::string encoder_pourcent(std::string_view texte) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string sortie;
    for (const char octet : texte) {
        // The cast to unsigned matters where `char` is signed: a byte such as 0xC3 would be
        // negative and `c >> 4` would index outside HEX. As unsigned it gives 12 and 3, hence
        // "%C3".
        const auto c = static_cast<unsigned char>(octet);
        const bool libre = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~';
        if (libre) {
            sortie.push_back(octet);
        } else {
            sortie.push_back('%');
            sortie.push_back(HEX[c >> 4]);
            sortie.push_back(HEX[c & 0xF]);
        }
    }
    return sortie;
}

void journaliser(const ContexteAppareil& contexte, const std::string& ligne) {
    if (contexte.journal) contexte.journal(ligne);
}

namespace {
// Each prefix ends in "/" and none begins another, so entries of different kinds never share a
// key, whatever the conversation id. Changing one orphans the entries already stored under it.
constexpr std::string_view PREFIXE_COMMIT = "perso/commit-propre/";
constexpr std::string_view PREFIXE_ENVOIS = "perso/envois/";
constexpr std::string_view PREFIXE_FERMETURES = "perso/fermetures/";
}  // namespace

mls::Octets cle_stockage(std::string_view prefixe, std::string_view conversation_id) {
    mls::Octets cle(prefixe.size() + conversation_id.size());
    // The inner copy returns the position just after the prefix, which is where the outer one
    // writes the id. The key was sized for both beforehand.
    std::copy(conversation_id.begin(), conversation_id.end(), std::copy(prefixe.begin(), prefixe.end(), cle.begin()));
    return cle;
}

namespace {
mls::Octets cle_commit(std::string_view conversation_id) { return cle_stockage(PREFIXE_COMMIT, conversation_id); }
}  // namespace

// Entries without a "corps" object are dropped here because `envoi_rendu` and `message_envoye`
// index that field on a const value, which is undefined when the key is missing. Text that does
// not parse is not an array and so reads as no pending message.
std::vector<Json> envois_en_attente(const ContexteAppareil& contexte, std::string_view conversation_id) {
    auto valeur = contexte.client.stockage->lire(cle_stockage(PREFIXE_ENVOIS, conversation_id));
    if (!valeur) return {};
    Json liste = Json::parse(valeur->begin(), valeur->end(), nullptr, false);
    std::vector<Json> envois;
    if (liste.is_array())
        for (Json& e : liste)
            if (e.is_object() && e.contains("corps") && e["corps"].is_object()) envois.push_back(std::move(e));
    return envois;
}

// Replaces the whole list, so a caller reads it with `envois_en_attente`, changes it and hands it
// all back. An empty list erases the entry, which reads back the same as none.
void ecrire_envois(ContexteAppareil& contexte, std::string_view conversation_id, const std::vector<Json>& envois) {
    const auto cle = cle_stockage(PREFIXE_ENVOIS, conversation_id);
    if (envois.empty())
        contexte.client.stockage->effacer(cle);
    else
        contexte.client.stockage->ecrire(cle, mls::octets::vue(Json(envois).dump()));
}

std::optional<MessageLocal> envoi_rendu(ContexteAppareil& contexte, std::string_view conversation_id,
                                        std::string_view contenu) {
    auto envois = envois_en_attente(contexte, conversation_id);
    auto trouve = std::find_if(envois.begin(), envois.end(), [&](const Json& e) {
        // The text compared is the one inside "corps", as sent to the relay; the entry's own
        // "contenu" is the plain content and would not match what the relay hands back.
        return texte(e["corps"], "contenu") == contenu;
    });
    if (trouve == envois.end()) return std::nullopt;
    // The record is built before the erase, which invalidates `trouve`.
    MessageLocal local = message_envoye(contexte, conversation_id, *trouve);
    envois.erase(trouve);
    ecrire_envois(contexte, conversation_id, envois);
    return local;
}

// `envoi` must hold a "corps" object, as the entries from `envois_en_attente` do. Account and
// device are this client's own, and a timestamp that is missing or not an integer becomes 0.
MessageLocal message_envoye(const ContexteAppareil& contexte, std::string_view conversation_id, const Json& envoi) {
    const Json horodatage = envoi.value("horodatage", Json());
    return {std::string(conversation_id),
            texte(envoi["corps"], "idClient"),
            contexte.client.compteId,
            contexte.client.appareilId,
            texte(envoi, "genre"),
            texte(envoi, "contenu"),
            horodatage.is_number_integer() ? horodatage.get<std::int64_t>() : 0,
            std::nullopt};
}

// There is one entry per conversation, so a new commit replaces the one kept before.
void garder_commit_propre(ContexteAppareil& contexte, std::string_view conversation_id, const Json& publication) {
    contexte.client.stockage->ecrire(cle_commit(conversation_id), mls::octets::vue(publication.dump()));
}

// None also when the entry exists but is not a JSON object, which is how `commit_propre`
// recognises the older form.
std::optional<Json> publication_propre(const ContexteAppareil& contexte, std::string_view conversation_id) {
    auto valeur = contexte.client.stockage->lire(cle_commit(conversation_id));
    if (!valeur) return std::nullopt;
    Json publication = Json::parse(valeur->begin(), valeur->end(), nullptr, false);
    if (!publication.is_object()) return std::nullopt;
    return publication;
}

std::optional<std::string> commit_propre(const ContexteAppareil& contexte, std::string_view conversation_id) {
    auto valeur = contexte.client.stockage->lire(cle_commit(conversation_id));
    if (!valeur) return std::nullopt;
    // A state saved before the whole publication was kept holds the commit's text alone.
    if (auto publication = publication_propre(contexte, conversation_id)) return texte(*publication, "contenu");
    return std::string(valeur->begin(), valeur->end());
}

void oublier_commit_propre(ContexteAppareil& contexte, std::string_view conversation_id) {
    contexte.client.stockage->effacer(cle_commit(conversation_id));
}

namespace {
// {epoch in decimal: rank}, or an empty object.
Json fermetures(const ContexteAppareil& contexte, std::string_view conversation_id) {
    auto valeur = contexte.client.stockage->lire(cle_stockage(PREFIXE_FERMETURES, conversation_id));
    if (!valeur) return Json::object();
    Json liste = Json::parse(valeur->begin(), valeur->end(), nullptr, false);
    return liste.is_object() ? liste : Json::object();
}
}  // namespace

// Noting an epoch again replaces its rank. When the record is full the lowest epoch leaves, which
// is the one just noted if it is older than all the others.
void noter_fermeture(ContexteAppareil& contexte, std::string_view conversation_id, std::uint64_t epoque,
                     const std::string& rang) {
    Json liste = fermetures(contexte, conversation_id);
    liste[std::to_string(epoque)] = rang;
    // The epochs whose keys the group still keeps: the latest ones.
    const std::size_t gardees = mls::groupe::Reglages{}.epoques_passees;
    // Epochs are compared as numbers because the object orders its keys as text, where "10" comes
    // before "9". A key that is not a number counts as 0 and so is among the first to go.
    const auto epoque_de = [](const std::string& cle) {
        std::uint64_t n = 0;
        std::from_chars(cle.data(), cle.data() + cle.size(), n);
        return n;
    };
    while (liste.size() > gardees) {
        auto plus_ancienne = liste.begin();
        for (auto it = liste.begin(); it != liste.end(); ++it)
            if (epoque_de(it.key()) < epoque_de(plus_ancienne.key())) plus_ancienne = it;
        liste.erase(plus_ancienne);
    }
    contexte.client.stockage->ecrire(cle_stockage(PREFIXE_FERMETURES, conversation_id), mls::octets::vue(liste.dump()));
}

// None means that no rank is on record for the epoch, which differs from an empty rank:
// `tenir_fermetures` writes an empty one for a conversation without a cursor.
std::optional<std::string> rang_de_fermeture(const ContexteAppareil& contexte, std::string_view conversation_id,
                                             std::uint64_t epoque) {
    const Json liste = fermetures(contexte, conversation_id);
    auto trouve = liste.find(std::to_string(epoque));
    if (trouve == liste.end() || !trouve->is_string()) return std::nullopt;
    return trouve->get<std::string>();
}

// Reads the epoch from the outer framing alone, so no group or key is needed and nothing is
// authenticated. Text that does not decode, and wire formats other than private and public
// messages, give none.
std::optional<std::uint64_t> epoque_message(std::string_view contenu) {
    auto octets = encodage::decoder_base64_url(contenu);
    if (!octets) return std::nullopt;
    auto message = mls::codec::decoder<mls::structures::MLSMessage>(*octets);
    if (!message) return std::nullopt;
    using mls::structures::WireFormat;
    if (auto* prive = message->wire_format.si<WireFormat::private_message>()) return prive->epoch;
    if (auto* public_ = message->wire_format.si<WireFormat::public_message>()) return public_->content.epoch;
    return std::nullopt;
}

bool commit_de_l_epoque_dans(std::span<const Json* const> messages, std::uint64_t epoque) {
    return std::any_of(messages.begin(), messages.end(), [&](const Json* m) {
        // A commit whose epoch cannot be read gives an empty optional, which equals no epoch, so
        // it never matches.
        return texte(*m, "genre") == "commit" && epoque_message(texte(*m, "contenu")) == epoque;
    });
}

// None covers two cases, a group that does not load and a group whose members are all in the
// directory.
std::optional<std::string> hors_annuaire_du_groupe(ContexteAppareil& contexte, std::string_view conversation_id) {
    auto groupe = client::charger_groupe(contexte.client, conversation_id);
    if (!groupe) return std::nullopt;
    return conversations::membre_hors_annuaire(contexte.client, *groupe);
}

// For "alice/tel" the account is "alice"; without a "/" the whole text is taken.
// `composant_chemin` serves here as a check alone: the id is returned unencoded, since
// `actualiser_annuaire` encodes it itself.
std::optional<std::string> compte_a_relire(const std::string& identite) {
    std::string compte = identite.substr(0, identite.find('/'));
    if (!composant_chemin(compte)) return std::nullopt;
    return compte;
}

}  // namespace outils

using namespace outils;

// Gives conversations that predate the closing ranks a starting record, once per storage. Each
// past epoch still kept and not yet noted gets the conversation's current cursor as its closing
// rank.
void tenir_fermetures(ContexteAppareil& contexte) {
    // Written once every conversation's closed epochs are on record: from then on each commit
    // applied notes its own.
    static constexpr std::string_view TENUES = "perso/fermetures-tenues";
    // This key cannot meet a conversation's entry: those continue "perso/fermetures" with "/",
    // this one with "-".
    const mls::Octets marque(TENUES.begin(), TENUES.end());
    if (contexte.client.stockage->lire(marque)) return;
    const std::uint64_t gardees = mls::groupe::Reglages{}.epoques_passees;
    for (const auto& entree : contexte.client.groupes) {
        const std::string& id = entree.first;
        auto groupe = client::charger_groupe(contexte.client, id);
        if (!groupe) continue;
        // The epoch that this device's own commit closed, which the relay has not handed back:
        // the messages the relay ranked before it are still to come.
        std::optional<std::uint64_t> propre;
        if (auto commit = commit_propre(contexte, id)) propre = epoque_message(*commit);
        const auto curseur = contexte.curseurs.find(id);
        const std::string rang = curseur != contexte.curseurs.end() ? curseur->second : std::string();
        const std::uint64_t epoque = groupe->epoque();
        // With 3 epochs kept, a group at epoch 12 covers 9, 10 and 11, and one at epoch 2 covers 0
        // and 1; the test before the subtraction keeps it from wrapping below zero. Ranks already
        // noted stay, being more exact than the cursor. An empty `propre` differs from every
        // epoch, so it excludes none.
        for (std::uint64_t e = epoque > gardees ? epoque - gardees : 0; e < epoque; ++e)
            if (e != propre && !rang_de_fermeture(contexte, id, e)) noter_fermeture(contexte, id, e, rang);
    }
    // Written last, so that a pass cut short is done again; the ranks it had already noted are
    // then left alone.
    contexte.client.stockage->ecrire(marque, mls::octets::vue(std::string_view("1")));
}

namespace {

constexpr std::size_t TAILLE_ID_MAX = 256;
// Below 10 key packages at the relay, the stock is brought back to 30; from 10 up nothing is
// uploaded. The gap between the two avoids an upload for each package used.
constexpr std::int64_t STOCK_SUFFISANT = 10;
constexpr std::int64_t STOCK_VISE = 30;

Json json_appareil(const enregistrements::AppareilPublic& a) {
    return {{"compteId", a.compteId}, {"appareilId", a.appareilId}, {"cleSignature", a.cleSignature},
            {"cleMaitre", a.cleMaitre}, {"attestation", a.attestation}};
}

// All five fields must be present as texts, otherwise the entry is ignored as a whole. Nothing is
// verified here: that is left to `verifier_attestation`.
std::optional<enregistrements::AppareilPublic> lire_appareil(const Json& o) {
    if (!o.is_object()) return std::nullopt;
    for (const char* cle : {"compteId", "appareilId", "cleSignature", "cleMaitre", "attestation"}) {
        auto trouve = o.find(cle);
        if (trouve == o.end() || !trouve->is_string()) return std::nullopt;
    }
    return enregistrements::AppareilPublic{o["compteId"], o["appareilId"], o["cleSignature"],
                                           o["cleMaitre"], o["attestation"]};
}

// A contact's device: the key book follows its account's master key, and a change of it waits
// for the user's confirmation.
void noter_cle_contact(ClientPerso& client, const enregistrements::AppareilPublic& a,
                       Evenements& evenements) {
    auto [entree, nouvelle] = client.carnet.contacts.try_emplace(a.compteId);
    auto& e = entree->second;
    if (nouvelle) {
        // The first key seen for an account is recorded without an event, as there is nothing to
        // compare it with.
        e = {a.cleMaitre, false, false, {}};
        return;
    }
    if (e.cleMaitre == a.cleMaitre) return;
    // Read before `verifie` is cleared, so that the event can tell whether the user had verified
    // the key now replaced.
    const bool etait_verifie = e.verifie;
    e.anciennes.push_back(e.cleMaitre);
    e.cleMaitre = a.cleMaitre;
    e.verifie = false;
    e.alerteChangement = true;
    evenements.emplace_back(evenement::CleChangee{a.compteId, etait_verifie});
}

// Revocations come first, then additions. Each announced device must pass its attestation, then
// agree with what the directory already holds, before it may touch the key book or the directory.
void fusionner_compte(ClientPerso& client, const Json& compte, Evenements& evenements) {
    const std::string compte_id = texte(compte, "compteId");
    if (compte.is_object() && compte.value("remplacementEnAttente", Json()) == Json(true))
        evenements.emplace_back(evenement::RemplacementEnAttente{compte_id});
    const Json* appareils = tableau(compte, "appareils");
    // The account's list is the whole truth about its devices: one it no longer announces was
    // removed by its owner and is revoked for good (it stays in the directory, so that what it
    // sent before still reads). This device never revokes itself.
    std::set<std::string> annonces;
    if (appareils != nullptr)
        for (const Json& entree : *appareils)
            if (auto id = lire_appareil_id_json(entree)) annonces.insert(std::move(*id));
    for (std::string& id : conversations::lister_appareils_compte(client, compte_id))
        if (id != client.appareilId && !annonces.contains(id)) client.revoques.insert(std::move(id));
    if (appareils == nullptr) return;
    for (const Json& entree : *appareils) {
        auto a = lire_appareil(entree);
        if (!a || a->appareilId == client.appareilId) continue;
        if (!attestation::verifier_attestation(*a)) continue;
        // A device id keeps the account and signature key it was first recorded with.
        if (auto connu = client.annuaire.find(a->appareilId); connu != client.annuaire.end() &&
            (connu->second.compteId != a->compteId || connu->second.cleSignature != a->cleSignature))
            continue;
        // A device of this account must be attested by the master key this client already holds.
        // For other accounts the key may change, and the key book records it.
        if (a->compteId == client.compteId) {
            if (client.cleMaitrePublique != a->cleMaitre) continue;
        } else {
            noter_cle_contact(client, *a, evenements);
        }
        // The id is read and copied as the map's key before the assignment moves the record's
        // fields out.
        client.annuaire[a->appareilId] = std::move(*a);
    }
}

}  // namespace

ResultatService<Json> envoyer_requete_e2e(ContexteAppareil& contexte, std::string_view methode,
                                          std::string_view chemin, std::optional<Json> corps) {
    const RequeteRelais requete{std::string(methode), std::string(chemin), std::move(corps)};
    return erreurs::verifier_reponse_service(contexte.transport(requete));
}

// A context without a save function counts as saved. A failure comes back as `Sauvegarde`,
// distinct from the relay's errors.
ResultatService<void> sauvegarder_etat(ContexteAppareil& contexte, Ecriture ecriture) {
    if (!contexte.sauvegarde) return {};
    if (auto fait = contexte.sauvegarde(contexte, ecriture); !fait)
        return commun::erreur(ErreurService{erreurs::Sauvegarde{fait.erreur()}});
    return {};
}

std::optional<std::string> lire_appareil_id_json(const Json& valeur) {
    if (!valeur.is_object()) return std::nullopt;
    auto trouve = valeur.find("appareilId");
    if (trouve == valeur.end() || !trouve->is_string()) return std::nullopt;
    return trouve->get<std::string>();
}

// The limit of 256 bytes applies before encoding, which can triple the length. Encoding turns "/"
// into "%2F" and "," into "%2C", so an id can neither add a path segment nor split the account
// list of `actualiser_annuaire`.
erreurs::ResultatPerso<std::string> composant_chemin(std::string_view id) {
    if (id.empty() || id.size() > TAILLE_ID_MAX || !attestation::identifiant_valide(id))
        return commun::erreur(erreurs::ErreurPerso{erreurs::FormatInvalide{"identifiant"}});
    return encoder_pourcent(id);
}

// Cuts at the first "/", so "alice/tel/2" gives "tel/2": a device id may contain "/", while
// `valider_identifiants` refuses it in an account id.
std::optional<std::string> extraire_appareil_id(std::string_view identite) {
    const auto barre = identite.find('/');
    if (barre == std::string_view::npos) return std::nullopt;
    return std::string(identite.substr(barre + 1));
}

// Can be called again at any time: the stock decides whether key packages are made. An error stops
// the sequence where it is, and the steps already accepted by the relay stay done.
ResultatService<void> publier_appareil(ContexteAppareil& contexte) {
    ClientPerso& client = contexte.client;
    auto moi = client::appareil_public_local(client);
    if (!moi) return echec(erreurs::AppareilNonAtteste{});
    auto segment = composant_chemin(client.appareilId);
    if (!segment) return echec(segment.erreur());
    // Only a device that holds the account's master key publishes it; the others go straight to
    // their registration.
    if (client.cleMaitre) {
        auto identite = envoyer_requete_e2e(contexte, "PUT", "/identite", Json{{"cleMaitre", moi->cleMaitre}});
        if (!identite) return commun::erreur(identite.erreur());
    }
    auto inscription = envoyer_requete_e2e(contexte, "POST", "/appareils",
                                           Json{{"appareil", json_appareil(*moi)}, {"plateforme", "windows"}});
    // A 409 does not end the publication, so a device the relay already has on record still gets
    // its key packages refilled.
    if (!inscription && !est_statut(inscription.erreur(), 409)) return commun::erreur(inscription.erreur());

    auto stock = envoyer_requete_e2e(contexte, "GET", "/keypackages/" + *segment + "/stock");
    if (!stock) return commun::erreur(stock.erreur());
    // A count that is missing, negative or not an integer is taken as an empty stock, which leads
    // to a full refill.
    std::int64_t en_stock = 0;
    if (stock->is_object())
        if (auto n = stock->find("enStock"); n != stock->end() && n->is_number_integer() && n->get<std::int64_t>() >= 0)
            en_stock = n->get<std::int64_t>();
    if (en_stock >= STOCK_SUFFISANT) return {};

    const auto moi_mls = client::construire_identite_credential(client);
    const std::uint64_t maintenant = maintenant_s(contexte);
    const std::int64_t n = STOCK_VISE - en_stock;
    Json paquets = Json::array();
    // The bound is inclusive: n ordinary packages, then one of last resort. With 4 in stock, n is
    // 26 and the loop makes 27, the last one flagged.
    for (std::int64_t i = 0; i <= n; ++i) {
        const bool dernier = i == n;
        auto paquet = mls::paquet_cles::creer(*client.stockage, moi_mls, maintenant, dernier);
        if (!paquet) return echec(erreurs::Mls{paquet.erreur()});
        paquets.push_back({{"contenu", encodage::encoder_base64_url(mls::codec::encoder(*paquet))},
                           {"dernierRecours", dernier}});
    }
    // Their private keys are on disk before the relay can hand them out.
    if (auto sauve = sauvegarder_etat(contexte); !sauve) return sauve;
    auto envoi = envoyer_requete_e2e(contexte, "POST", "/keypackages",
                                     Json{{"appareilId", client.appareilId}, {"keypackages", std::move(paquets)}});
    if (!envoi) return commun::erreur(envoi.erreur());
    return {};
}

// The events are returned rather than stored, and the merged directory is not saved here: both are
// left to the caller. An empty list sends no request, and one invalid id fails the call before
// anything is sent.
ResultatService<Evenements> actualiser_annuaire(ContexteAppareil& contexte,
                                                const std::vector<std::string>& comptes) {
    Evenements evenements;
    if (comptes.empty()) return evenements;
    std::string liste;
    for (const std::string& compte : comptes) {
        auto segment = composant_chemin(compte);
        if (!segment) return echec(segment.erreur());
        if (!liste.empty()) liste += ",";
        liste += *segment;
    }
    auto reponse = envoyer_requete_e2e(contexte, "GET", "/identite?comptes=" + liste);
    if (!reponse) return commun::erreur(reponse.erreur());
    if (const Json* annuaire = tableau(*reponse, "annuaire"))
        for (const Json& compte : *annuaire) fusionner_compte(contexte.client, compte, evenements);
    return evenements;
}

}  // namespace quorlin::perso::appareil
