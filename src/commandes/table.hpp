#pragma once
// The table the page's dispatcher runs: every command with its parameters, its mode and its body,
// and the desktop operations the window host offers. The frame owns the dispatching and knows
// none of the bodies: main() hands it this table, and the shortcuts' call actions, at start.

#include "cadre/aiguillage.hpp"

namespace quorlin::commandes::table {

// The 175 commands (the system's 170, the page's read of the stored personal account, its take of
// the number a link asks to call, saving a personal attachment, and drawing and reading QR
// pictures), sorted by name, and the desktop operations.
const cadre::aiguillage::TableAiguillage& table_aiguillage();

// Hands the frame the table above and the global shortcuts' hang-up and mute. Once at start,
// before the main loop; doing it again changes nothing.
void brancher_commandes();

}  // namespace quorlin::commandes::table
