#pragma once
// Keeping the personal space up to date. The page loops on the long synchronisation: one pass
// holds a request on the relay until something arrives for this device (or the wait ends),
// without holding the space meanwhile, then applies the reply — welcomes, new messages, devices
// to remove — and hands the page what happened as events. The immediate synchronisation catches
// everything up at once, one request per conversation.

#include "chiffrement_perso/appareil.hpp"
#include "commun/json.hpp"
#include "commun/resultat.hpp"
#include "e2e/etat.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorlin::e2e::synchronisation {

inline constexpr std::string_view APPAREIL_INCONNU =
    "Cet appareil n'est plus reconnu par le service : rouvrez l'espace Personnel.";
inline constexpr std::uint8_t ATTENTE_MAX = 25;
inline constexpr std::size_t CONVERSATIONS_MAX = 256;
inline constexpr std::chrono::seconds ACTUALISATION{300};
inline constexpr std::chrono::seconds PAUSE{60};

// The events as the page reads them: an array of objects led by "type".
commun::json::Valeur serialiser_evenement(const perso::appareil::EvenementE2e& evenement);
commun::json::Valeur serialiser_evenements(const perso::appareil::Evenements& evenements);

// A Retry-After value in seconds: printable ASCII (tab allowed), a non-negative decimal integer,
// a leading "+" accepted; one too large for 64 bits reads as the largest value.
std::optional<std::uint64_t> lire_retry_after(std::string_view valeur);

// One pass: {"nouveaux", "etat" ("ok", "suite", "remplacee", "limite"), "reessayerDans"}.
commun::Resultat<commun::json::Valeur> synchroniser_appareil(etat::EtatE2e& etat, std::optional<std::uint8_t> attendre);
// What a pass that brought nothing answers: no event, "ok".
commun::json::Valeur passe_sans_nouveaute();
// Every conversation caught up at once: the events.
commun::Resultat<commun::json::Valeur> e2e_synchroniser(etat::EtatE2e& etat);

}  // namespace quorlin::e2e::synchronisation
