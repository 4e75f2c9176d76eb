#pragma once
// The station's comfort settings that the switchboard applies for it: forwarding unanswered calls
// to the user's mobile phone needs a number the switchboard can dial.

#include <optional>
#include <string>
#include <string_view>

namespace quorlin::coeur::confort {

// The number without spaces, "(", ")", "-" and "." when it is a mobile number: ten digits
// starting 06 or 07 (kept in national form), or "+" and 8 to 15 digits not starting with 0 nor
// with 338, or the same after "00" (given back with "+").
std::optional<std::string> numero_mobile_valide(std::string_view texte);

}  // namespace quorlin::coeur::confort
