/*
 * Connects the core's office service interface to the functions of the api, identification and
 * poste namespaces. Typed service errors are reduced to the one text the core shows, and a
 * caller's record has its links filtered before it is handed over.
 */
#include "velmorand/service_cabinet.hpp"

#include "standard/client_standard.hpp"
#include "velmorand/api.hpp"
#include "velmorand/identification.hpp"
#include "velmorand/poste.hpp"

#include <utility>

namespace quorlin::velmorand::service_cabinet {

std::shared_ptr<commun::http::Client> ServiceVelmorand::client_appairage() {
    return api::construire_client_http_velmorand();
}

commun::Resultat<std::shared_ptr<commun::http::Client>> ServiceVelmorand::client_general() {
    commun::http::ConfigurationClient configuration;
    // Both limits are 2 s, so a slow connection uses up the same total and cannot extend it.
    configuration.delai_total = std::chrono::seconds(2);
    configuration.delai_connexion = std::chrono::seconds(2);
    // The user agent, and the authorities to trust when they were set for the process.
    standard::client_standard::appliquer_agent_utilisateur(configuration);
    // The identification request carries the API key in a header; not following redirects keeps it
    // from going on to another address.
    configuration.suivre_redirections = false;
    return commun::http::Client::creer(std::move(configuration));
}

commun::Resultat<coeur::cabinet::ContactBrut> ServiceVelmorand::demander_contact(
    const coeur::coeur::ClientVelmorand& acces, std::string_view numero, std::optional<std::chrono::milliseconds> delai) {
    auto contact = api::demander_contact(acces, numero, delai);
    // Only the message goes on; the caller does not see the status.
    if (!contact) return commun::erreur(std::move(contact).erreur().message);
    return std::move(contact).valeur();
}

commun::Resultat<std::optional<coeur::appel::ClientAppelant>> ServiceVelmorand::identifier_appelant(
    coeur::coeur::Coeur& coeur, const commun::http::Client& client, std::string_view adresse, std::string_view numero,
    std::string_view cle) {
    auto lu = identification::identifier_appelant(adresse, numero, client, cle);
    if (!lu) return commun::erreur(identification::texte_erreur_identification(lu.erreur()));
    // A number the service does not know is a success holding no client, distinct from the error
    // above.
    if (!*lu) return std::optional<coeur::appel::ClientAppelant>{};
    auto appelant = std::move(**lu);
    // The allowed origins come from the address just queried and the paired origin, so links are
    // judged against the settings of this very lookup.
    identification::filtrer_liens_client(appelant, identification::origines_liens(coeur, std::string(adresse)));
    return std::optional<coeur::appel::ClientAppelant>{std::move(appelant)};
}

commun::Resultat<void> ServiceVelmorand::appairer(const std::shared_ptr<coeur::coeur::Coeur>& coeur,
                                                  std::string_view domaine, std::string_view code) {
    return poste::appairer_velmorand(coeur, domaine, code);
}

std::string ServiceVelmorand::adresse_publique() { return poste::adresse_publique(); }

}  // namespace quorlin::velmorand::service_cabinet
