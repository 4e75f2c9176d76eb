#pragma once
// The page's commands of the station's switchboard link: pairing from a code, and the station's
// lines.

#include "cadre/aiguillage.hpp"

namespace quorlin::commandes::poste {

using cadre::aiguillage::Arguments;
using cadre::aiguillage::ContexteCommande;
using cadre::aiguillage::ResultatCommande;

ResultatCommande appairer_poste(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande lignes_poste(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande basculer_ligne_poste(ContexteCommande& contexte, const Arguments& arguments);

}  // namespace quorlin::commandes::poste
