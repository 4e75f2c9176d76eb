#pragma once
// The page's commands about the system's permissions, SMS codes, the loud-speaker, the lock
// screen and system notifications, shared with the phone editions. This desktop asks no
// permission of the user for the microphone, the camera or notifications (desktop notifications
// need none): the permission questions answer "accordee", the notification questions null, and
// what has no object on a desktop answers SANS_OBJET. Only the microphone's settings page opens
// something: the desktop's sound settings.

#include "cadre/aiguillage.hpp"

#include <array>
#include <string_view>

namespace quorlin::commandes::autorisations_systeme {

using cadre::aiguillage::Arguments;
using cadre::aiguillage::ContexteCommande;
using cadre::aiguillage::ResultatCommande;

inline constexpr std::string_view SANS_OBJET = "sans objet sur cette plateforme";
inline constexpr std::string_view REGLAGE_INCONNU = "réglage inconnu";
inline constexpr std::array<std::string_view, 6> REGLAGES = {"notifications", "pleinEcran", "micro",
                                                             "batterie",      "photos",     "securite"};

ResultatCommande nul(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande accordee(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande sans_objet(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande ouvrir_autorisation(ContexteCommande& contexte, const Arguments& arguments);

}  // namespace quorlin::commandes::autorisations_systeme
