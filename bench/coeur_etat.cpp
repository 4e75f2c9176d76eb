// The page's state snapshot: built from the core and written as JSON, as it is published every
// second while a call is open. The state is a busy one: 4 calls, 2,000 history lines and a
// switchboard directory of 500 members (each with a station). Beside it, a bare nlohmann dump of
// the very same JSON, already built, shows what the writing alone costs.

#include "coeur/appel.hpp"
#include "coeur/coeur.hpp"
#include "coeur/etat_interface.hpp"
#include "commun/json.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

using namespace quorlin;
using namespace std::chrono;

constexpr int CABINETS = 5;
constexpr int MEMBRES_PAR_CABINET = 100;

void remplir(coeur::coeur::Coeur& noyau) {
    auto& etat = noyau.etat;
    const auto maintenant = commun::temps::maintenant();
    etat.adresse_standard = "sip:201@pbx.example;transport=tls";
    etat.aor_standard = etat.adresse_standard;
    for (int i = 0; i < 4; ++i) {
        auto& a = coeur::appel::creer_appel(etat, i % 2 == 1,
                                            "\"Client " + std::to_string(i) + "\" <sip:06921234" + std::to_string(10 + i) +
                                                "@pbx.example;agence=Nord;organisation=hoarau;appel=c" + std::to_string(i) + ">",
                                            std::nullopt, "Client " + std::to_string(i), maintenant - seconds(60));
        a.phase = i == 0 ? coeur::appel::PhaseAppel::EnCours : coeur::appel::PhaseAppel::Attente;
        a.mesures = coeur::appel::Mesures{0.4, 11.5, 72};
        a.decrocheLe = coeur::appel::horodater_rfc3339(maintenant - seconds(50));
    }
    for (int i = 0; i < 2000; ++i) {
        coeur::historique::LigneHistorique ligne;
        ligne.id = coeur::appel::nouvel_identifiant();
        ligne.numero = "0692" + std::to_string(100000 + i);
        ligne.debut = "2026-12-14T08:00:00.000Z";
        ligne.manque = i % 7 == 0;
        ligne.vu = i % 14 != 0;
        etat.historique.push_back(std::move(ligne));
    }
    postes::annuaire::AnnuairePostes annuaire;
    annuaire.version = "v1";
    for (int c = 0; c < CABINETS; ++c) {
        postes::annuaire::CabinetAnnuaire cabinet;
        cabinet.cabinet = "Cabinet " + std::to_string(c);
        cabinet.organisation = "org-" + std::to_string(c);
        for (int m = 0; m < MEMBRES_PAR_CABINET; ++m) {
            const auto n = std::to_string(c * MEMBRES_PAR_CABINET + m);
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

// The core, filled once for every benchmark of the run.
coeur::coeur::Coeur& noyau() {
    static coeur::coeur::Coeur* instance = [] {
        auto* n = new coeur::coeur::Coeur();
        remplir(*n);
        return n;
    }();
    return *instance;
}

void construction(benchmark::State& etat) {
    for (auto _ : etat) benchmark::DoNotOptimize(coeur::etat_interface::construire_etat_interface(noyau()));
}
BENCHMARK(construction)->Unit(benchmark::kMicrosecond);

// What one publication costs: the snapshot built, turned into its JSON value and written.
void instantane_complet(benchmark::State& etat) {
    std::size_t octets = 0;
    for (auto _ : etat) {
        auto texte = commun::json::ecrire(
            coeur::etat_interface::serialiser_etat_interface(coeur::etat_interface::construire_etat_interface(noyau())));
        octets = texte.size();
        benchmark::DoNotOptimize(texte);
    }
    etat.counters["octets"] = static_cast<double>(octets);
}
BENCHMARK(instantane_complet)->Unit(benchmark::kMicrosecond);

// The same JSON, already a value: only nlohmann's own dump.
void nlohmann_nu(benchmark::State& etat) {
    const auto valeur = coeur::etat_interface::serialiser_etat_interface(
        coeur::etat_interface::construire_etat_interface(noyau()));
    const nlohmann::json nu = nlohmann::json::parse(valeur.dump());
    for (auto _ : etat) benchmark::DoNotOptimize(nu.dump());
}
BENCHMARK(nlohmann_nu)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
