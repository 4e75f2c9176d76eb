#pragma once
// The station's comfort settings that the switchboard applies for it: forwarding unanswered calls
// to the user's mobile phone needs a number the switchboard can dial.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::coeur::confort {

// The number without spaces, "(", ")", "-" and "." when it is a mobile number: ten digits
// starting 06 or 07 (kept in national form), or "+" and 8 to 15 digits not starting with 0 nor
// with 338, or the same after "00" (given back with "+"). A text longer than MOBILE_LONGUEUR_MAX
// bytes is none, whatever it holds: a number typed with its spaces is far shorter.
std::optional<std::string> numero_mobile_valide(std::string_view texte);

inline constexpr std::size_t MOBILE_LONGUEUR_MAX = 40;

}  // namespace quorlin::coeur::confort
