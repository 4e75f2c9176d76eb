#pragma once
// The self-update operations the page calls through its window's grants: check the published
// manifest, download and install the offered version, and restart the program into it.

#include "cadre/aiguillage.hpp"

namespace quorlin::commandes::maj {

using cadre::aiguillage::ContexteCommande;
using cadre::aiguillage::ResultatCommande;
using cadre::aiguillage::Valeur;

// null when the manifest offers nothing newer than this version; else
// {version, versionLocale, notes, date}. With {automatique: true} (the page's own look, not the
// user's), null at once for a copy that does not run from the installation's current version.
ResultatCommande verifier(ContexteCommande& contexte, const Valeur& arguments);
// {version}: the version now installed and current; the refusal's text otherwise, nothing changed.
ResultatCommande telecharger_et_installer(ContexteCommande& contexte, const Valeur& arguments);
// Ends the program through its orderly exit and starts it again: into the version just installed
// when there is one, else the same program.
ResultatCommande relancer(ContexteCommande& contexte, const Valeur& arguments);

}  // namespace quorlin::commandes::maj
