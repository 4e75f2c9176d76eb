#pragma once
// The page's account commands: store or forget the personal SIP account and the switchboard
// account. The vault changes first, then the core; the engine is rebuilt or told by the core.

#include "cadre/aiguillage.hpp"
#include "coeur/coeur.hpp"
#include "coffre/comptes.hpp"
#include "commun/resultat.hpp"

#include <memory>
#include <optional>

namespace quorlin::commandes::comptes {

using cadre::aiguillage::Arguments;
using cadre::aiguillage::ContexteCommande;
using cadre::aiguillage::ResultatCommande;

// Checks and stores the personal account (the mask keeps the stored password), notes it in the
// core and starts a new engine supervisor. Publishes nothing itself: the supervisor does.
commun::Resultat<void> enregistrer_compte_sip(const std::shared_ptr<coeur::coeur::Coeur>& coeur,
                                              coffre::comptes::CompteSip compte);
// Erases the personal account, stops the engine and removes its folder; a stored switchboard
// account gets a new engine.
commun::Resultat<void> oublier_compte_sip(const std::shared_ptr<coeur::coeur::Coeur>& coeur);

// The stored personal account as the page's form shows it: every member, the password replaced
// by the mask when one is stored; none without an account.
std::optional<coffre::comptes::CompteSip> compte_sip_pour_la_page(coffre::coffre::Coffre& coffre);

// ---- Page commands ----
ResultatCommande lire_compte_sip(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande enregistrer_compte_sip(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande oublier_compte_sip(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande enregistrer_compte_standard(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande oublier_compte_standard(ContexteCommande& contexte, const Arguments& arguments);

}  // namespace quorlin::commandes::comptes
