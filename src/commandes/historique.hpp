#pragma once
// The page's call-history commands: the history with names completed from the cache, missed
// calls marked as seen, the local call data wiped, names for a list of numbers (asking the office
// service in the background for the ones the cache lacks), and the missed-call badge. All run on
// the main thread and answer from memory under short locks; none waits for the network.

#include "cadre/aiguillage.hpp"
#include "coeur/coeur.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorlin::commandes::historique {

using cadre::aiguillage::Arguments;
using cadre::aiguillage::ContexteCommande;
using cadre::aiguillage::ResultatCommande;

// Most numbers of one call looked at, and most numbers of one background lookup.
inline constexpr std::size_t NUMEROS_MAX = 200;
inline constexpr std::size_t LOT_MAX = 8;

struct NomsEnCache {
    commun::json::Valeur reponse;       // number as sent -> {nom, fiche?}
    std::vector<std::string> absents;  // normalised numbers the cache lacks, in order
};
// Looks the first NUMEROS_MAX numbers up in the cache after normalising them.
NomsEnCache lire_noms_en_cache(const coeur::coeur::CacheNoms& cache, std::span<const std::string> numeros,
                               std::string_view indicatif);

// The next background batch: the missing numbers in order, without repeats nor numbers asked
// less than six hours ago, at most LOT_MAX.
std::vector<std::string> lot_a_rechercher(std::span<const std::string> absents,
                                          const std::unordered_map<std::string, std::int64_t>& recherches_le,
                                          std::int64_t maintenant);

// The missed-call badge: a filled red disc with a one-pixel soft edge, RGBA rows from the top.
using ImagePastille = std::array<std::uint8_t, 32 * 32 * 4>;
ImagePastille image_pastille();

// ---- Page commands ----
ResultatCommande noms_numeros(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande historique(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande marquer_manques_vus(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande effacer_historique(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande pastille_appels(ContexteCommande& contexte, const Arguments& arguments);

}  // namespace quorlin::commandes::historique
