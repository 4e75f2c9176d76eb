#pragma once
// The office-service event queue's delivery: the task that sends the queue the core keeps (and
// stores in file.qrp), one event at a time and in order, with back-off, applying what the service
// answers (caller names, card opening, recording consent).
//
// The queue stays in the core's state for the whole delivery pass: every element the pass settles
// leaves it at once and the file is written again, so that whatever the core queues meanwhile and
// whatever still waits are always stored together, and a restart neither loses an event nor sends
// a delivered one again.

#include "coeur/coeur.hpp"
#include "commun/json.hpp"
#include "commun/resultat.hpp"
#include "velmorand/api.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace quorlin::velmorand::file {

using commun::json::champ;

inline constexpr std::string_view SIGNATURE_REFUSEE =
    "Velmorand refuse la signature du poste : vérifiez l'heure de Windows, sinon refaites l'appairage.";

// Longest wait between two passes.
inline constexpr std::int64_t ATTENTE_PASSE_S = 10;
// Hold-back after a 403.
inline constexpr std::int64_t ATTENTE_INACTIF_S = 900;
// The service's "retry-after" is taken as it comes; one so large that the time it names would
// leave the time range is a day instead.
inline constexpr std::uint64_t REESSAYER_APRES_HORS_TEMPS_S = 86'400;

struct UrlSeule {
    std::optional<std::string> url;
    bool operator==(const UrlSeule&) const = default;
};
inline constexpr auto champs(const UrlSeule*) { return std::tuple{champ("url", &UrlSeule::url)}; }
inline constexpr commun::json::OptionsRecord options_record(const UrlSeule*) { return {.nom = "UrlSeule"}; }

struct AccordRecu {
    bool accepte = false;
    bool supprimerApres = true;
    bool operator==(const AccordRecu&) const = default;
};
inline constexpr auto champs(const AccordRecu*) {
    return std::tuple{champ("accepte", &AccordRecu::accepte).manquant(false),
                      champ("supprimerApres", &AccordRecu::supprimerApres).manquant(true)};
}
inline constexpr commun::json::OptionsRecord options_record(const AccordRecu*) { return {.nom = "AccordEnregistrement"}; }

// The service's answer to one event.
struct ReponseEvenement {
    std::string resultat;
    bool ouvrirFiche = false;
    std::optional<UrlSeule> fiche;
    std::optional<api::ContactBrut> contact;
    std::optional<AccordRecu> enregistrement;
    bool operator==(const ReponseEvenement&) const = default;
};
inline constexpr auto champs(const ReponseEvenement*) {
    using R = ReponseEvenement;
    return std::tuple{champ("resultat", &R::resultat).manquant(std::string()),
                      champ("ouvrirFiche", &R::ouvrirFiche).manquant(false), champ("fiche", &R::fiche),
                      champ("contact", &R::contact), champ("enregistrement", &R::enregistrement)};
}
inline constexpr commun::json::OptionsRecord options_record(const ReponseEvenement*) {
    return {.nom = "ReponseEvenement"};
}

// min(5 × 2^min(n, 7), 600) seconds after the n-th failure.
std::int64_t delai_repli(std::uint32_t tentatives);
// The pass time plus a retry delay; REESSAYER_APRES_HORS_TEMPS_S in its place when the sum would
// not be a valid time.
std::int64_t ajouter_delai(std::int64_t instant, std::uint64_t secondes);

// One delivery pass (nothing when the station is not paired).
void passe_file(const std::shared_ptr<coeur::coeur::Coeur>& coeur);

// The sending task: a pass at each wake-up of `signal_file`, and at least every 10 s, until the
// core's tasks stop.
void envoyer_file_velmorand(std::shared_ptr<coeur::coeur::Coeur> coeur);

}  // namespace quorlin::velmorand::file
