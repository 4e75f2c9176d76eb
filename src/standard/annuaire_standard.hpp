#pragma once
// Keeps the office directory current in the core: the conditional re-read from the relay (with
// the held entity tag, so an unchanged directory costs a 304), what a revoked station does, and
// the installation of a new directory: its call-encryption block, the cache file, the tables the
// core derives from it, and the engine's STUN server, changed in place when the engine can.

#include "coeur/coeur.hpp"
#include "coffre/comptes.hpp"
#include "standard/modeles/annuaire.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::standard::annuaire_standard {

inline constexpr std::string_view CHEMIN_ANNUAIRE = "/postes/annuaire";
inline constexpr std::string_view ANNUAIRE_ILLISIBLE = "Annuaire du standard illisible.";

// True when the held directory is current afterwards (304, or a new one installed); false when
// the station is not paired, on any failure, and when the switchboard no longer knows the station
// (401: the directory and its file are forgotten).
bool relire_annuaire(const std::shared_ptr<coeur::coeur::Coeur>& coeur);

// Installs a directory (from a re-read with its entity tag, or from pairing without one).
void appliquer_annuaire(const std::shared_ptr<coeur::coeur::Coeur>& coeur, standard::modeles::annuaire::AnnuairePostes annuaire,
                        std::optional<std::string> etag);

// Sets the STUN server of the switchboard account in the running engine; when the engine cannot,
// the account is removed and registered again.
void changer_relais_media(const std::shared_ptr<coeur::coeur::Coeur>& coeur,
                          const std::shared_ptr<moteur::pilote::PiloteMoteur>& moteur, std::string adresse,
                          std::optional<std::string> stun, coffre::comptes::CompteStandard compte);

}  // namespace quorlin::standard::annuaire_standard
