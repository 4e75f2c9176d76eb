#pragma once
// What the core keeps of the station's switchboard link besides the link itself: the station
// data that belongs to one switchboard account (the directory, the presence feed, the occupant
// of a shared station and the tables derived from them), forgotten when that account changes or
// goes, and the tables the core derives from the directory and the settings.

#include "coeur/coeur.hpp"

#include <cstdint>
#include <string_view>

namespace quorlin::coeur::poste {

// Deletes annuaire-standard.json, empties the directory, the presence feed, the occupant and the
// derived tables, and erases the vault entry "occupant-poste". Failures are ignored: the next
// account starts from nothing either way.
void oublier_donnees_poste(coeur::Coeur& coeur);

// Recomputes, main lock held, what the core derives from the directory and the settings: the
// outgoing line named when dialling (none when it is the directory's default line), whether
// outgoing calls are closed, the recording policy in force (the first office that gives one,
// else the settings'), and the station tables (office by station, office by organisation, name
// by station).
void recalculer_index_annuaire(coeur::EtatCoeur& etat);

// True, and the instant of the station check recorded, when none is recorded or at least
// `secondes` whole seconds passed since it. Takes the main lock.
bool verifier_delai_ecoule(coeur::Coeur& coeur, std::uint64_t secondes);

// A presence state code the user may choose (postes/presence.hpp).
using standard::modeles::presence::est_etat_presence_valide;

}  // namespace quorlin::coeur::poste
