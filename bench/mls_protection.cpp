// The per-message costs of MLS: HPKE sealing and opening of a group secret (what a Welcome or an
// update path costs per recipient), and PrivateMessage protection and unprotection of
// application messages of a few sizes (what every chat message costs its sender and each
// receiver).

#include <benchmark/benchmark.h>

#include <vector>

#include "mls/arbre_secrets.hpp"
#include "mls/hpke.hpp"
#include "mls/primitives.hpp"
#include "mls/protection.hpp"
// The same two-member group as the protection tests.
#include "../tests/mls/groupe_deux.hpp"

namespace {

using namespace quorlin::mls;
using namespace quorlin::mls::structures;

void BM_HpkeSceller(benchmark::State& state) {
    primitives::Paire destinataire = primitives::generer_dh();
    Secret secret = primitives::secret_aleatoire(primitives::NH);
    for (auto _ : state) {
        auto scelle = hpke::sceller(destinataire.publique, {}, {}, secret);
        benchmark::DoNotOptimize(scelle);
    }
}
BENCHMARK(BM_HpkeSceller);

void BM_HpkeOuvrir(benchmark::State& state) {
    primitives::Paire destinataire = primitives::generer_dh();
    Secret secret = primitives::secret_aleatoire(primitives::NH);
    hpke::Scelle scelle = hpke::sceller(destinataire.publique, {}, {}, secret).valeur();
    for (auto _ : state) {
        auto ouvert = hpke::ouvrir(scelle.enc, destinataire.privee, {}, {}, scelle.chiffre);
        if (!ouvert) state.SkipWithError("ouverture refusée");
        benchmark::DoNotOptimize(ouvert);
    }
}
BENCHMARK(BM_HpkeOuvrir);

// The group the protection tests use: leaf 1 sends, leaf 0 receives.
struct Groupe : essais::GroupeDeux {
    PrivateMessage envoyer(std::size_t taille) {
        return chiffrer(contenu(application(Octets(taille, 0x61))));
    }
};

void BM_ProtegerPrive(benchmark::State& state) {
    Groupe groupe;
    auto taille = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(groupe.envoyer(taille));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * taille));
}
BENCHMARK(BM_ProtegerPrive)->Arg(100)->Arg(1024)->Arg(16 * 1024);

void BM_DeprotegerPrive(benchmark::State& state) {
    Groupe groupe;
    auto taille = static_cast<std::size_t>(state.range(0));
    // Messages are made in batches outside the measure; each opens once, in sending order.
    std::vector<PrivateMessage> lot;
    std::size_t suivant = 0;
    for (auto _ : state) {
        if (suivant == lot.size()) {
            state.PauseTiming();
            lot.clear();
            for (int i = 0; i < 256; ++i) lot.push_back(groupe.envoyer(taille));
            suivant = 0;
            state.ResumeTiming();
        }
        auto lu = protection::deproteger_prive(lot[suivant++], groupe.recepteur, groupe.cle_de);
        if (!lu) state.SkipWithError("message refusé");
        benchmark::DoNotOptimize(lu);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * taille));
}
BENCHMARK(BM_DeprotegerPrive)->Arg(100)->Arg(1024)->Arg(16 * 1024);

}  // namespace

BENCHMARK_MAIN();
