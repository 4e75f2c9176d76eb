/*
 * Fills the core's table of switchboard functions, so that the core reaches the relay, presence
 * and transfer notes through that table.
 */
#include "standard/branchement_standard.hpp"

#include "coeur/acces_standard.hpp"
#include "standard/client_standard.hpp"
#include "standard/notes_transfert.hpp"
#include "standard/presence.hpp"

#include <optional>

namespace quorlin::standard::branchement_standard {

void brancher_acces_standard() {
    // Clients handed out here are new on each call and keep no connection open; delai limits the
    // whole request. Forgetting an occupant's token is done by setting none, which erases the
    // entry.
    coeur::acces_standard::definir_acces_standard({
        .lien = [](coeur::coeur::Coeur& coeur) { return client_standard::obtenir_lien_poste(coeur); },
        .client = [](std::chrono::milliseconds delai) { return client_standard::construire_client_http_standard(delai, false); },
        .resynchroniser_presence = presence::resynchroniser_presence,
        .apprendre_cabinet_organisation = presence::apprendre_cabinet_organisation,
        .lire_note_transfert = notes_transfert::lire_note_transfert,
        .envoyer_note_transfert = notes_transfert::envoyer_note_transfert,
        .oublier_jeton_occupant =
            [](std::string_view utilisateur) { client_standard::definir_jeton_occupant(utilisateur, std::nullopt); },
    });
}

}  // namespace quorlin::standard::branchement_standard
