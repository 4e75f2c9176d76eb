#pragma once
// The switchboard link's side of what the core has it do (coeur/acces_standard.hpp): set-up
// installs it once, before the core's tasks start.

namespace quorlin::standard::branchement_standard {

// Installs the link, its relay clients, the presence push, the office look-up, the transfer
// notes and the occupant token's removal as the core's access to the switchboard.
void brancher_acces_standard();

}  // namespace quorlin::standard::branchement_standard
