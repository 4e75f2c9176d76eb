/*
 * Queries the caller-identification API for the client search, a conversation thread and the
 * office's members, and shapes the replies for the page or the transfer list. Each public function
 * that takes the Coeur obtains the access, fetches a body, then hands it to parsers that work on
 * the text alone and touch no shared state. The parsers accept several reply shapes, drop the
 * elements they cannot use and cap what they return. The lock on the shared state is held to look
 * up or replace data and is released before any request goes out.
 */
#include "velmorand/clients.hpp"

#include "coeur/actions.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/noms.hpp"
#include "coeur/numero.hpp"
#include "commun/temps.hpp"
#include "commun/texte.hpp"
#include "commun/url.hpp"
#include "velmorand/api.hpp"
#include "velmorand/identification.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace quorlin::velmorand::clients {
namespace {

namespace json = commun::json;
namespace texte = commun::texte;
using coffre::reglages::Destinataire;
using coffre::reglages::GenreDestinataire;
using identification::texte_borne;

// A missing key, a value that is not a string and a blank string all give none, which lets callers
// move on to their next key. Callers check first that the value is an object.
std::optional<std::string> chaine_rognee(const Valeur& objet, std::string_view cle) {
    const auto it = objet.find(std::string(cle));
    if (it == objet.end() || !it->is_string()) return std::nullopt;
    const auto rogne = texte::rogner(it->get_ref<const std::string&>());
    if (rogne.empty()) return std::nullopt;
    return std::string(rogne);
}

// Keeps the key present in the page's object, with null when there is no text.
Valeur texte_ou_nul(const std::optional<std::string>& t) { return t ? Valeur(*t) : Valeur(nullptr); }

// A cut without the closing "…": the first `maximum` characters of the tidied words.
std::string mots_coupes(std::string_view brut, std::size_t maximum) {
    return coeur::numero::mots_simples(brut, maximum);
}

// The address of a path under the identification API, appended piece by piece (GCC 12 warns
// falsely on a chain of string additions here).
std::string adresse_api(const coeur::actions::AccesIdentification& acces, std::string_view suite) {
    // The suffix starts with "/" and its query is already encoded by the caller.
    std::string adresse = acces.adresse;
    adresse += identification::CHEMIN_API;
    adresse += suite;
    return adresse;
}

// The body of an identification request under the API, or none on any failure.
std::optional<std::string> demander(coeur::coeur::Coeur& coeur, const coeur::actions::AccesIdentification& acces,
                                    const std::string& suite) {
    // Every failure becomes none, which suits the thread, where the page gets null. The search
    // calls requete_identification itself because it has to word the reason.
    if (!coeur.client_http) return std::nullopt;
    auto corps = identification::requete_identification(*coeur.client_http, adresse_api(acces, suite), acces.cle);
    if (!corps) return std::nullopt;
    // Copied, because the bytes belong to a local that ends with this function.
    return std::string(api::texte_du_corps(*corps));
}

// Reads one client of a search reply. It needs a name and a number that can be dialled; without
// either the element is dropped, while a missing agency is only null.
std::optional<Valeur> resultat_recherche(const Valeur& e) {
    if (!e.is_object()) return std::nullopt;
    auto nom = chaine_rognee(e, "nomComplet");
    // The first and last names are joined only when no full name is given.
    if (!nom) nom = coeur::noms::nom_complet(chaine_rognee(e, "prenom"), chaine_rognee(e, "nom"));
    if (!nom) return std::nullopt;
    std::optional<std::string> numero;
    for (const auto* cle : {"numero", "telephone", "mobile"})
        if (auto n = chaine_rognee(e, cle)) {
            // The first key that holds text decides, in the order listed.
            numero = coeur::numero::chiffres_composables(*n);
            break;
        }
    if (!numero || numero->empty()) return std::nullopt;
    Valeur r = Valeur::object();
    r["nom"] = mots_coupes(*nom, 80);
    r["numero"] = *numero;
    const auto agence = chaine_rognee(e, "agence");
    r["agence"] = agence ? Valeur(mots_coupes(*agence, 80)) : Valeur(nullptr);
    return r;
}

// The message text tidied: CR LF and CR made LF, each line's words single-spaced, no leading
// nor doubled nor trailing empty line, at most 4000 characters.
std::string texte_message(std::string_view brut) {
    std::string unifie;
    for (std::size_t i = 0; i < brut.size(); ++i) {
        if (brut[i] == '\r') {
            unifie += '\n';
            // Skips the LF of a CR LF pair, which would otherwise count as a second line break.
            if (i + 1 < brut.size() && brut[i + 1] == '\n') ++i;
        } else {
            unifie += brut[i];
        }
    }
    std::vector<std::string> lignes;
    std::size_t debut = 0;
    // The bound is inclusive so that text ending in a line break yields its empty last line,
    // trimmed later. On the last line the search finds nothing, the end is clamped to the size,
    // and the next start lies one past it, which ends the loop.
    while (debut <= unifie.size()) {
        const auto fin = std::min(unifie.find('\n', debut), unifie.size());
        // SIZE_MAX means no cut per line; the length limit applies to the whole message below.
        auto ligne = texte_borne(std::string_view(unifie).substr(debut, fin - debut), SIZE_MAX);
        // An empty line is kept only after a non-empty one: "a", "", "", "b" becomes "a", "", "b",
        // and leading empty lines vanish.
        if (!ligne.empty() || (!lignes.empty() && !lignes.back().empty())) lignes.push_back(std::move(ligne));
        debut = fin + 1;
    }
    while (!lignes.empty() && lignes.back().empty()) lignes.pop_back();
    std::string joint;
    for (std::size_t i = 0; i < lignes.size(); ++i) {
        if (i) joint += '\n';
        joint += lignes[i];
    }
    // Counts characters, not bytes, so accented text is not cut early; lire_caractere moves the
    // position forward.
    std::size_t caracteres = 0;
    for (std::size_t p = 0; p < joint.size(); ++caracteres) (void)texte::lire_caractere(joint, p);
    if (caracteres <= 4000) return joint;
    // 3999 characters and the ellipsis make exactly 4000.
    return std::string(texte::premiers_caracteres(joint, 3999)) + "…";
}

// One message ready for the page, with its parsed time beside it. The page gets the date as the
// service wrote it; the instant serves only for sorting and is absent when the date is missing or
// unreadable.
struct MessageLu {
    Valeur page;
    std::optional<commun::temps::Instant> instant;
};

std::optional<MessageLu> message_fil(const Valeur& e) {
    if (!e.is_object()) return std::nullopt;
    const auto s = e.find("sante");
    // Only a JSON true counts; the string "true" or the number 1 does not.
    const bool sante = s != e.end() && s->is_boolean() && s->get<bool>();
    std::string corps;
    if (sante) {
        // A health message shows this fixed text in place of its own, and its subject is withheld
        // below. Its direction, author and date still go to the page.
        corps = std::string(identification::SANTE);
    } else {
        std::optional<std::string> brut;
        for (const auto* cle : {"texte", "contenu", "extrait"})
            if ((brut = chaine_rognee(e, cle))) break;
        // Without any text the message is dropped; a health message never gets here, so it is kept
        // even when empty.
        if (!brut) return std::nullopt;
        corps = texte_message(*brut);
    }
    MessageLu lu;
    std::optional<std::string> sens = chaine_rognee(e, "sens");
    if (sens) {
        for (auto& c : *sens)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        // "envoye" is accepted through the upper-casing above; any other word becomes null instead
        // of reaching the page.
        if (*sens != "ENVOYE" && *sens != "RECU") sens.reset();
    }
    const auto date = chaine_rognee(e, "date");
    // A date that does not parse still goes to the page as text; only the sort key stays empty.
    if (date)
        if (auto instant = commun::temps::lire_rfc3339(*date)) lu.instant = *instant;
    const auto auteur = chaine_rognee(e, "auteur");
    const auto objet = sante ? std::nullopt : chaine_rognee(e, "objet");
    lu.page = Valeur::object();
    lu.page["sens"] = texte_ou_nul(sens);
    lu.page["auteur"] = auteur ? Valeur(mots_coupes(*auteur, 80)) : Valeur(nullptr);
    lu.page["date"] = texte_ou_nul(date);
    lu.page["objet"] = objet ? Valeur(mots_coupes(*objet, 200)) : Valeur(nullptr);
    lu.page["texte"] = std::move(corps);
    return lu;
}

// Reads one member as a transfer destination. A given kind comes from the list that held the
// element and wins over the element's own type, which is then not read.
std::optional<Destinataire> membre(const Valeur& e, std::optional<GenreDestinataire> genre) {
    if (!e.is_object()) return std::nullopt;
    auto nom = chaine_rognee(e, "nomComplet");
    if (!nom) nom = chaine_rognee(e, "libelle");
    if (!nom) nom = coeur::noms::nom_complet(chaine_rognee(e, "prenom"), chaine_rognee(e, "nom"));
    if (!nom) return std::nullopt;
    std::optional<std::string> numero;
    // The order is a preference: an internal "poste" is taken before an outside telephone number.
    for (const auto* cle : {"poste", "numero", "telephone", "sip"})
        if ((numero = chaine_rognee(e, cle))) break;
    if (!numero) return std::nullopt;
    if (!genre) {
        auto type = chaine_rognee(e, "type");
        if (!type) type = chaine_rognee(e, "genre");
        if (type)
            for (auto& c : *type)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        // An absent type compares unequal to the text, so a member with no type or an unknown one
        // becomes an adviser.
        genre = type == "AGENCE" ? GenreDestinataire::Agence : GenreDestinataire::Conseiller;
    }
    Destinataire d;
    d.nom = *nom;
    d.numero = *numero;
    d.genre = *genre;
    d.agence = chaine_rognee(e, "agence");
    // Cleaned before it is returned, so lire_membres compares duplicates on the cleaned number.
    return coeur::numero::nettoyer_destinataire(std::move(d));
}

// The list of clients a search reply holds, in one of the shapes the service answers; none when
// the reply holds no list.
std::optional<Valeur> liste_recherche(std::string_view corps) {
    // None and an empty list are different answers: none means the reply is not a search result,
    // while an empty list means nobody matched.
    auto valeur = json::analyser(corps);
    if (!valeur) return std::nullopt;
    if (valeur->is_array()) return std::move(*valeur);
    if (!valeur->is_object()) return std::nullopt;
    // "resultats" wins when it is an array; otherwise "clients" is tried.
    for (const auto* cle : {"resultats", "clients"})
        if (const auto it = valeur->find(cle); it != valeur->end() && it->is_array()) return std::move(*it);
    return std::nullopt;
}

// The results of a list of clients: at most 8, a number already taken not taken again.
Valeur resultats_de_liste(const Valeur& liste) {
    Valeur sortie = Valeur::array();
    std::unordered_set<std::string> numeros;
    for (const auto& e : liste) {
        // The cap counts the results kept, so dropped or repeated elements do not use up a place.
        if (sortie.size() >= RESULTATS_MAX) break;
        auto r = resultat_recherche(e);
        // The null test must come first, since the insertion reads the number. Of two clients
        // sharing a number, the first in the service's order stays.
        if (!r || !numeros.insert(r->at("numero").get<std::string>()).second) continue;
        sortie.push_back(std::move(*r));
    }
    return sortie;
}

}  // namespace

Valeur lire_resultats_recherche(std::string_view corps) {
    const auto liste = liste_recherche(corps);
    // Here a reply without a list also reads as empty; rechercher_clients calls the two steps
    // itself to keep them apart.
    return liste ? resultats_de_liste(*liste) : Valeur::array();
}

commun::Resultat<Valeur> rechercher_clients(coeur::coeur::Coeur& coeur, std::string_view q) {
    const auto requete = mots_coupes(q, 80);
    std::size_t caracteres = 0;
    for (std::size_t p = 0; p < requete.size(); ++caracteres) (void)texte::lire_caractere(requete, p);
    // Counted after tidying and in characters: "é" is two bytes but one character, so it sends no
    // request.
    if (caracteres < 2) return Valeur::array();
    const auto acces = coeur::actions::acces_identification(coeur);
    // Without access the search is simply empty; errors are kept for a service that was actually
    // asked.
    if (!acces || !coeur.client_http) return Valeur::array();
    auto corps = identification::requete_identification(
        *coeur.client_http, adresse_api(*acces, "/recherche?q=" + commun::url::encoder_composant_url(requete)), acces->cle);
    if (!corps) return commun::erreur(identification::texte_erreur_identification(corps.erreur()));
    // A reply that holds no list is no answer to the search either.
    const auto liste = liste_recherche(api::texte_du_corps(*corps));
    if (!liste) return commun::erreur(identification::message_statut(200));
    return resultats_de_liste(*liste);
}

std::optional<Valeur> lire_messages_fil(std::string_view corps) {
    auto valeur = json::analyser(corps);
    if (!valeur) return std::nullopt;
    const Valeur* liste = nullptr;
    // The pointer looks into the parsed reply, which therefore has to stay alive and unchanged
    // until the messages are read.
    if (valeur->is_array()) liste = &*valeur;
    else if (const auto it = valeur->is_object() ? valeur->find("messages") : valeur->end();
             valeur->is_object() && it != valeur->end() && it->is_array())
        liste = &*it;
    if (liste == nullptr) return std::nullopt;
    std::vector<MessageLu> messages;
    for (const auto& e : *liste)
        if (auto m = message_fil(e)) messages.push_back(std::move(*m));
    // One message without a readable date leaves the whole list in the service's order, as it
    // would have no place in the sort and the comparison reads both instants unchecked. The stable
    // sort keeps the service's order between equal times.
    if (std::all_of(messages.begin(), messages.end(), [](const MessageLu& m) { return m.instant.has_value(); }))
        std::stable_sort(messages.begin(), messages.end(),
                         [](const MessageLu& a, const MessageLu& b) { return *a.instant < *b.instant; });
    Valeur sortie = Valeur::array();
    // Cut after sorting, from the front: with 25 messages the start is 5, and those at 5 to 24
    // remain, the latest ones when sorted.
    const std::size_t debut = messages.size() > MESSAGES_MAX ? messages.size() - MESSAGES_MAX : 0;
    for (std::size_t i = debut; i < messages.size(); ++i) sortie.push_back(std::move(messages[i].page));
    return sortie;
}

Valeur fil_conversation(coeur::coeur::Coeur& coeur, std::string_view id_appel, std::string_view entree) {
    // A copy, because the views it is found in are local to the locked block and the request below
    // runs without the lock.
    std::optional<Valeur> element;
    {
        std::lock_guard verrou(coeur.verrou);
        const auto vues = coeur::etat_interface::vues_appels(coeur.etat.appels, commun::temps::maintenant());
        const auto vue = std::find_if(vues.begin(), vues.end(), [&](const auto& v) { return v.id == id_appel; });
        // The entry must belong to the history of the client identified on this very call; an
        // identifier from elsewhere finds nothing and no request is sent.
        if (vue != vues.end() && vue->client)
            for (const auto& e : vue->client->historique)
                if (const auto id = e.find("id"); id != e.end() && *id == entree) {
                    element = e;
                    break;
                }
    }
    // Covers a call no longer shown, a caller not identified and an unknown entry alike.
    if (!element) return nullptr;
    const auto acces = coeur::actions::acces_identification(coeur);
    if (!acces) return nullptr;
    const auto corps = demander(coeur, *acces, "/fil?entree=" + commun::url::encoder_composant_url(entree));
    if (!corps) return nullptr;
    auto messages = lire_messages_fil(*corps);
    if (!messages) return nullptr;
    Valeur sortie = Valeur::object();
    sortie["messages"] = std::move(*messages);
    // The link comes from the history entry already held, not from the thread's reply.
    const auto url = element->find("url");
    sortie["url"] = url != element->end() ? *url : Valeur(nullptr);
    return sortie;
}

std::optional<std::vector<Destinataire>> lire_membres(std::string_view corps) {
    auto valeur = json::analyser(corps);
    if (!valeur) return std::nullopt;
    // Pairs each element, still inside the parsed reply, with the kind its list implies; no kind
    // means that membre reads it from the element.
    std::vector<std::pair<const Valeur*, std::optional<GenreDestinataire>>> candidats;
    if (valeur->is_array()) {
        for (const auto& e : *valeur) candidats.emplace_back(&e, std::nullopt);
    } else if (valeur->is_object()) {
        // Tells an object whose lists are empty, which gives an empty result, from one with none
        // of these keys as an array, which is unreadable.
        bool une_liste = false;
        const std::pair<const char*, std::optional<GenreDestinataire>> listes[] = {
            {"membres", std::nullopt}, {"conseillers", GenreDestinataire::Conseiller}, {"agences", GenreDestinataire::Agence}};
        // All the lists present are joined in this order, which decides who stays when a number
        // repeats or the cap is reached.
        for (const auto& [cle, genre] : listes) {
            const auto it = valeur->find(cle);
            if (it == valeur->end() || !it->is_array()) continue;
            une_liste = true;
            for (const auto& e : *it) candidats.emplace_back(&e, genre);
        }
        if (!une_liste) return std::nullopt;
    } else {
        return std::nullopt;
    }
    std::vector<Destinataire> sortie;
    std::unordered_set<std::string> numeros;
    for (const auto& [e, genre] : candidats) {
        if (sortie.size() >= MEMBRES_MAX) break;
        auto d = membre(*e, genre);
        // Only usable members record their number, so a dropped element does not block a later one
        // with the same number.
        if (!d || !numeros.insert(d->numero).second) continue;
        sortie.push_back(std::move(*d));
    }
    return sortie;
}

void actualiser_membres_identification(coeur::coeur::Coeur& coeur) {
    const auto acces = coeur::actions::acces_identification(coeur);
    if (!acces || !coeur.client_http) {
        std::lock_guard verrou(coeur.verrou);
        coeur.etat.destinataires_velmorand.clear();
        return;
    }
    // Sent without the lock, so other users of the state do not wait on the network.
    auto corps = identification::requete_identification(*coeur.client_http, adresse_api(*acces, "/membres"), acces->cle);
    {
        std::lock_guard verrou(coeur.verrou);
        auto& liste = coeur.etat.destinataires_velmorand;
        if (corps) {
            auto membres = lire_membres(api::texte_du_corps(*corps));
            // An unreadable reply empties the list, just as an HTTP error does.
            if (membres) liste = std::move(*membres);
            else liste.clear();
        } else if (corps.erreur().statut) {
            // A status means that the service answered and refused. Without one it was not
            // reached, and the members from the previous fetch stay available for transfers.
            liste.clear();
        }
    }
    // Runs after the locked block has closed, and also when the list was kept as it was.
    coeur::etat_interface::publier_etat(coeur);
}

}  // namespace quorlin::velmorand::clients
