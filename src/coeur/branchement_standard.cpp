/*
 * Hands acces_standard its table of functions in a single call, drawing on client_standard,
 * presence and notes_transfert, so that code going through that table reaches them without
 * including their headers.
 */
#include "coeur/branchement_standard.hpp"

#include "coeur/acces_standard.hpp"
#include "coeur/client_standard.hpp"
#include "coeur/notes_transfert.hpp"
#include "coeur/presence.hpp"

#include <optional>

namespace quorlin::coeur::branchement_standard {

void brancher_acces_standard() {
    // Entries whose signature already fits are passed directly; the lambdas adapt the others.
    // Forgetting an occupant's token means storing std::nullopt for that user through
    // definir_jeton_occupant.
    acces_standard::definir_acces_standard({
        .lien = [](coeur::Coeur& coeur) { return client_standard::obtenir_lien_poste(coeur); },
        .client = [](std::chrono::milliseconds delai) { return client_standard::construire_client_http_standard(delai, false); },
        .resynchroniser_presence = presence::resynchroniser_presence,
        .apprendre_cabinet_organisation = presence::apprendre_cabinet_organisation,
        .lire_note_transfert = notes_transfert::lire_note_transfert,
        .envoyer_note_transfert = notes_transfert::envoyer_note_transfert,
        .oublier_jeton_occupant =
            [](std::string_view utilisateur) { client_standard::definir_jeton_occupant(utilisateur, std::nullopt); },
    });
}

}  // namespace quorlin::coeur::branchement_standard
