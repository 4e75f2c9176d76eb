#pragma once
// A switchboard directory of a given size for the benchmarks: 5 offices sharing the members, each
// member with a station of its own.

#include "coeur/coeur.hpp"
#include "postes/annuaire.hpp"

#include <string>

namespace quorlin::bench {

inline void remplir_annuaire(coeur::coeur::EtatCoeur& etat, int membres) {
    constexpr int CABINETS = 5;
    const int par_cabinet = membres / CABINETS;
    postes::annuaire::AnnuairePostes annuaire;
    annuaire.version = "v1";
    for (int c = 0; c < CABINETS; ++c) {
        postes::annuaire::CabinetAnnuaire cabinet;
        cabinet.cabinet = "Cabinet " + std::to_string(c);
        cabinet.organisation = "org-" + std::to_string(c);
        for (int m = 0; m < par_cabinet; ++m) {
            const auto n = std::to_string(c * par_cabinet + m);
            cabinet.membres.push_back({"m" + n, "Membre " + n, "1" + n, true});
            postes::annuaire::PosteAnnuaire poste;
            poste.nom = "Poste " + n;
            poste.cible = "1" + n;
            poste.agences = {"Nord"};
            poste.joignable = true;
            cabinet.postes.push_back(std::move(poste));
        }
        annuaire.cabinets.push_back(std::move(cabinet));
    }
    etat.lien.annuaire = std::move(annuaire);
}

}  // namespace quorlin::bench
