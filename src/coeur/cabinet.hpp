#pragma once
// What the core and the switchboard link need of the office service, declared here so that they
// never include the office service's own headers: the service itself behind `ServiceCabinet`
// (set-up hands the core the office service's implementation in `Demarrage`), the contact reply
// the core reads, and the rule for the office's address, which the switchboard's relayed pairing
// checks as well.

#include "coeur/appel.hpp"
#include "coeur/coeur.hpp"
#include "commun/http.hpp"
#include "commun/json.hpp"
#include "commun/resultat.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace quorlin::coeur::cabinet {

using commun::json::champ;

// The office service's reply to a contact lookup: "CONNU", "PLUSIEURS", "INCONNU" or another
// status, and the name and card link it gives.
struct ContactBrut {
    std::string statut;
    std::optional<std::string> nom;
    std::optional<std::string> url;
    bool operator==(const ContactBrut&) const = default;
};
inline constexpr auto champs(const ContactBrut*) {
    return std::tuple{champ("statut", &ContactBrut::statut).requis(), champ("nom", &ContactBrut::nom),
                      champ("url", &ContactBrut::url)};
}
inline constexpr commun::json::OptionsRecord options_record(const ContactBrut*) {
    return {.nom = "ContactBrut"};
}

// The office-management service's address as the user types it: an https origin, with plain http
// only for a service on this machine. "https://" is added to a text without scheme; the answer is
// the origin (scheme, host, and the port when not the scheme's default). Refusals: "Adresse du
// cabinet illisible.", "Adresse du cabinet sans domaine.", "L'adresse du cabinet doit être en
// HTTPS.".
commun::Resultat<std::string> valider_adresse_cabinet(std::string_view texte);

// The office service as the core and the switchboard link call it. A core built without one has
// no office service: a stored pairing is not loaded, no general HTTP client is built, lookups find
// nothing and no pairing with it is made.
class ServiceCabinet {
public:
    virtual ~ServiceCabinet() = default;

    // The HTTP client of a pairing (20 s for the whole request, 8 s to connect, the program's user
    // agent). Stops the process with "client HTTP" when it cannot be built.
    virtual std::shared_ptr<commun::http::Client> client_appairage() = 0;
    // The core's general client, which caller identification uses: 2 s for the whole request and
    // to connect, no redirect followed, the program's user agent; the error text when it cannot be
    // built.
    virtual commun::Resultat<std::shared_ptr<commun::http::Client>> client_general() = 0;

    // The paired service's contact for a number (international form), or the failed exchange's
    // text. `delai` bounds the exchange more tightly than the pairing's client does.
    virtual commun::Resultat<ContactBrut> demander_contact(const coeur::ClientVelmorand& acces, std::string_view numero,
                                                           std::optional<std::chrono::milliseconds> delai) = 0;

    // Caller identification with the office's API key at `adresse`, on the core's general client
    // `client`: the client the number belongs to with its links kept only on the office's own
    // sites (that address and the paired origin), none when the service does not know the number,
    // or the failed request's text.
    virtual commun::Resultat<std::optional<appel::ClientAppelant>> identifier_appelant(
        coeur::Coeur& coeur, const commun::http::Client& client, std::string_view adresse, std::string_view numero,
        std::string_view cle) = 0;

    // Pairs the station with the office service at `domaine` with the office's one-time `code`,
    // as the page's own pairing does; the refusal's text.
    virtual commun::Resultat<void> appairer(const std::shared_ptr<coeur::Coeur>& coeur, std::string_view domaine,
                                            std::string_view code) = 0;
    // The office service's public address, for a code the switchboard does not know.
    virtual std::string adresse_publique() = 0;
};

}  // namespace quorlin::coeur::cabinet
