#pragma once
// An X server of the test's own, for tests that press keys, move the pointer, set the focus or
// grab keys: on the display the suite shares, a key that no grab takes goes to whichever window
// has the focus, which may be another test's page (typed digits become its call's DTMF, Enter
// dials its number box).

#include <string>

namespace quorlin::faux {

// Points DISPLAY at an X server of this process's own, started on the first call and stopped when
// the process ends (GTK keeps its connection until then). Where GTK already opened a display in
// this process (a whole test program run at once, one test after another), that display stays
// DISPLAY: nothing runs beside it. Answers why no server could be started, or an empty text.
std::string affichage_prive();

}  // namespace quorlin::faux
