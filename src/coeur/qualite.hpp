#pragma once
// The quality of established calls between the engine's own RTCP figures: the engine's audio
// statistics of a call, read every few seconds, give the loss over the last interval, the jitter
// and the round-trip time, a grade, and the last time voice was received.

#include "coeur/appel.hpp"
#include "coeur/coeur.hpp"
#include "commun/temps.hpp"
#include "moteur/commandes.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::coeur::qualite {

// How long a statistics reply is awaited; a later one is dropped.
inline constexpr std::chrono::milliseconds DELAI_STATISTIQUES{2000};

// The number right after the first occurrence of `cle` in the line: the longest run of digits,
// "-" and "." there, read as a decimal number; none when the key is missing or the run does not
// read.
std::optional<double> lire_valeur_statistique(std::string_view ligne, std::string_view cle);

struct Statistiques {
    double perdus = 0;
    double gigue = 0;
    double rtt = 0;  // 0 when the engine gave none
    double recus = 0;
    std::optional<double> seqPut;
    bool operator==(const Statistiques&) const = default;
};

// The figures of an engine statistics reply; none when its member line or a required figure is
// missing.
std::optional<Statistiques> lire_statistiques(std::string_view texte);

// Stores one reading on the call and, when the interval says anything and no recent RTCP figures
// hold, its loss, jitter, RTT and grade.
void appliquer_releve(appel::Appel& appel, const Statistiques& lues, commun::temps::Instant maintenant);

// The grade shared with the engine's RTCP figures.
appel::QualiteAppel noter_qualite(const appel::Mesures& mesures);

// Waits for the statistics reply of one call and applies it; publishes unless the reply was late,
// refused or unreadable.
void sonder_qualite_appel(std::string id_moteur, moteur::commandes::ReponseMoteur reponse,
                          const std::shared_ptr<coeur::Coeur>& coeur);

}  // namespace quorlin::coeur::qualite
