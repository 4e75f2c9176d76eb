#pragma once
// Ready-made forms of the switchboard directory, the presence feed and the settings: who can
// receive a transfer and how they are doing, which office members can be reached, which number
// the assistant feature answers on, and the station's own block. Pure functions of the core's
// state: the caller holds the main lock; nothing here locks, waits or changes anything.

#include "coeur/coeur.hpp"
#include "coffre/reglages.hpp"
#include "commun/json.hpp"
#include "standard/modeles/annuaire.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace quorlin::coeur::vues_annuaire {

using coffre::reglages::Destinataire;
using commun::json::champ;

// A directory member as the page lists it.
struct MembreVue {
    std::string id;
    std::string nom;
    std::string cabinet;
    std::optional<std::string> organisation;
    std::optional<std::string> numero;
    bool joignable = false;
    bool operator==(const MembreVue&) const = default;
};
inline constexpr auto champs(const MembreVue*) {
    using R = MembreVue;
    return std::tuple{champ("id", &R::id),
                      champ("nom", &R::nom),
                      champ("cabinet", &R::cabinet),
                      champ("organisation", &R::organisation),
                      champ("numero", &R::numero),
                      champ("joignable", &R::joignable)};
}
inline constexpr commun::json::OptionsRecord options_record(const MembreVue*) { return {.nom = "MembreVue"}; }

// What the snapshot's directory part takes from the directory alone, defined with the
// operations: the sorted destinations and members and the members' JSON text without the
// reachability the presence feed gives them.
struct BaseAnnuaire;

// What the snapshot takes from the directory, worked out once for a directory: the switchboard's
// transfer destinations and the office members, with the members' JSON text. The snapshot keeps the
// last one until the directory, the presence feed or the switchboard address changes: sorting
// the names and writing a large directory again at every publication would cost more than the
// rest of the snapshot. A change of the presence feed alone, every poll, keeps the part's base
// (sorted and written once per directory) and sets the reachability and statuses again.
struct PartieAnnuaire {
    std::shared_ptr<const BaseAnnuaire> base;
    // What the reachability and statuses were taken from: the presence feed's stations as
    // `partie_a_jour` compares them (their ids, states, state labels and status texts).
    std::string presence;

    std::vector<Destinataire> destinataires;  // destinataires_standard
    std::vector<MembreVue> membres;           // membres_annuaire
    std::string membres_json;                 // `membres` as JSON text
};

// Works the part out from the state.
PartieAnnuaire calculer_partie_annuaire(const coeur::EtatCoeur& etat);
// Whether `partie` was worked out from the state's present directory, presence and address.
bool partie_a_jour(const PartieAnnuaire& partie, const coeur::EtatCoeur& etat);

// The members as a snapshot holds them: shared with the part they come from, written from its
// ready text.
struct ListeMembres {
    std::shared_ptr<const PartieAnnuaire> partie;

    const std::vector<MembreVue>& membres() const;
    bool operator==(const ListeMembres& autre) const { return membres() == autre.membres(); }
};

// Office names by organisation. Written as a JSON object; the page reads it as a map, and the
// sorted order keeps the snapshot's text the same for the same state.
struct TableNoms {
    std::map<std::string, std::string> noms;
    bool operator==(const TableNoms&) const = default;
};

struct MessagerieVue {
    bool disponible = false;
    std::uint32_t nonLus = 0;
    std::uint64_t revision = 0;
    std::optional<std::string> erreur;
    bool operator==(const MessagerieVue&) const = default;
};
inline constexpr auto champs(const MessagerieVue*) {
    using R = MessagerieVue;
    return std::tuple{champ("disponible", &R::disponible), champ("nonLus", &R::nonLus),
                      champ("revision", &R::revision), champ("erreur", &R::erreur)};
}
inline constexpr commun::json::OptionsRecord options_record(const MessagerieVue*) {
    return {.nom = "MessagerieVue"};
}

// The station block of the snapshot.
struct VuePoste {
    std::optional<std::string> versionAnnuaire;
    std::optional<standard::modeles::annuaire::SortiePoste> sortie;
    std::optional<std::string> ligneSortante;
    std::vector<std::string> avertissements;
    std::vector<standard::modeles::annuaire::ContactAnnuaire> contacts;
    std::optional<std::string> relaisMedia;
    std::optional<std::string> filNotifie;
    std::optional<std::string> filAOuvrir;
    TableNoms cabinets;
    MessagerieVue messagerie;
    std::optional<coeur::OccupantPoste> occupant;
    bool operator==(const VuePoste&) const = default;
};
inline constexpr auto champs(const VuePoste*) {
    using R = VuePoste;
    return std::tuple{champ("versionAnnuaire", &R::versionAnnuaire),
                      champ("sortie", &R::sortie),
                      champ("ligneSortante", &R::ligneSortante),
                      champ("avertissements", &R::avertissements),
                      champ("contacts", &R::contacts),
                      champ("relaisMedia", &R::relaisMedia),
                      champ("filNotifie", &R::filNotifie),
                      champ("filAOuvrir", &R::filAOuvrir),
                      champ("cabinets", &R::cabinets),
                      champ("messagerie", &R::messagerie),
                      champ("occupant", &R::occupant)};
}
inline constexpr commun::json::OptionsRecord options_record(const VuePoste*) { return {.nom = "VuePoste"}; }

// The switchboard's transfer destinations: its stations office by office (sorted by name), then
// its contacts that have a dial target, with the presence feed's reachability and status.
std::vector<Destinataire> destinataires_standard(const coeur::EtatCoeur& etat);

// The office members, office by office, sorted by name.
std::vector<MembreVue> membres_annuaire(const coeur::EtatCoeur& etat);

// The number the assistant feature answers on: the office's "nox" (given its organisation, or the
// only office), else the settings' number.
std::optional<std::string> numero_nox(const coeur::EtatCoeur& etat, const std::optional<std::string>& organisation);

// The outgoing line of that identifier, else the default line, else the first one.
const standard::modeles::annuaire::LigneSortante* ligne_sortante_choisie(const standard::modeles::annuaire::SortiePoste& sortie,
                                                              const std::optional<std::string>& identifiant);

VuePoste vue_poste(const coeur::EtatCoeur& etat);

// The Unicode lower case of a UTF-8 text.
std::string minuscules(std::string_view texte);

}  // namespace quorlin::coeur::vues_annuaire

namespace quorlin::commun::json {
template <>
struct Convertisseur<coeur::vues_annuaire::ListeMembres> {
    static Resultat<coeur::vues_annuaire::ListeMembres, ErreurJson> lire(const Valeur& v, const Contexte& contexte);
    static Valeur ecrire(const coeur::vues_annuaire::ListeMembres& liste);
    static void ecrire_texte(std::string& sortie, const coeur::vues_annuaire::ListeMembres& liste);
};
template <>
struct Convertisseur<coeur::vues_annuaire::TableNoms> {
    static Resultat<coeur::vues_annuaire::TableNoms, ErreurJson> lire(const Valeur& v, const Contexte& contexte);
    static Valeur ecrire(const coeur::vues_annuaire::TableNoms& table);
};
}  // namespace quorlin::commun::json
