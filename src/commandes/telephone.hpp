#pragma once
// The phone services the page shares with the phone editions: the phone book (so that the page
// can learn which contacts the account service knows, from digests of their numbers, never the
// numbers) and the position, both read from the native services. This desktop has no phone book;
// its position comes from the desktop's location service, read once or shared for a chosen time:
// while a sharing runs, the position is read every 30 s and pushed to the page as "position_v2",
// which also tells the page when the sharing is over.

#include "cadre/aiguillage.hpp"
#include "commun/resultat.hpp"
#include "commun/taches.hpp"
#include "natif/services_natifs.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::commandes::telephone {

using cadre::aiguillage::Arguments;
using cadre::aiguillage::ContexteCommande;
using cadre::aiguillage::ResultatCommande;

inline constexpr std::string_view DUREE_INCONNUE = "Durée de partage inconnue : 15 min, 1 h ou 8 h.";

// ---- Contacts ----

// One international form ("+" and 8 to 15 digits); national ten-digit numbers take the overseas
// code of their prefix, else "+33". None when the text is no phone number.
std::optional<std::string> normaliser_numero_contact(std::string_view texte);

// {"autorisation", "contacts": [{"nom", "numeros", "empreintes"}]} from the platform's phone book
// (contacts as {"nom": text, "numeros": [texts]}; a member of another type counts as absent):
// each contact's numbers normalised without repeats, each digest the SHA-256 of "tel:" and the
// number in lower-case hexadecimal; a contact left without a number is dropped, a blank name
// becomes its first number.
commun::json::Valeur resultat_contacts(const natif::services_natifs::ReponseContacts& reponse);

// ---- Position ----

// The durations a sharing may last, in seconds; none for any other text.
std::optional<std::uint32_t> duree_partage(std::string_view duree);

using natif::services_natifs::PartagePosition;
using natif::services_natifs::PositionGeo;
using natif::services_natifs::ServicesNatifs;

// The wait between two readings of a sharing.
inline constexpr std::chrono::seconds CYCLE_PARTAGE{30};

// Hands one "position_v2" event to the page; a failed emission is nobody's concern.
using EmettrePosition = std::function<void(const commun::json::Valeur&)>;

// The "position_v2" event: etat, then the position (only for "position"), the failure text (only
// for "erreur") and the end text.
commun::json::Valeur evenement_position(std::string_view etat, const std::optional<PositionGeo>& position,
                                        const std::optional<std::string>& texte, std::string_view jusqua);

// What a sharing task shares: its generation, its end and its start (monotonic).
struct PartageEnCours {
    std::uint64_t generation = 0;
    PartagePosition::Fin fin;
    std::uint64_t debut_ms = 0;
    // Set by the start when no task runs: the caller starts the one that serves this sharing.
    bool nouvelle_tache = false;
};

// Starts a sharing of `secondes`: reads the position once (its failure is the answer and leaves
// any sharing under way as it is), then takes a new generation with the end, which silences the
// sharing it replaces, and emits the position just read. The caller starts the task only when
// the answer asks for one: otherwise the running task takes the new sharing up.
commun::Resultat<PartageEnCours> demarrer_partage(PartagePosition& partage, ServicesNatifs& services,
                                                  std::uint32_t secondes, commun::taches::Horloge& horloge,
                                                  const EmettrePosition& emettre);

// One cycle of a sharing task, after its wait: false once the task is over (replaced, stopped,
// or its end reached, which emits "fin"); else the reading, emitted while the sharing is still
// this task's.
bool passe_partage_position(PartagePosition& partage, ServicesNatifs& services, const PartageEnCours& cycle,
                            commun::taches::Horloge& horloge, const EmettrePosition& emettre);

// What the sharing task serves once its wait is over: `suivi` while it is current, the sharing
// that replaced it (its first reading due a cycle after its own start), or none when nothing is
// shared any more: the task is then over, and the next start asks for a new one.
std::optional<PartageEnCours> partage_a_suivre(PartagePosition& partage, const PartageEnCours& suivi);
// The task ends without a decision of the sharing's (the program stops): the next start asks for
// a new one.
void fin_tache_partage(PartagePosition& partage);

// Stops whatever is shared: "fin" when something was, nothing otherwise.
void arreter_partage(PartagePosition& partage, const EmettrePosition& emettre);

// ---- Command bodies ----
ResultatCommande contacts_etat(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande contacts_demander(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande contacts_telephone(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande position_actuelle(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande position_suivre(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande position_arreter(ContexteCommande& contexte, const Arguments& arguments);

}  // namespace quorlin::commandes::telephone
