/*
 * Carries the station's requests to the switchboard relay. The link pairs an origin with the
 * stored account; a request gets the account's authorization and the occupant's token, if one is
 * held, and comes back as a status, an etag and valid UTF-8 text. A refused occupant session
 * erases the token and leaves a mark for a caller to take once. Configuration, shared clients,
 * tokens and marks live for the whole process behind three locks. Changing the configuration or
 * forgetting an account drops the shared clients, so the next request builds new ones.
 */
#include "standard/client_standard.hpp"

#include "coeur/appareil.hpp"
#include "commun/json.hpp"
#include "commun/texte.hpp"
#include "commun/url.hpp"

#include <array>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

// The build's configuration names the pairing service (src/CMakeLists.txt).
#ifndef QR_ADRESSE_APPAIRAGE
#error "QR_ADRESSE_APPAIRAGE manquant"
#endif

namespace quorlin::standard::client_standard {
namespace {

using namespace std::chrono_literals;
namespace http = commun::http;
namespace json = commun::json;

constexpr std::size_t JETON_MIN = 16;
constexpr std::size_t JETON_MAX = 256;
constexpr std::string_view PREFIXE_MOTIF_OCCUPANT = "occupant_";

// The configuration and the two shared clients change together: a client is built with the
// authorities in force.
struct Clients {
    // Guards both the configuration and the two client slots.
    std::mutex verrou;
    ConfigurationStandard configuration{QR_ADRESSE_APPAIRAGE, std::nullopt};
    std::array<std::shared_ptr<http::Client>, 2> partages;
};
Clients& clients() {
    static Clients* c = new Clients;  // outlives every task
    return *c;
}

// The two occupant tables each have their own lock, never held together.
struct TablesOccupants {
    // Keyed by the account's utilisateur: one table holds the token to send, the other the
    // accounts whose session was refused and not yet reported.
    std::mutex verrou_jetons;
    std::unordered_map<std::string, std::string> jetons;
    std::mutex verrou_refus;
    std::unordered_set<std::string> refus;
};
TablesOccupants& occupants() {
    static TablesOccupants* t = new TablesOccupants;
    return *t;
}

// Accepts 16 to 256 visible ASCII characters. Spaces, line breaks and control characters are out
// because the token is sent as a header value.
bool jeton_acceptable(std::string_view jeton) {
    if (jeton.size() < JETON_MIN || jeton.size() > JETON_MAX) return false;
    for (unsigned char c : jeton)
        if (c < 33 || c > 126) return false;
    return true;
}

// Encodes one code point in one to four bytes: the first carries the length and top bits, the
// others six bits each. U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9. There is no range
// check, so the caller must pass a real code point.
void ajouter_utf8(std::string& sortie, char32_t c) {
    if (c < 0x80) {
        sortie += static_cast<char>(c);
    } else if (c < 0x800) {
        sortie += static_cast<char>(0xC0 | (c >> 6));
        sortie += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        sortie += static_cast<char>(0xE0 | (c >> 12));
        sortie += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        sortie += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        sortie += static_cast<char>(0xF0 | (c >> 18));
        sortie += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        sortie += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        sortie += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The member `nom` of a JSON object body when it is a string; empty otherwise.
std::string membre_texte(const json::Valeur* objet, const char* nom) {
    // An absent member and one of another type give the same empty text, which matches none of the
    // tests in texte_erreur.
    if (objet == nullptr) return {};
    const auto trouve = objet->find(nom);
    if (trouve == objet->end() || !trouve->is_string()) return {};
    return trouve->get<std::string>();
}

bool contient(std::string_view texte, std::string_view mots) { return texte.find(mots) != std::string_view::npos; }

// Chooses the French text from the status first, then from motif or words found in the relay's own
// erreur. Those searches are case-sensitive and depend on the relay's wording; a 409 that matches
// none of them gets the general text with its number.
std::string texte_erreur(std::uint16_t statut, std::string_view erreur, std::string_view motif) {
    switch (statut) {
        case 400: return "Demande refusée par le standard (texte vide ou illisible).";
        case 401:
            // The prefix is nine bytes long, so even the bare prefix counts as an ended session.
            // Any other 401 is about the station's account.
            if (motif.size() >= 9 && motif.starts_with(PREFIXE_MOTIF_OCCUPANT)) return std::string(SESSION_TERMINEE);
            return std::string(POSTE_INCONNU);
        case 404:
            if (contient(erreur, "destinataire")) return "Destinataire inconnu (ou d'un autre cabinet).";
            if (contient(erreur, "organisation")) return "Cabinet inconnu de ce poste.";
            return "Cette fonction n'est pas encore en service sur le standard.";
        case 409:
            if (motif == "sante_sans_hds")
                return "Messagerie fermée pour cet établissement de santé : aucun message n'est écrit tant que "
                       "l'hébergement des données de santé n'est pas en service.";
            if (contient(erreur, "aucun poste"))
                return "Aucun poste ne reçoit ce message : le destinataire n'a pas de poste.";
            if (contient(erreur, "aucune agence"))
                return "Ce poste n'est rattaché à aucune agence : demandez au cabinet de le rattacher.";
            break;
        case 413: return "Message trop long (2 000 caractères au plus).";
        case 429: return "Trop de demandes au standard : nouvel essai dans une minute.";
        case 503: return "Le standard démarre : nouvel essai dans un instant.";
        default: break;
    }
    return "Le standard a répondu " + std::to_string(statut) + ".";
}

// The connection limit stays at 10 s whatever the caller's total. Idle time and TCP keep-alive are
// set only for clients that keep connections, as the others have none to look after.
http::ConfigurationClient configuration_client(std::chrono::milliseconds delai, bool garder_connexions,
                                               std::optional<std::string> fichier_ac) {
    http::ConfigurationClient configuration;
    configuration.agent_utilisateur = std::string(AGENT_UTILISATEUR);
    configuration.fichier_ac = std::move(fichier_ac);
    configuration.delai_connexion = 10s;
    configuration.delai_total = delai;
    configuration.https_seulement = true;
    configuration.taille_max_reponse = TAILLE_MAX_REPONSE;
    configuration.garder_connexions = garder_connexions;
    if (garder_connexions) {
        configuration.inactivite_max = 20s;
        configuration.keepalive_tcp = 15s;
    }
    return configuration;
}

std::shared_ptr<http::Client> creer_client(http::ConfigurationClient configuration) {
    auto client = http::Client::creer(std::move(configuration));
    // Only an HTTP library that cannot set itself up fails here: a fault of the installation.
    if (!client) throw std::runtime_error("client HTTP du standard : " + client.erreur());
    return std::move(client).valeur();
}

}  // namespace

// Returns a copy, so the caller reads it without the lock.
ConfigurationStandard configuration_standard() {
    auto& c = clients();
    std::lock_guard verrou(c.verrou);
    return c.configuration;
}

void definir_configuration_standard(ConfigurationStandard configuration) {
    auto& c = clients();
    std::lock_guard verrou(c.verrou);
    c.configuration = std::move(configuration);
    // Empties both slots so that no later call gets a client built with the old authorities.
    // Requests under way keep theirs through their own shared pointer.
    c.partages = {};
}

// None for anything but https, for an address with a user name in it, or for one without a host.
std::optional<std::string> origine_https(std::string_view adresse) {
    auto url = commun::url::analyser_url(adresse);
    if (!url || url->schema != "https" || !url->utilisateur.empty() || url->hote.empty()) return std::nullopt;
    return commun::url::origine(*url);
}

std::optional<std::string> origine_appairage_integree() {
    return origine_https(configuration_standard().adresse_appairage);
}

// Needs an open coffre and a stored account. The origin in the core's state comes first, the
// built-in pairing address second. The lock covers only the copy of the origin, not the reading of
// the account.
std::optional<LienPoste> obtenir_lien_poste(coeur::coeur::Coeur& coeur) {
    if (!coeur.coffre) return std::nullopt;
    auto compte = coffre::comptes::lire_compte_standard(*coeur.coffre);
    if (!compte) return std::nullopt;
    std::optional<std::string> origine;
    {
        std::lock_guard verrou(coeur.verrou);
        origine = coeur.etat.lien.origine_relais;
    }
    if (!origine) origine = origine_appairage_integree();
    if (!origine) return std::nullopt;
    return LienPoste{std::move(*origine), std::move(*compte)};
}

// For clients configured elsewhere: gives them the same agent name and authorities, and leaves
// their delays and limits alone.
void appliquer_agent_utilisateur(http::ConfigurationClient& configuration) {
    configuration.agent_utilisateur = std::string(AGENT_UTILISATEUR);
    configuration.fichier_ac = configuration_standard().fichier_ac;
}

std::shared_ptr<http::Client> construire_client_http_standard(std::chrono::milliseconds delai, bool garder_connexions) {
    return creer_client(configuration_client(delai, garder_connexions, configuration_standard().fichier_ac));
}

// Slot 1 is the 40 s client, slot 0 the 10 s one; both keep their connections. The authorities are
// read straight from c.configuration because configuration_standard() would lock the same
// std::mutex again. If building throws, the slot stays empty and the next call tries again.
std::shared_ptr<http::Client> client_http_standard(bool long_) {
    auto& c = clients();
    std::lock_guard verrou(c.verrou);
    auto& emplacement = c.partages[long_ ? 1 : 0];
    // Built under the lock: callers arriving meanwhile wait for this one client.
    if (!emplacement) emplacement = creer_client(configuration_client(long_ ? 40s : 10s, true, c.configuration.fichier_ac));
    return emplacement;
}

void ajouter_entetes_poste(http::Requete& requete, const CompteStandard& compte) {
    requete.entetes.ajouter("authorization", coeur::acces_standard::composer_autorisation(compte));
    // executer_requete_standard looks for this header to know whether a session was at stake, so
    // the name must stay the same in both places.
    if (auto jeton = lire_jeton_occupant(compte.utilisateur)) requete.entetes.ajouter("x-occupant-poste", std::move(*jeton));
}

std::optional<std::string> lire_jeton_occupant(std::string_view utilisateur) {
    auto& t = occupants();
    std::lock_guard verrou(t.verrou_jetons);
    const auto trouve = t.jetons.find(std::string(utilisateur));
    if (trouve == t.jetons.end()) return std::nullopt;
    return trouve->second;
}

// A token that fails the check erases the one held, just as none does: an old token never outlives
// a bad replacement.
void definir_jeton_occupant(std::string_view utilisateur, std::optional<std::string> jeton) {
    auto& t = occupants();
    std::lock_guard verrou(t.verrou_jetons);
    if (jeton && jeton_acceptable(*jeton))
        t.jetons.insert_or_assign(std::string(utilisateur), std::move(*jeton));
    else
        t.jetons.erase(std::string(utilisateur));
}

// Reading the mark removes it, so one refusal is reported to one caller only.
bool prendre_refus_occupant(std::string_view utilisateur) {
    auto& t = occupants();
    std::lock_guard verrou(t.verrou_refus);
    return t.refus.erase(std::string(utilisateur)) > 0;
}

// Needs a 401, a JSON object and a motif with the occupant prefix. A 401 from something that does
// not answer in JSON therefore leaves the session alone.
bool est_refus_occupant(std::uint16_t statut, std::string_view corps) {
    if (statut != 401) return false;
    auto valeur = json::analyser(corps);
    if (!valeur || !valeur->is_object()) return false;
    const std::string motif = membre_texte(&*valeur, "motif");
    return motif.size() >= 9 && motif.starts_with(PREFIXE_MOTIF_OCCUPANT);
}

void oublier_compte_relais(std::string_view utilisateur) {
    definir_jeton_occupant(utilisateur, std::nullopt);
    (void)prendre_refus_occupant(utilisateur);
    // The kept connections were opened for the old account's relay.
    auto& c = clients();
    std::lock_guard verrou(c.verrou);
    c.partages = {};
}

ErreurStandard erreur_standard_injoignable() { return {std::string(INJOIGNABLE), std::nullopt}; }

ErreurStandard erreur_poste_non_relie() { return {std::string(NON_RELIE), std::nullopt}; }

commun::Resultat<ReponseStandard, ErreurStandard> executer_requete_standard(const http::Client& client,
                                                                           http::Requete requete,
                                                                           const CompteStandard& compte) {
    ajouter_entetes_poste(requete, compte);
    // Only a request that carried the occupant's token can have its session refused: the same
    // reply to one without it says nothing of a session, and taken as an end it would have the
    // station re-read at once, for as long as the relay answers so.
    const bool avec_jeton = requete.entetes.valeur("x-occupant-poste").has_value();
    // The header had to be looked up before this call, which moves the request away.
    auto reponse = client.executer(std::move(requete));
    // Only the lack of a reply is an error here. A 401 or a 500 comes back as an ordinary reply,
    // whose status the caller must test and can hand to traduire_erreur_standard.
    if (!reponse) return commun::erreur(erreur_standard_injoignable());

    ReponseStandard lue;
    lue.statut = reponse->statut;
    lue.etag = lire_etag(reponse->entete("etag"));
    lue.corps = decoder_utf8_remplace(reponse->texte());
    if (avec_jeton && est_refus_occupant(lue.statut, lue.corps)) {
        // Takes and releases the token lock before the refusal lock is taken, so the two are never
        // held together. The marks are a set: several refusals before the next reading count as
        // one.
        definir_jeton_occupant(compte.utilisateur, std::nullopt);
        auto& t = occupants();
        std::lock_guard verrou(t.verrou_refus);
        t.refus.insert(compte.utilisateur);
    }
    return lue;
}

// A body that is not a JSON object leaves both texts empty, so the message then depends on the
// status alone.
ErreurStandard traduire_erreur_standard(std::uint16_t statut, std::string_view corps) {
    std::string erreur, motif;
    if (auto valeur = json::analyser(corps); valeur && valeur->is_object()) {
        erreur = membre_texte(&*valeur, "erreur");
        motif = membre_texte(&*valeur, "motif");
    }
    return {texte_erreur(statut, erreur, motif), statut};
}

// Refuses the whole value on the first control character other than a tab, or byte above 126; an
// empty value is kept as an empty text.
std::optional<std::string> lire_etag(std::optional<std::string_view> valeur) {
    if (!valeur) return std::nullopt;
    for (unsigned char c : *valeur)
        if (!((c >= 32 && c <= 126) || c == '\t')) return std::nullopt;
    return std::string(*valeur);
}

// Valid text is copied as it is. Otherwise it is decoded and encoded again character by character,
// so the result is UTF-8 that the JSON reader can take; it may be longer than the input, the
// reserve being only a first guess.
std::string decoder_utf8_remplace(std::string_view octets) {
    if (commun::texte::utf8_valide(octets)) return std::string(octets);
    std::string sortie;
    sortie.reserve(octets.size());
    for (std::size_t position = 0; position < octets.size();)
        ajouter_utf8(sortie, commun::texte::lire_caractere(octets, position));
    return sortie;
}

}  // namespace quorlin::standard::client_standard
