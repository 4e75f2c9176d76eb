#pragma once
// The call state machine: the only place where engine events change calls. Each call event
// becomes changes of the call list and a list of actions for the caller to carry out once the
// main lock is released. It never waits and never talks to the engine itself.

#include "coeur/actions.hpp"
#include "coeur/coeur.hpp"
#include "commun/temps.hpp"
#include "moteur/protocole.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::coeur::machine {

using commun::temps::Instant;

// Under the main lock. `dossier_enregistrements` is the folder the engine writes recordings
// into: a recording path outside it is ignored.
actions::Actions traiter_evenement_appel(coeur::EtatCoeur& etat, moteur::protocole::EvenementMoteur evenement,
                                         Instant maintenant, const std::filesystem::path& dossier_enregistrements);

// The engine that carried the calls is gone (it stopped, or it was taken out of the core to be
// stopped or replaced): every open call ends as an engine stop ends it, in the list's order, with
// its office-service event, its history line and its recording to hand over. The engine commands
// that ending would otherwise send have no engine left to reach and are left out.
actions::Actions fermer_appels_moteur(coeur::EtatCoeur& etat, Instant maintenant);

// The engine that wrote them has exited, so the recording files of the finished calls are
// complete: every recording not yet handed over is handed over now, without waiting for the
// engine's reports of closed files that will never come.
actions::Actions remettre_enregistrements(std::vector<appel::Appel>& appels);

// The user's wording of a failed outgoing switchboard call; `genre` 0 another office's station,
// 1 a station of this office, 2 a plain number.
std::optional<std::string> texte_refus_sortant(std::string_view raison, int genre, bool deuxAppels, bool sortiesFermees);

// The engine closed the call because its media stopped arriving.
bool est_perte_voix(const std::optional<std::string>& raison);

bool est_poste_du_cabinet(const coeur::EtatCoeur& etat, std::string_view numero,
                          const std::optional<std::string>& organisation);

// The call's name, else its number, else `repli`.
std::string libelle_correspondant(const appel::Appel& appel, std::string_view repli);

// The address is on the switchboard account's host.
bool hote_du_standard(const coeur::EtatCoeur& etat, std::string_view uri);

// The first white-space-separated word of a reason when it is exactly 3 characters long.
std::optional<std::string> code_raison(std::string_view raison);

}  // namespace quorlin::coeur::machine
