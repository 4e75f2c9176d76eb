#pragma once
// The phone services the page shares with the phone editions: the phone book (so that the page
// can learn which contacts the account service knows, from digests of their numbers, never the
// numbers) and the position, both read from the native services. This desktop has neither: the
// phone book answers that it is unavailable and every position read fails, so no sharing starts.

#include "cadre/aiguillage.hpp"
#include "commun/resultat.hpp"
#include "natif/services_natifs.hpp"

#include <cstdint>
#include <mutex>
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

// The sharing state: a sharing never starts here, so stopping only moves the generation on.
struct PartagePosition {
    std::mutex verrou;
    std::uint64_t generation = 0;
    std::optional<std::string> fin;   // the end text of the sharing under way
};

// ---- Command bodies ----
ResultatCommande contacts_etat(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande contacts_demander(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande contacts_telephone(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande position_actuelle(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande position_suivre(ContexteCommande& contexte, const Arguments& arguments);
ResultatCommande position_arreter(ContexteCommande& contexte, const Arguments& arguments);

}  // namespace quorlin::commandes::telephone
