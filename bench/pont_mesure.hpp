#pragma once
// A page bridge for the benchmarks: it only writes each snapshot as the real one does before
// handing it to the page, and counts them.

#include "coeur/etat_interface.hpp"
#include "coeur/pont.hpp"
#include "commun/json.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

namespace quorlin::bench {

class PontMesure final : public coeur::pont::PontInterface {
public:
    std::atomic<std::uint64_t> etats{0};
    void emettre_etat(const coeur::etat_interface::EtatInterface& etat) override {
        benchmark::DoNotOptimize(coeur::etat_interface::serialiser_etat_interface(etat));
        etats.fetch_add(1, std::memory_order_relaxed);
    }
    void emettre_message(std::string_view) override {}
    void notifier(std::string_view, std::string_view) override {}
    void ouvrir_adresse(std::string_view) override {}
    void montrer_fenetre_principale() override {}
    void notifier_message(std::string_view, std::string_view, std::string_view) override {}
    void notifier_appel_entrant(std::string_view, std::string_view) override {}
    void notifier_appel_manque(std::string_view, std::string_view, bool, std::string_view, std::string_view) override {}
    void oublier_notifications_fil() override {}
    void oublier_notifications_manques() override {}
    void demander_ouverture_fil(std::string_view) override {}
    void emettre_visio_entrants(const commun::json::Valeur&) override {}
};

}  // namespace quorlin::bench
