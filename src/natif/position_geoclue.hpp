#pragma once
// The position on Linux: one reading from the desktop's location service, GeoClue 2, over D-Bus.
//
// Each reading opens a connection of its own to the bus, so that GeoClue gives it a client of its
// own: two readings at once (a one-off read during a sharing) never stop each other's client, and
// closing the connection is enough for GeoClue to forget the client. GeoClue decides per
// application (its desktop id, the program's desktop entry) whether the position may be given;
// where it has no service on the bus or refuses the program, the reading says so in a sentence.

#include "commun/resultat.hpp"
#include "natif/services_natifs.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::natif::position_geoclue {

using services_natifs::PositionGeo;

inline constexpr std::string_view POSITION_INDISPONIBLE = "La position n'est pas disponible sur ce PC.";
inline constexpr std::string_view POSITION_REFUSEE =
    "Le service de localisation refuse la position à Quorlin Ruziz : autorisez-la dans les réglages de "
    "confidentialité du système.";
inline constexpr std::string_view POSITION_SANS_REPONSE =
    "Le service de localisation n'a donné aucune position à temps : réessayez plus tard.";

// The program's desktop id, as GeoClue identifies applications (its desktop entry's name).
inline constexpr std::string_view ID_BUREAU = "re.quorlin.ruziz";

struct ConfigurationGeoclue {
    // The bus GeoClue answers on (none: the system bus).
    std::optional<std::string> adresse_bus{};
    // How long a first position is awaited once GeoClue has accepted the request: a fix from
    // Wi-Fi or a satellite receiver can take several seconds.
    std::chrono::milliseconds delai = std::chrono::seconds(20);
};

// One position, or POSITION_INDISPONIBLE (no service, a broken answer), POSITION_REFUSEE (the
// service denies this program) or POSITION_SANS_REPONSE (nothing within the delay). Blocks.
commun::Resultat<PositionGeo> lire_position_geoclue(const ConfigurationGeoclue& configuration);

}  // namespace quorlin::natif::position_geoclue
