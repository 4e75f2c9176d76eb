// The page's state snapshot: built from the core and written as JSON, as it is published every
// second while a call is open. The state is a busy one: 4 calls, 2,000 history lines and a
// switchboard directory of 500, 2,000 or 8,000 members (each with a station in the presence feed);
// the snapshot is measured as it is published between two changes, and as it is published after
// one station's presence changed (the directory's part worked out again). Beside it, a bare
// nlohmann dump of the very same JSON, already built, shows what the writing alone costs; the
// ratio of the two is printed at the end.

#include "coeur/appel.hpp"
#include "coeur/coeur.hpp"
#include "coeur/etat_interface.hpp"
#include "commun/json.hpp"
#include "annuaire_essai.hpp"
#include "ratios.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>

namespace {

using namespace quorlin;
using namespace std::chrono;

void remplir(coeur::coeur::Coeur& noyau, int membres) {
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
    bench::remplir_annuaire(etat, membres);
}

// The core of each directory size, filled once for every benchmark of the run.
coeur::coeur::Coeur& noyau(int membres) {
    static std::map<int, coeur::coeur::Coeur*> noyaux;
    auto& n = noyaux[membres];
    if (!n) {
        n = new coeur::coeur::Coeur();
        remplir(*n, membres);
    }
    return *n;
}

void construction(benchmark::State& etat) {
    auto& n = noyau(static_cast<int>(etat.range(0)));
    for (auto _ : etat) benchmark::DoNotOptimize(coeur::etat_interface::construire_etat_interface(n));
}
BENCHMARK(construction)->Arg(500)->Arg(2000)->Arg(8000)->Unit(benchmark::kMicrosecond);

// What one publication costs: the snapshot built and written as JSON text.
void instantane_complet(benchmark::State& etat) {
    auto& n = noyau(static_cast<int>(etat.range(0)));
    std::size_t octets = 0;
    for (auto _ : etat) {
        auto texte = coeur::etat_interface::serialiser_etat_interface(coeur::etat_interface::construire_etat_interface(n));
        octets = texte.size();
        benchmark::DoNotOptimize(texte);
    }
    etat.counters["octets"] = static_cast<double>(octets);
}
BENCHMARK(instantane_complet)->Arg(500)->Arg(2000)->Arg(8000)->Unit(benchmark::kMicrosecond);

// A presence poll that changed one station: the next snapshot works the directory's part out again.
void instantane_apres_presence(benchmark::State& etat) {
    auto& n = noyau(static_cast<int>(etat.range(0)));
    auto& poste = n.etat.lien.presence->postes.front();
    std::size_t octets = 0;
    for (auto _ : etat) {
        poste.etat = poste.etat == "disponible" ? "en_appel" : "disponible";
        auto texte = coeur::etat_interface::serialiser_etat_interface(coeur::etat_interface::construire_etat_interface(n));
        octets = texte.size();
        benchmark::DoNotOptimize(texte);
    }
    etat.counters["octets"] = static_cast<double>(octets);
}
BENCHMARK(instantane_apres_presence)->Arg(500)->Arg(2000)->Arg(8000)->Unit(benchmark::kMicrosecond);

// The same JSON, already a value: only nlohmann's own dump.
void nlohmann_nu(benchmark::State& etat) {
    auto& n = noyau(static_cast<int>(etat.range(0)));
    const nlohmann::json nu =
        nlohmann::json::parse(coeur::etat_interface::serialiser_etat_interface(coeur::etat_interface::construire_etat_interface(n)));
    for (auto _ : etat) benchmark::DoNotOptimize(nu.dump());
}
BENCHMARK(nlohmann_nu)->Arg(500)->Arg(2000)->Arg(8000)->Unit(benchmark::kMicrosecond);

}  // namespace

QR_BENCH_MAIN({{"instantane_complet/500", "nlohmann_nu/500"},
               {"instantane_complet/2000", "nlohmann_nu/2000"},
               {"instantane_complet/8000", "nlohmann_nu/8000"},
               {"instantane_apres_presence/500", "nlohmann_nu/500"},
               {"instantane_apres_presence/2000", "nlohmann_nu/2000"},
               {"instantane_apres_presence/8000", "nlohmann_nu/8000"}})
