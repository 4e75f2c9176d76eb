#pragma once
// What the core has the switchboard link do without knowing it. The link sits above the core: at
// set-up it installs its own functions here, and the core calls them through this header. Until
// they are installed the core behaves as a station with no switchboard link: no link is found,
// nothing is pushed, read or dropped.

#include "coeur/coeur.hpp"
#include "coffre/comptes.hpp"
#include "commun/http.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::coeur::acces_standard {

// Where the relay is and with which account the station speaks to it.
struct LienPoste {
    std::string origine;  // "https://host[:port]", no path, no trailing "/"
    coffre::comptes::CompteStandard compte;
};

struct AccesStandard {
    // The link, or none when the station has none.
    std::function<std::optional<LienPoste>(coeur::Coeur&)> lien;
    // A new client for the relay that keeps no connection, `delai` for the whole request.
    std::function<std::shared_ptr<commun::http::Client>(std::chrono::milliseconds)> client;
    // Pushes the user's own presence: always with the flag, else only when it changed.
    std::function<void(coeur::Coeur&, bool)> resynchroniser_presence;
    // Looks up the office of an organisation the calls carry (a task's body).
    std::function<void(const std::shared_ptr<coeur::Coeur>&, const std::string&)> apprendre_cabinet_organisation;
    // Reads the transfer note of the call ringing here (a task's body).
    std::function<void(const std::shared_ptr<coeur::Coeur>&)> lire_note_transfert;
    // Posts a transfer note for a station of the office and waits for the answer.
    std::function<void(const std::shared_ptr<coeur::Coeur>&, const std::string& poste, const std::string& note)>
        envoyer_note_transfert;
    // Drops the occupant token held for an account.
    std::function<void(std::string_view utilisateur)> oublier_jeton_occupant;
};

// Replaces the installed functions.
void definir_acces_standard(AccesStandard acces);

// The installed functions, each one empty when none was installed.
AccesStandard acces_standard();

// The link through the installed function; none without one.
std::optional<LienPoste> obtenir_lien_poste(coeur::Coeur& coeur);

// "Basic " and the base64 of "utilisateur:motDePasse".
std::string composer_autorisation(const coffre::comptes::CompteStandard& compte);

}  // namespace quorlin::coeur::acces_standard
