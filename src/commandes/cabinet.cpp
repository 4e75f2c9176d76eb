/*
 * Serves the page's commands about the office service: identification key, client search, caller
 * cards and links to open. Each handler first obtains the core and returns its error if there is
 * none. Settings, station access and the key are copied under their locks, which are released
 * before the service is queried. Card requests that fail degrade to a fallback card or null, while
 * key, search and link commands report an error text.
 */
#include "commandes/cabinet.hpp"

#include "cadre/pont.hpp"
#include "coeur/actions.hpp"
#include "coeur/etat_interface.hpp"
#include "coeur/noms.hpp"
#include "coeur/numero.hpp"
#include "coffre/coffre.hpp"
#include "commandes/outils.hpp"
#include "commun/crypto.hpp"
#include "commun/temps.hpp"
#include "commun/texte.hpp"
#include "commun/url.hpp"
#include "velmorand/clients.hpp"
#include "velmorand/fiche.hpp"
#include "velmorand/identification.hpp"


#include <algorithm>

namespace quorlin::commandes::cabinet {
namespace {

using commun::json::Valeur;
using outils::le_coeur;
namespace identification = velmorand::identification;

// Returns a copy taken under the main lock, so the caller can go on without holding it.
std::string indicatif(coeur::coeur::Coeur& coeur) {
    std::lock_guard verrou(coeur.verrou);
    return coeur.etat.reglages.indicatif;
}

// Null means no station access is stored. The returned shared_ptr keeps the client alive through a
// request even if the stored value is replaced or cleared meanwhile.
std::shared_ptr<coeur::coeur::ClientVelmorand> acces_station(coeur::coeur::Coeur& coeur) {
    std::lock_guard verrou(coeur.client_velmorand.verrou);
    if (!coeur.client_velmorand.valeur) return nullptr;
    return *coeur.client_velmorand.valeur;
}

// The number as the service wants it: international form, or as given when it has no digit.
std::string numero_envoye(coeur::coeur::Coeur& coeur, const std::string& numero) {
    return coeur::numero::normaliser_numero(numero, indicatif(coeur)).value_or(numero);
}

// The link of the identified caller of a shown call: its card, or one exchange's.
std::optional<std::string> lien_appel(coeur::coeur::Coeur& coeur, std::string_view id,
                                      const std::optional<std::string>& entree) {
    // The lock covers the whole search because the views are built from the live call list. They
    // are computed for the present moment, so a call that is no longer shown gives no link.
    std::lock_guard verrou(coeur.verrou);
    const auto vues = coeur::etat_interface::vues_appels(coeur.etat.appels, commun::temps::maintenant());
    const auto vue = std::find_if(vues.begin(), vues.end(), [&](const auto& v) { return v.id == id; });
    if (vue == vues.end() || !vue->client) return std::nullopt;
    // Without an exchange id the card's own link is the answer; with one, the history alone is
    // searched, with no fallback to the card.
    if (!entree) return vue->client->url;
    for (const auto& e : vue->client->historique)
        if (const auto i = e.find("id"); i != e.end() && *i == *entree) {
            const auto url = e.find("url");
            // The first entry with the requested id settles the answer: if its url is absent or
            // not a string, the search stops with no link.
            if (url == e.end() || !url->is_string()) return std::nullopt;
            return url->get<std::string>();
        }
    return std::nullopt;
}

}  // namespace

// Replaces or removes the identification key. The vault is changed first and memory second, so a
// refused key or a failed vault operation leaves the key in use as it was.
ResultatCommande enregistrer_cle_identification(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    auto& c = **coeur;
    auto brut = arguments.lire<std::string>("cle");
    std::optional<std::string> cle;
    // A blank key is a request for removal: "   " trims to nothing, the vault entry is erased and
    // cle stays empty, which clears the key in memory below.
    if (!commun::texte::rogner(brut).empty()) {
        auto valide = identification::valider_cle_api(brut);
        // The page's text is wiped before the verdict is read, so a rejected key is wiped as well
        // as an accepted one.
        commun::crypto::effacer(brut);
        if (!valide) return commun::erreur(std::move(valide).erreur());
        cle = std::move(valide).valeur();
        if (auto ecrit = c.coffre->ecrire(coffre::coffre::entrees::VELMORAND_IDENTIFICATION, *cle); !ecrit) {
            commun::crypto::effacer(*cle);
            return commun::erreur(std::move(ecrit).erreur());
        }
    } else if (auto efface = c.coffre->effacer(coffre::coffre::entrees::VELMORAND_IDENTIFICATION); !efface) {
        return commun::erreur(std::move(efface).erreur());
    }
    {
        std::lock_guard verrou(c.cle_identification.verrou);
        // The old key's characters are overwritten before the move, which would otherwise just
        // release or replace them.
        if (c.cle_identification.valeur) commun::crypto::effacer(*c.cle_identification.valeur);
        c.cle_identification.valeur = std::move(cle);
    }
    // Publishing and the members refresh come after the key's lock is released and the new value
    // is in place, so both work from the new key or its absence.
    coeur::etat_interface::publier_etat(c);
    velmorand::clients::actualiser_membres_identification(c);
    return Valeur(nullptr);
}

// Looks up one number with the stored key and gives the page the client found, null when nobody
// matches, or an error text.
ResultatCommande tester_identification(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    auto& c = **coeur;
    std::optional<std::string> cle;
    {
        // Working on a copy keeps the lock from being held during the request. From here on, the
        // copy has to be wiped on each way out that follows a successful read.
        std::lock_guard verrou(c.cle_identification.verrou);
        cle = c.cle_identification.valeur;
    }
    if (!cle) return commun::erreur(std::string(AUCUNE_CLE));
    std::string adresse, prefixe;
    {
        std::lock_guard verrou(c.verrou);
        adresse = c.etat.reglages.adresseIdentification;
        prefixe = c.etat.reglages.indicatif;
    }
    const auto numero = coeur::numero::normaliser_numero(arguments.lire<std::string>("numero"), prefixe);
    if (!numero || !c.client_http) {
        // This exit comes before the request, so it needs its own wipe of the key.
        commun::crypto::effacer(*cle);
        return commun::erreur(std::string(NUMERO_INVALIDE));
    }
    auto resultat = identification::identifier_appelant(adresse, *numero, *c.client_http, *cle);
    commun::crypto::effacer(*cle);
    if (!resultat) return commun::erreur(identification::texte_erreur_identification(resultat.erreur()));
    // The result has two levels: the outer one says whether the request worked, the inner one
    // whether a client was found. An unknown caller is therefore a success with null.
    if (!*resultat) return Valeur(nullptr);
    auto client = std::move(**resultat);
    // Links are filtered against the accepted origins before the client is serialised, so the page
    // receives the filtered version.
    identification::filtrer_liens_client(client, identification::origines_liens(c, adresse));
    return identification::serialiser_client_appelant(client);
}

ResultatCommande rechercher_clients(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    auto resultats = velmorand::clients::rechercher_clients(**coeur, arguments.lire<std::string>("q"));
    if (!resultats) return commun::erreur(std::move(resultats).erreur());
    return std::move(resultats).valeur();
}

ResultatCommande fil_conversation(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return velmorand::clients::fil_conversation(**coeur, arguments.lire<std::string>("id"),
                                                arguments.lire<std::string>("entree"));
}

// Always answers with a card once the core is there: an empty one without station access, the
// service's when the request succeeds, otherwise one built from the contact lookup.
ResultatCommande fiche(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    auto& c = **coeur;
    const auto acces = acces_station(c);
    if (!acces) return velmorand::fiche::fiche_vide();
    const auto numero = arguments.lire<std::string>("numero");
    // The number is encoded because a raw "+" in a query string is commonly decoded as a space.
    auto lue = velmorand::fiche::demander_fiche(
        *acces, "/fiche?numero=" + commun::url::encoder_composant_url(numero_envoye(c, numero)));
    if (lue) {
        // The links are processed against the station's origin before the card is moved out to the
        // page.
        velmorand::fiche::securiser_liens_fiche(acces->origine, *lue);
        return std::move(lue).valeur();
    }
    // The fallback looks up the number as the page gave it, not the form sent to the service.
    // Fields the contact lacks keep the empty card's values.
    const auto contact = coeur::noms::chercher_contact_velmorand(c, numero);
    auto secours = velmorand::fiche::fiche_vide();
    if (contact.nom) secours["nom"] = *contact.nom;
    if (contact.url) secours["url"] = *contact.url;
    return secours;
}

ResultatCommande fiche_client(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    auto& c = **coeur;
    const auto id = arguments.lire<std::string>("clientId");
    // The id is checked before station access is read or a path is built; a rejected id gives
    // null, as does a failed request, with no contact fallback here.
    if (!velmorand::fiche::identifiant_client_valide(id)) return Valeur(nullptr);
    const auto acces = acces_station(c);
    if (!acces) return Valeur(nullptr);
    auto chemin = "/fiche?clientId=" + commun::url::encoder_composant_url(id);
    // The number is optional: id "c7" alone gives "/fiche?clientId=c7", and a number adds a
    // "&numero=" part in the same form as the card request by number.
    if (const auto numero = arguments.lire<std::optional<std::string>>("numero"))
        chemin += "&numero=" + commun::url::encoder_composant_url(numero_envoye(c, *numero));
    auto lue = velmorand::fiche::demander_fiche(*acces, chemin);
    if (!lue) return Valeur(nullptr);
    velmorand::fiche::securiser_liens_fiche(acces->origine, *lue);
    return std::move(lue).valeur();
}

ResultatCommande contact(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return commun::json::valeur(coeur::noms::chercher_contact_velmorand(**coeur, arguments.lire<std::string>("numero")));
}

ResultatCommande rafraichir_annuaire(ContexteCommande& contexte, const Arguments&) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    velmorand::clients::actualiser_membres_identification(**coeur);
    // The answer is null whatever the refresh did; its outcome is not reported here.
    return Valeur(nullptr);
}

ResultatCommande desappairer(ContexteCommande& contexte, const Arguments&) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    return outils::nul_ou_refus(coeur::noms::oublier_appairage_velmorand(**coeur));
}

ResultatCommande ouvrir_fiche_appelant(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    // The page sends just a call id and the link is resolved from the core's own state, so the
    // page cannot choose the address that is opened.
    const auto lien = lien_appel(**coeur, arguments.lire<std::string>("id"), std::nullopt);
    if (!lien) return commun::erreur(std::string(AUCUNE_FICHE));
    // Without a bridge nothing opens, yet the command still succeeds.
    if ((*coeur)->pont) (*coeur)->pont->ouvrir_adresse(*lien);
    return Valeur(nullptr);
}

ResultatCommande ouvrir_echange_appelant(ContexteCommande& contexte, const Arguments& arguments) {
    auto coeur = le_coeur(contexte);
    if (!coeur) return commun::erreur(std::move(coeur).erreur());
    // The exchange id is passed as a present value, so even an empty one searches the history
    // rather than opening the card.
    const auto lien = lien_appel(**coeur, arguments.lire<std::string>("id"), arguments.lire<std::string>("entree"));
    if (!lien) return commun::erreur(std::string(AUCUN_LIEN));
    if ((*coeur)->pont) (*coeur)->pont->ouvrir_adresse(*lien);
    return Valeur(nullptr);
}

}  // namespace quorlin::commandes::cabinet
