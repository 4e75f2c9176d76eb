#pragma once
// The page's view of the whole phone: one complete snapshot of the core, built after every
// change and emitted whole as the event "etat" (the command "etat" answers the same JSON). The
// page replaces its state with each snapshot; there is no incremental update.

#include "coeur/appel.hpp"
#include "coeur/coeur.hpp"
#include "coeur/vues_annuaire.hpp"
#include "coffre/reglages.hpp"
#include "commun/json.hpp"
#include "moteur/peripheriques.hpp"
#include "standard/modeles/annuaire.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace quorlin::coeur::etat_interface {

using commun::json::champ;
using commun::json::OptionsRecord;

struct InscriptionVue {
    coeur::EtatInscription etat = coeur::EtatInscription::NonConfigure;
    std::optional<std::string> detail;
    std::optional<std::string> identite;
    bool operator==(const InscriptionVue&) const = default;
};
inline constexpr auto champs(const InscriptionVue*) {
    using R = InscriptionVue;
    return std::tuple{champ("etat", &R::etat), champ("detail", &R::detail), champ("identite", &R::identite)};
}
inline constexpr OptionsRecord options_record(const InscriptionVue*) { return {.nom = "InscriptionVue"}; }

struct CompteSipVue {
    bool configure = false;
    std::optional<std::string> identite;
    std::optional<std::string> serveur;
    bool operator==(const CompteSipVue&) const = default;
};
inline constexpr auto champs(const CompteSipVue*) {
    using R = CompteSipVue;
    return std::tuple{champ("configure", &R::configure), champ("identite", &R::identite),
                      champ("serveur", &R::serveur)};
}
inline constexpr OptionsRecord options_record(const CompteSipVue*) { return {.nom = "CompteSipVue"}; }

struct AnnuaireVue {
    std::vector<coffre::reglages::Destinataire> destinataires;
    bool velmorand = false;
    bool standard = false;
    std::optional<std::string> nox;
    std::vector<std::string> noxOrganisations;
    std::optional<standard::modeles::annuaire::PolitiqueEnregistrement> enregistrementCabinet;
    vues_annuaire::ListeMembres membres;
    bool operator==(const AnnuaireVue&) const = default;
};
inline constexpr auto champs(const AnnuaireVue*) {
    using R = AnnuaireVue;
    return std::tuple{champ("destinataires", &R::destinataires),
                      champ("velmorand", &R::velmorand),
                      champ("standard", &R::standard),
                      champ("nox", &R::nox),
                      champ("noxOrganisations", &R::noxOrganisations),
                      champ("enregistrementCabinet", &R::enregistrementCabinet),
                      champ("membres", &R::membres)};
}
inline constexpr OptionsRecord options_record(const AnnuaireVue*) { return {.nom = "AnnuaireVue"}; }

struct VelmorandVue {
    bool appaire = false;
    std::optional<std::string> cabinet;
    std::optional<std::string> poste;
    std::optional<std::string> collaborateur;
    std::optional<std::string> domaine;
    bool actif = false;
    bool enregistrementAccepte = false;
    bool enLigne = false;
    std::uint64_t fileEnAttente = 0;
    std::uint64_t televersementsEnAttente = 0;
    bool cleIdentification = false;
    bool operator==(const VelmorandVue&) const = default;
};
inline constexpr auto champs(const VelmorandVue*) {
    using R = VelmorandVue;
    return std::tuple{champ("appaire", &R::appaire),
                      champ("cabinet", &R::cabinet),
                      champ("poste", &R::poste),
                      champ("collaborateur", &R::collaborateur),
                      champ("domaine", &R::domaine),
                      champ("actif", &R::actif),
                      champ("enregistrementAccepte", &R::enregistrementAccepte),
                      champ("enLigne", &R::enLigne),
                      champ("fileEnAttente", &R::fileEnAttente),
                      champ("televersementsEnAttente", &R::televersementsEnAttente),
                      champ("cleIdentification", &R::cleIdentification)};
}
inline constexpr OptionsRecord options_record(const VelmorandVue*) { return {.nom = "VelmorandVue"}; }

struct MessagerieVocaleVue {
    bool disponible = false;
    std::optional<std::uint32_t> nouveaux;
    bool operator==(const MessagerieVocaleVue&) const = default;
};
inline constexpr auto champs(const MessagerieVocaleVue*) {
    using R = MessagerieVocaleVue;
    return std::tuple{champ("disponible", &R::disponible), champ("nouveaux", &R::nouveaux)};
}
inline constexpr OptionsRecord options_record(const MessagerieVocaleVue*) { return {.nom = "MessagerieVocaleVue"}; }

struct ConfortVue {
    bool synchronise = false;
    std::optional<std::string> detail;
    bool operator==(const ConfortVue&) const = default;
};
inline constexpr auto champs(const ConfortVue*) {
    using R = ConfortVue;
    return std::tuple{champ("synchronise", &R::synchronise), champ("detail", &R::detail)};
}
inline constexpr OptionsRecord options_record(const ConfortVue*) { return {.nom = "ConfortVue"}; }

struct EtatInterface {
    std::string version;
    InscriptionVue inscription;
    CompteSipVue compteSip;
    coeur::StatutStandard standard;
    AnnuaireVue annuaire;
    VelmorandVue velmorand;
    std::vector<appel::VueAppel> appels;
    bool ne_pas_deranger = false;
    coffre::reglages::Reglages reglages;
    std::uint64_t manquesNonVus = 0;
    MessagerieVocaleVue messagerie;
    moteur::peripheriques::PeripheriquesAudio peripheriques;
    bool simule = false;
    std::uint64_t revisionHistorique = 0;
    ConfortVue confort;
    vues_annuaire::VuePoste poste;

    // Not written: the order in which snapshots were built, for the emission rule.
    std::uint64_t numero = 0;
};
// The page contract: this member order, every member always written.
inline constexpr auto champs(const EtatInterface*) {
    using R = EtatInterface;
    return std::tuple{champ("version", &R::version),
                      champ("inscription", &R::inscription),
                      champ("compteSip", &R::compteSip),
                      champ("standard", &R::standard),
                      champ("annuaire", &R::annuaire),
                      champ("velmorand", &R::velmorand),
                      champ("appels", &R::appels),
                      champ("ne_pas_deranger", &R::ne_pas_deranger),
                      champ("reglages", &R::reglages),
                      champ("manquesNonVus", &R::manquesNonVus),
                      champ("messagerie", &R::messagerie),
                      champ("peripheriques", &R::peripheriques),
                      champ("simule", &R::simule),
                      champ("revisionHistorique", &R::revisionHistorique),
                      champ("confort", &R::confort),
                      champ("poste", &R::poste)};
}
inline constexpr OptionsRecord options_record(const EtatInterface*) { return {.nom = "EtatInterface"}; }

// The most transfer destinations a snapshot lists.
inline constexpr std::size_t DESTINATAIRES_MAX = 200;

// What replaces a stored TURN password in the snapshot's settings.
inline constexpr std::string_view MASQUE_MOT_DE_PASSE = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// The views of the calls still shown: not ended, or ended less than 2 whole seconds before
// `maintenant`, in list order.
std::vector<appel::VueAppel> vues_appels(const std::vector<coeur::Appel>& appels, commun::temps::Instant maintenant);

// Which chosen devices are missing from non-empty device lists: "micro", "hautParleur",
// "sonnerie", in that order.
std::vector<std::string> peripheriques_manquants(const coffre::reglages::ChoixPeripheriques& choix,
                                                 const moteur::peripheriques::PeripheriquesAudio& liste);

// Builds the snapshot under the core's main lock (the caller must not hold it).
EtatInterface construire_etat_interface(coeur::Coeur& coeur);

// The snapshot as the page reads it: JSON text, written straight from the snapshot (the same text
// `commun::json::ecrire(commun::json::valeur(etat))` gives).
std::string serialiser_etat_interface(const EtatInterface& etat);

// Whether a call of the snapshot rings while do-not-disturb is off.
bool appel_sonne(const EtatInterface& etat);

// Builds the snapshot and hands it to the bridge, unless a newer one has been handed over
// meanwhile. Any thread; never with the main lock held.
void publier_etat(coeur::Coeur& coeur);

}  // namespace quorlin::coeur::etat_interface
