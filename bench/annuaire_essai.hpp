#pragma once
// A switchboard directory of a given size for the benchmarks: 5 offices sharing the members, each
// member with a station of its own, and the presence feed reporting every station (a few of them
// busy or away with a status), as a linked station holds it.

#include "coeur/coeur.hpp"
#include "standard/modeles/annuaire.hpp"
#include "standard/modeles/presence.hpp"

#include <string>

namespace quorlin::bench {

inline void remplir_annuaire(coeur::coeur::EtatCoeur& etat, int membres) {
    constexpr int CABINETS = 5;
    const int par_cabinet = membres / CABINETS;
    standard::modeles::annuaire::AnnuairePostes annuaire;
    standard::modeles::presence::Presence presence;
    annuaire.version = "v1";
    for (int c = 0; c < CABINETS; ++c) {
        standard::modeles::annuaire::CabinetAnnuaire cabinet;
        cabinet.cabinet = "Cabinet " + std::to_string(c);
        cabinet.organisation = "org-" + std::to_string(c);
        for (int m = 0; m < par_cabinet; ++m) {
            const auto n = std::to_string(c * par_cabinet + m);
            cabinet.membres.push_back({"m" + n, "Membre " + n, "1" + n, true});
            standard::modeles::annuaire::PosteAnnuaire poste;
            poste.nom = "Poste " + n;
            poste.cible = "1" + n;
            poste.agences = {"Nord"};
            poste.joignable = true;
            cabinet.postes.push_back(std::move(poste));
            standard::modeles::presence::PresencePoste present;
            present.id = "1" + n;
            present.libelle = "Poste " + n;
            present.etat = m % 10 == 0 ? "en_appel" : m % 10 == 1 ? "ne_pas_deranger" : "disponible";
            present.libelleEtat = m % 10 == 0 ? "En appel" : m % 10 == 1 ? "Ne pas déranger" : "Disponible";
            if (m % 10 == 1) present.statut.note = "De retour à 14 h";
            presence.postes.push_back(std::move(present));
        }
        annuaire.cabinets.push_back(std::move(cabinet));
    }
    etat.lien.annuaire = std::move(annuaire);
    etat.lien.presence = std::move(presence);
}

}  // namespace quorlin::bench
