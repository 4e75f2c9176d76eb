#pragma once
// Do-not-disturb (the page calls it a pause): incoming calls are refused for a while, or until it
// is switched back. The choice lives in the core's state and in the settings, reaches the SIP
// engine when the personal account is in use, and a timed pause ends by itself.

#include "coeur/coeur.hpp"
#include "commun/resultat.hpp"

#include <cstdint>
#include <optional>

namespace quorlin::coeur::ne_pas_deranger {

// The pause given no duration, and the longest one: twelve hours.
inline constexpr std::uint32_t MINUTES_PAR_DEFAUT = 30;
inline constexpr std::uint32_t MINUTES_MAX = 720;

// Switches do-not-disturb on or off. On: for `minutes` (30 when none, at most 720), or without end
// for 0; off clears the end. Saves reglages.json (a failure leaves the change in memory), tells
// the engine when the personal account is in use, and publishes. Answers the save's failure: the
// caller learns that the change was not kept.
commun::Resultat<void> regler_ne_pas_deranger(coeur::Coeur& coeur, bool actif, std::optional<std::uint32_t> minutes);

// The housekeeping step: when a timed pause has reached its end (by the core's clock), logs it
// and switches do-not-disturb off. True when it did, so the caller clears the tray's mark.
bool terminer_pause_echue(coeur::Coeur& coeur);

}  // namespace quorlin::coeur::ne_pas_deranger
