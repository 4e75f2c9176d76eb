#pragma once
// The page's commands of the office service: the identification key and its test, the client
// search and an exchange's thread, the caller card, the contact lookup, the members refresh,
// unpairing, and opening the identified caller's links.

#include "cadre/aiguillage.hpp"

namespace quorlin::commandes::cabinet {

using cadre::aiguillage::Arguments;
using cadre::aiguillage::ContexteCommande;
using cadre::aiguillage::ResultatCommande;

inline constexpr std::string_view AUCUNE_CLE = "Aucune clé d'API n'est enregistrée.";
inline constexpr std::string_view NUMERO_INVALIDE = "Numéro invalide.";
inline constexpr std::string_view AUCUNE_FICHE = "Aucune fiche Velmorand pour cet appel.";
inline constexpr std::string_view AUCUN_LIEN = "Aucun lien Velmorand pour cet échange.";

ResultatCommande enregistrer_cle_identification(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande tester_identification(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande rechercher_clients(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande fil_conversation(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande fiche(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande fiche_client(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande contact(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande rafraichir_annuaire(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande desappairer(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande ouvrir_fiche_appelant(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande ouvrir_echange_appelant(ContexteCommande& contexte, const Arguments& arguments);

}  // namespace quorlin::commandes::cabinet
