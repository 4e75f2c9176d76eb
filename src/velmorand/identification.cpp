/*
 * Identifies a caller by number through the service's key-protected API and reduces the reply to a
 * bounded client record. One request function turns each failure into an error with a French
 * message, and the status decides whether that message speaks of a refusal or of silence. The
 * readers below it are strict on the reply's frame and on the client's plain texts, but tolerant
 * of contracts, history and topics, where unusable entries are dropped. The contract reader also
 * serves the client card. Links are kept as received until the filter is run with the allowed
 * origins.
 */
#include "velmorand/identification.hpp"

#include "coeur/cabinet.hpp"
#include "coeur/noms.hpp"
#include "commun/texte.hpp"
#include "commun/url.hpp"
#include "velmorand/poste.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace quorlin::velmorand::identification {
namespace {

namespace json = commun::json;
namespace texte = commun::texte;
using api::ErreurVelmorand;

// With no status, texte_erreur_identification words the error as a service that does not answer
// and puts this message in brackets.
ErreurVelmorand sans_statut(std::string message) { return {std::nullopt, std::move(message), std::nullopt, std::nullopt}; }

// The member of an object, or by position in the array form; null pointer when absent.
const Valeur* membre(const Valeur& record, std::string_view cle, std::span<const std::string_view> ordre) {
    if (record.is_object()) {
        const auto it = record.find(std::string(cle));
        return it == record.end() ? nullptr : &*it;
    }
    // The shorter of the two lengths ends the search, so an array cut short simply lacks its last
    // members.
    if (record.is_array())
        for (std::size_t i = 0; i < ordre.size() && i < record.size(); ++i)
            if (ordre[i] == cle) return &record[i];
    return nullptr;
}

// Absent, of another type and blank all give none, so callers need not tell them apart.
std::optional<std::string> chaine_rognee(const Valeur* valeur) {
    if (valeur == nullptr || !valeur->is_string()) return std::nullopt;
    const auto rogne = texte::rogner(valeur->get_ref<const std::string&>());
    if (rogne.empty()) return std::nullopt;
    return std::string(rogne);
}

// For members the page expects in any case: none becomes an explicit null instead of a missing
// key.
Valeur texte_ou_nul(const std::optional<std::string>& t) { return t ? Valeur(*t) : Valeur(nullptr); }

// An id the exchange thread may send: 1 to 128 bytes of letters, digits, "-", "_", "." and ":".
bool id_element_valide(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == ':'))
            return false;
    return true;
}

// Positions in the array form of a reply. The order is the format, and the length is the largest
// array accepted.
constexpr std::array<std::string_view, 2> ORDRE_REPONSE{"trouve", "client"};
constexpr std::array<std::string_view, 9> ORDRE_CLIENT{"nom",        "prenom",           "agence",
                                                       "dernierContrat", "contrats",    "derniereActivite",
                                                       "historique", "sujets",           "url"};

// Entries that cannot be read do not use up the limit, since only kept ones are counted.
std::vector<Valeur> lire_elements(const Valeur* valeur, std::size_t maximum) {
    std::vector<Valeur> sortie;
    if (valeur == nullptr || !valeur->is_array()) return sortie;
    for (const auto& e : *valeur) {
        if (sortie.size() >= maximum) break;
        if (auto lu = lire_element_client(e)) sortie.push_back(std::move(*lu));
    }
    return sortie;
}

// None covers both a missing link and one the allowed origins do not cover, so the caller has a
// single case to handle.
std::optional<std::string> garder_lien(const std::optional<std::string>& lien, std::span<const std::string> origines) {
    if (!lien) return std::nullopt;
    return coeur::noms::lien_fiche_autorise(*lien, origines);
}

}  // namespace

// Surrounding white space, common in a pasted key, is removed before the length is measured. The
// trimmed key is what is returned, so the caller must store the result and not its input.
commun::Resultat<std::string> valider_cle_api(std::string_view brut) {
    const auto cle = texte::rogner(brut);
    if (cle.empty()) return commun::erreur(std::string(CLE_VIDE));
    if (cle.size() > 512) return commun::erreur(std::string(CLE_ILLISIBLE));
    // Only visible ASCII passes, so a space inside the key is refused too. A byte from 0x80 up
    // fails whether char is signed, being then below 0x21, or unsigned, being then above 0x7E.
    for (char c : cle)
        if (c < 0x21 || c > 0x7E) return commun::erreur(std::string(CLE_ILLISIBLE));
    return std::string(cle);
}

namespace {

// The service's own address as the user types it in the settings: its https origin (the built-in
// address is a bare host name).
std::string adresse_https_publique() {
    auto publique = poste::adresse_publique();
    auto origine = coeur::cabinet::valider_adresse_cabinet(publique);
    // If the address does not validate, it is shown as it stands: a message with a bare host name
    // is better than none.
    return origine ? std::move(origine).valeur() : publique;
}

}  // namespace

// Written for the person setting up the key, so each known status names what to check. Others are
// split at 500: a 503 reads as a passing outage, a 302 as an unexpected reply.
std::string message_statut(std::uint16_t statut) {
    switch (statut) {
        case 401: return "Clé d'API refusée par Velmorand (inconnue ou révoquée).";
        case 403:
            return "Refus de Velmorand : la clé doit porter la seule portée « telephonie:identifier », et « afficher le "
                   "nom de l'appelant » doit être activé (Téléphonie › Postes).";
        case 404:
            return fmt::format("Adresse de l'API introuvable : utilisez l'adresse de Velmorand ({}), pas celle du cabinet.",
                               adresse_https_publique());
        case 429: return "Trop d'identifications pour cette clé : réessayez dans une minute.";
        default: return statut >= 500 ? "Velmorand est momentanément indisponible." : "Réponse inattendue de Velmorand.";
    }
}

// The status goes first: once the service has answered, the error's own message is not used.
std::string texte_erreur_identification(const ErreurVelmorand& erreur) {
    if (erreur.statut) return message_statut(*erreur.statut);
    return fmt::format("Velmorand ne répond pas ({}).", erreur.message);
}

namespace {

// The identification request: the 2xx response whole, or its error.
commun::Resultat<commun::http::Reponse, ErreurVelmorand> executer_identification(const commun::http::Client& client,
                                                                                const std::string& url,
                                                                                std::string_view cle) {
    // A key the header could not carry as it is never leaves: it would be cut or refused on the way.
    for (char c : cle)
        if (c < 0x21 || c > 0x7E) return commun::erreur(sans_statut("Velmorand injoignable"));
    commun::http::Requete requete;
    requete.url = url;
    requete.entetes.ajouter("authorization", "Bearer " + std::string(cle));
    requete.entetes.ajouter("accept", "application/json");
    auto reponse = client.executer(std::move(requete));
    if (!reponse) {
        // The client can fail after the status line has arrived, so a failed exchange may still
        // carry a status.
        const auto statut = reponse.erreur().statut_recu;
        // A status outside 2xx is judged by itself: its body is not wanted.
        if (statut && (*statut < 200 || *statut > 299))
            return commun::erreur(ErreurVelmorand{*statut, message_statut(*statut), std::nullopt, std::nullopt});
        // A good status with a failed exchange is reported without the status; kept, a 200 would
        // be worded as an unexpected reply.
        if (statut) return commun::erreur(sans_statut("réponse incomplète"));
        const bool delai = reponse.erreur().genre == commun::http::ErreurHttp::Genre::Delai;
        return commun::erreur(sans_statut(delai ? "délai dépassé" : "Velmorand injoignable"));
    }
    // The same judgement for an exchange that completed, so callers receive either a 2xx reply or
    // an error.
    if (reponse->statut < 200 || reponse->statut > 299)
        return commun::erreur(ErreurVelmorand{reponse->statut, message_statut(reponse->statut), std::nullopt, std::nullopt});
    return std::move(reponse).valeur();
}

}  // namespace

// Gives the raw body to callers that read it themselves; status and headers stay behind.
commun::Resultat<commun::http::Octets, ErreurVelmorand> requete_identification(const commun::http::Client& client,
                                                                              const std::string& url,
                                                                              std::string_view cle) {
    auto reponse = executer_identification(client, url, cle);
    if (!reponse) return commun::erreur(std::move(reponse).erreur());
    return std::move(reponse->corps);
}

// An empty result is a success and means that the caller is unknown. A failed request or a
// malformed reply is an error instead.
commun::Resultat<std::optional<ClientAppelant>, ErreurVelmorand> identifier_appelant(std::string_view adresse,
                                                                                    std::string_view numero,
                                                                                    const commun::http::Client& client,
                                                                                    std::string_view cle) {
    // The number is encoded because a "+" left bare in a query is commonly read as a space, which
    // would spoil an international number.
    const auto url = fmt::format("{}{}?numero={}", adresse, CHEMIN_API, commun::url::encoder_composant_url(numero));
    auto reponse = executer_identification(client, url, cle);
    if (!reponse) return commun::erreur(std::move(reponse).erreur());
    // The status is copied into the lambda, so each refusal below reports the one that came with
    // the reply.
    const auto illisible = [statut = reponse->statut] { return commun::erreur(api::reponse_illisible(statut)); };
    auto valeur = json::analyser(reponse->texte());
    if (!valeur || !(valeur->is_object() || valeur->is_array())) return illisible();
    if (valeur->is_array() && valeur->size() > ORDRE_REPONSE.size()) return illisible();
    bool trouve = false;
    // An absent "trouve" means not found, whereas a null or a text there makes the reply
    // unreadable.
    if (const auto* t = membre(*valeur, "trouve", ORDRE_REPONSE)) {
        if (!t->is_boolean()) return illisible();
        trouve = t->get<bool>();
    }
    std::optional<ClientAppelant> client_lu;
    // A null client is the same as none.
    if (const auto* c = membre(*valeur, "client", ORDRE_REPONSE); c && !c->is_null()) {
        if (!c->is_object() && !c->is_array()) return illisible();
        auto lu = lire_client_appelant(*c);
        if (!lu) return illisible();
        client_lu = std::move(lu).valeur();
    }
    // Tested after the client is read, so a malformed client is an error even when "trouve" is
    // false. A well-formed one is dropped in that case.
    if (!trouve) return std::optional<ClientAppelant>{};
    return client_lu;
}

// Rejoins the words with single spaces, then limits the characters, not the bytes, so an accented
// letter counts once. With a maximum of 5, "Jean  Dupont" becomes "Jean Dupont", 11 characters,
// and is returned as "Jean…". A maximum of 0 means no limit.
std::string texte_borne(std::string_view brut, std::size_t maximum) {
    std::string joint;
    for (const auto& m : texte::mots(brut)) {
        if (!joint.empty()) joint += ' ';
        joint += m;
    }
    std::size_t caracteres = 0;
    // Each call moves the position past one character, so the loop counts characters while the
    // index runs over bytes.
    for (std::size_t position = 0; position < joint.size(); ++caracteres) (void)texte::lire_caractere(joint, position);
    if (caracteres <= maximum || maximum == 0) return joint;
    // One place is kept for the ellipsis, so the result has exactly the maximum number of
    // characters.
    return std::string(texte::premiers_caracteres(joint, maximum - 1)) + "…";
}

std::optional<std::string> lire_texte_fiche(const Valeur* valeur) {
    const auto t = chaine_rognee(valeur);
    if (!t) return std::nullopt;
    return texte_borne(*t, 120);
}

// Accepts a bare text or an object and returns both keys in either case. "Auto" gives an empty
// code and the label "Auto"; {"code": "AUTO"} gives "AUTO" for both. Anything else gives two empty
// texts, which callers take as absent.
Valeur lire_code_libelle(const Valeur* valeur) {
    Valeur sortie = Valeur::object();
    std::string code, libelle;
    if (valeur != nullptr && valeur->is_string()) {
        libelle = lire_texte_fiche(valeur).value_or("");
    } else if (valeur != nullptr && valeur->is_object()) {
        const auto c = valeur->find("code");
        const auto l = valeur->find("libelle");
        code = lire_texte_fiche(c == valeur->end() ? nullptr : &*c).value_or("");
        libelle = lire_texte_fiche(l == valeur->end() ? nullptr : &*l).value_or(code);
    }
    sortie["code"] = code;
    sortie["libelle"] = libelle;
    return sortie;
}

std::optional<Valeur> lire_contrat(const Valeur& valeur) {
    if (!valeur.is_object()) return std::nullopt;
    const auto champ = [&](std::string_view cle) -> const Valeur* {
        const auto it = valeur.find(std::string(cle));
        return it == valeur.end() ? nullptr : &*it;
    };
    auto type = lire_code_libelle(champ("type"));
    // Without a usable type, the label comes from the contract's own "libelle", then from
    // "produit". The code is left as read.
    if (type["libelle"].get_ref<const std::string&>().empty())
        type["libelle"] = lire_texte_fiche(champ("libelle")).value_or(lire_texte_fiche(champ("produit")).value_or(""));
    const auto compagnie = lire_texte_fiche(champ("compagnie"));
    auto statut = lire_code_libelle(champ("statut"));
    // A contract with no insurer, type label or status label has nothing to show. One holding only
    // a "numero" or a "dateEffet" is therefore dropped.
    if (!compagnie && type["libelle"].get_ref<const std::string&>().empty() &&
        statut["libelle"].get_ref<const std::string&>().empty())
        return std::nullopt;
    Valeur sortie = Valeur::object();
    sortie["type"] = std::move(type);
    sortie["compagnie"] = texte_ou_nul(compagnie);
    sortie["statut"] = std::move(statut);
    sortie["dateEffet"] = texte_ou_nul(lire_texte_fiche(champ("dateEffet")));
    // Unlike "dateEffet", which is written as null, an absent number leaves no key at all.
    if (auto numero = lire_texte_fiche(champ("numero"))) sortie["numero"] = *numero;
    return sortie;
}

// A missing or mistyped list gives an empty one, so a caller cannot tell it from a client without
// contracts.
std::vector<Valeur> lire_contrats(const Valeur* valeur, std::size_t maximum) {
    std::vector<Valeur> sortie;
    if (valeur == nullptr || !valeur->is_array()) return sortie;
    for (const auto& e : *valeur) {
        if (sortie.size() >= maximum) break;
        if (auto c = lire_contrat(e)) sortie.push_back(std::move(*c));
    }
    return sortie;
}

// Reads one history or topic entry. A marked health entry shows a fixed label and loses its
// details; another entry must have a label of its own or it is dropped.
std::optional<Valeur> lire_element_client(const Valeur& valeur) {
    if (!valeur.is_object()) return std::nullopt;
    const auto champ = [&](std::string_view cle) -> const Valeur* {
        const auto it = valeur.find(std::string(cle));
        return it == valeur.end() ? nullptr : &*it;
    };
    const auto* sante = champ("sante");
    const bool masque = sante != nullptr && sante->is_boolean() && sante->get<bool>();
    std::string libelle;
    if (masque) {
        // The label sent is not read at all here, so it cannot reach the page, and its absence
        // does not drop the entry.
        libelle = std::string(SANTE);
    } else {
        const auto l = chaine_rognee(champ("libelle"));
        if (!l) return std::nullopt;
        libelle = texte_borne(*l, 120);
    }
    std::string type = chaine_rognee(champ("type")).value_or("");
    // Only ASCII letters are raised: "appel" becomes "APPEL", and the bytes of an accented letter
    // stay untouched, which keeps the UTF-8 valid.
    for (auto& c : type)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    Valeur sortie = Valeur::object();
    sortie["type"] = std::move(type);
    sortie["libelle"] = std::move(libelle);
    sortie["date"] = texte_ou_nul(chaine_rognee(champ("date")));
    // Id, excerpt and link could each reveal what the fixed label hides, so a masked entry keeps
    // only its type, label and date. A new detail belongs inside this block.
    if (!masque) {
        // An id outside the accepted form is left out and the entry stays.
        if (auto id = chaine_rognee(champ("id")); id && id_element_valide(*id)) sortie["id"] = *id;
        if (auto extrait = chaine_rognee(champ("extrait"))) sortie["extrait"] = texte_borne(*extrait, 280);
        if (auto url = chaine_rognee(champ("url"))) sortie["url"] = *url;
    }
    return sortie;
}

// The two layers of the result differ: an error means an unreadable client, an empty optional a
// null one. Callers must test the first before looking at the second.
commun::Resultat<std::optional<ClientAppelant>> lire_client_appelant(const Valeur& valeur) {
    if (valeur.is_null()) return std::optional<ClientAppelant>{};
    if (!valeur.is_object() && !valeur.is_array()) return commun::erreur("client illisible");
    if (valeur.is_array() && valeur.size() > ORDRE_CLIENT.size()) return commun::erreur("client illisible");
    ClientAppelant client;
    // True covers absent and null, which leave the target empty; only another type gives false.
    // The text is kept as sent, neither trimmed nor shortened.
    const auto strict = [&](std::string_view cle, std::optional<std::string>& cible) {
        const auto* v = membre(valeur, cle, ORDRE_CLIENT);
        if (v == nullptr || v->is_null()) return true;
        if (!v->is_string()) return false;
        cible = v->get<std::string>();
        return true;
    };
    if (!strict("nom", client.nom) || !strict("prenom", client.prenom) || !strict("agence", client.agence) ||
        !strict("derniereActivite", client.derniereActivite))
        return commun::erreur("client illisible");
    // From here on nothing refuses the client: what cannot be read is left empty or dropped.
    if (const auto* d = membre(valeur, "dernierContrat", ORDRE_CLIENT)) client.dernierContrat = lire_contrat(*d);
    client.contrats = lire_contrats(membre(valeur, "contrats", ORDRE_CLIENT));
    client.historique = lire_elements(membre(valeur, "historique", ORDRE_CLIENT), 5);
    client.sujets = lire_elements(membre(valeur, "sujets", ORDRE_CLIENT), 10);
    client.url = chaine_rognee(membre(valeur, "url", ORDRE_CLIENT));
    return std::optional<ClientAppelant>{std::move(client)};
}

// The identification address is there in any case, and the paired office's origin is added only
// when there is a pairing. The lock covers that read, and the result is a copy the caller can use
// without it.
std::vector<std::string> origines_liens(coeur::coeur::Coeur& coeur, const std::string& adresse_identification) {
    std::vector<std::string> origines{adresse_identification};
    std::lock_guard verrou(coeur.client_velmorand.verrou);
    if (coeur.client_velmorand.valeur) origines.push_back((*coeur.client_velmorand.valeur)->origine);
    return origines;
}

// Must run before the links are offered, because reading the client checks only that they are
// text. It changes the client in place, and a link that is refused disappears without an error.
void filtrer_liens_client(ClientAppelant& client, std::span<const std::string> origines) {
    client.url = garder_lien(client.url, origines);
    for (auto* liste : {&client.historique, &client.sujets})
        for (auto& e : *liste) {
            const auto it = e.find("url");
            if (it == e.end()) continue;
            // The conversion relies on lire_element_client, which writes "url" only as a string.
            auto garde = garder_lien(it->get<std::string>(), origines);
            // A refused link is removed rather than set to null, so the entry looks like one that
            // came without a link.
            if (garde) *it = *garde;
            else e.erase("url");
        }
}

Valeur serialiser_client_appelant(const ClientAppelant& client) { return json::valeur(client); }

}  // namespace quorlin::velmorand::identification
