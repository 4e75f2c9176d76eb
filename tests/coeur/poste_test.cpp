/*
 * Checks how recalculer_index_annuaire derives the outgoing line, closed flag, recording policy
 * and station maps of EtatCoeur from a directory and the settings, and which presence names
 * est_etat_presence_valide accepts. The derived fields are read straight from the state, so a case
 * sets its inputs first, then recalculates once. A last run with no directory starts from stale
 * values, to show that recalculation also clears.
 */
#include "coeur/poste.hpp"

#include <gtest/gtest.h>

namespace quorlin::coeur::poste {
namespace {

using standard::modeles::annuaire::PolitiqueEnregistrement;

// Both offices have a station with target 201, so the map by station has to choose between them.
// Only Cabinet Sud sets a policy, which shows that an office without one is passed over.
standard::modeles::annuaire::AnnuairePostes annuaire() {
    standard::modeles::annuaire::AnnuairePostes a;
    standard::modeles::annuaire::CabinetAnnuaire nord;
    nord.cabinet = "Cabinet Nord";
    nord.organisation = "org-nord";
    const auto poste = [](std::string nom, std::string cible) {
        standard::modeles::annuaire::PosteAnnuaire p;
        p.nom = std::move(nom);
        p.cible = std::move(cible);
        return p;
    };
    nord.postes = {poste("Accueil", "201"), poste("Direction", "202")};
    standard::modeles::annuaire::CabinetAnnuaire sud;
    sud.cabinet = "Cabinet Sud";
    sud.enregistrement = PolitiqueEnregistrement::Demande;
    sud.postes = {poste("Accueil Sud", "201")};
    a.cabinets = {nord, sud};
    a.sortie.parDefaut = "ligne-a";
    a.sortie.lignes.resize(2);
    a.sortie.lignes[0].etablissement = "ligne-a";
    a.sortie.lignes[1].etablissement = "ligne-b";
    return a;
}

TEST(Poste, IndexDeLAnnuaire) {
    struct Cas {
        std::string nom;
        std::optional<std::string> ligne_choisie;
        std::optional<std::string> par_defaut;
        std::optional<bool> actifs;
        std::optional<std::string> ligne_appel;
        bool fermees;
    };
    // ligne_appel stays empty when the directory's default applies, including for ligne-z, which
    // matches neither ligne-a nor ligne-b. With no default at all, the first line has to be named.
    const Cas cas[] = {
        {"ligne par défaut", std::nullopt, "ligne-a", std::nullopt, std::nullopt, false},
        {"autre ligne choisie", "ligne-b", "ligne-a", true, "ligne-b", false},
        {"ligne inconnue : celle par défaut", "ligne-z", "ligne-a", std::nullopt, std::nullopt, false},
        {"sans ligne par défaut : la première est nommée", std::nullopt, std::nullopt, false, "ligne-a", true},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        coeur::EtatCoeur etat;
        etat.lien.annuaire = annuaire();
        etat.lien.annuaire->sortie.parDefaut = c.par_defaut;
        // Only an explicit false closes the outgoing lines; an absent flag counts as open.
        etat.lien.annuaire->sortie.actifs = c.actifs;
        etat.reglages.ligneSortante = c.ligne_choisie;
        recalculer_index_annuaire(etat);
        EXPECT_EQ(etat.ligne_appel, c.ligne_appel);
        EXPECT_EQ(etat.sorties_fermees, c.fermees);
        // The first office with a policy gives it; later entries replace earlier ones by station.
        EXPECT_EQ(etat.enregistrement_effectif, static_cast<std::uint8_t>(PolitiqueEnregistrement::Demande));
        // Cabinet Nord also lists 201 but comes first, so Cabinet Sud overwrites it; 202 has no
        // rival.
        EXPECT_EQ(etat.cabinet_par_poste.at("201"), "Cabinet Sud");
        EXPECT_EQ(etat.libelle_par_poste.at("202"), "Direction");
        EXPECT_EQ(etat.cabinet_par_organisation.at("org-nord"), "Cabinet Nord");
    }

    // Without a directory: the settings' policy, nothing derived.
    coeur::EtatCoeur etat;
    etat.reglages.enregistrement = PolitiqueEnregistrement::Toujours;
    // Old values are planted here so that a recalculation which merely skipped a missing directory
    // would fail.
    etat.ligne_appel = "ancienne";
    etat.cabinet_par_poste["201"] = "ancien";
    recalculer_index_annuaire(etat);
    EXPECT_EQ(etat.enregistrement_effectif, static_cast<std::uint8_t>(PolitiqueEnregistrement::Toujours));
    EXPECT_FALSE(etat.ligne_appel);
    EXPECT_TRUE(etat.cabinet_par_poste.empty());
}

// The longest accepted name has 32 characters and the refused one 33. hors_ligne and en_appel have
// the same shape as reunion_2, so they are refused as names, not for their characters.
TEST(Poste, EtatDePresence) {
    for (std::string_view valide : {"disponible", "reunion_2", "a", "abcdefghijklmnopqrstuvwxyz012345"})
        EXPECT_TRUE(est_etat_presence_valide(valide)) << valide;
    for (std::string_view refuse :
         {"", "hors_ligne", "en_appel", "Disponible", "pause-cafe", "é", "abcdefghijklmnopqrstuvwxyz0123456"})
        EXPECT_FALSE(est_etat_presence_valide(refuse)) << refuse;
}

}  // namespace
}  // namespace quorlin::coeur::poste
