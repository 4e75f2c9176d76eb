#pragma once
// The call-encryption policy acting on the core: adopting a block the switchboard sent (checked,
// kept in memory and in chiffrement-standard.json), and the engine restart that a change of
// trust calls for, held back while a call is open.

#include "coeur/coeur.hpp"
#include "standard/modeles/chiffre.hpp"

#include <memory>
#include <string_view>

namespace quorlin::coeur::chiffrement {

inline constexpr std::string_view FICHIER_BLOCS = "chiffrement-standard.json";

// Adopts `bloc` for the station's switchboard server and its account user, or drops it with a
// warning. `redemarrage_permis`: the block comes from the directory refresh (the pairing answer
// restarts nothing).
void adopter_bloc_chiffrement(const std::shared_ptr<coeur::Coeur>& coeur, const standard::modeles::chiffre::BlocChiffrement& bloc,
                              std::string_view serveur_poste, std::string_view utilisateur,
                              bool redemarrage_permis);

// Starts a new engine supervisor now, or, while a call is open, marks the restart pending for
// the housekeeping task.
void redemarrer_moteur_chiffrement(const std::shared_ptr<coeur::Coeur>& coeur);

}  // namespace quorlin::coeur::chiffrement
