// QRPv1 sealing and opening against bare EVP AES-256-GCM on the same buffers, in one run, with
// the speed ratio of each pair printed at the end (the format should keep at least 0.9 of the
// bare cipher's speed: its only extra work is the 18-byte header).

#include "coffre/fichier_local.hpp"
#include "commun/crypto.hpp"
#include "ratios.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using quorlin::coffre::fichier_local::chiffrer_local;
using quorlin::coffre::fichier_local::dechiffrer_local;
using quorlin::coffre::fichier_local::Octets;
namespace crypto = quorlin::commun::crypto;

constexpr std::size_t KIO_64 = 64 * 1024;
constexpr std::size_t MIO_60 = 60 * 1024 * 1024;

struct Donnees {
    Octets cle = crypto::octets_aleatoires(32);
    Octets clair;
    Octets blob;
    explicit Donnees(std::size_t taille) : clair(crypto::octets_aleatoires(taille)), blob(chiffrer_local(cle, clair)) {}
};

Donnees& donnees(std::size_t taille) {
    static std::map<std::size_t, std::unique_ptr<Donnees>> toutes;
    auto& d = toutes[taille];
    if (!d) d = std::make_unique<Donnees>(taille);
    return *d;
}

using Contexte = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Fetched once, as a careful caller of the bare cipher would.
const EVP_CIPHER* aes_256_gcm() {
    static EVP_CIPHER* chiffre = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return chiffre;
}

// What any sealing function does with the bare cipher: a fresh nonce, a new buffer for the
// ciphertext and its tag.
Octets sceller_nu(const Octets& cle, const Octets& clair) {
    std::uint8_t nonce[12];
    crypto::remplir_aleatoire(nonce);
    Contexte ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Octets sortie(clair.size() + 16);
    int n = 0;
    if (EVP_EncryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, cle.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), sortie.data(), &n, clair.data(), static_cast<int>(clair.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), sortie.data() + clair.size(), &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, sortie.data() + clair.size()) != 1)
        throw std::runtime_error("EVP");
    return sortie;
}

// The same blob's ciphertext and tag opened with the bare cipher into a new buffer.
Octets ouvrir_nu(const Octets& cle, const Octets& blob) {
    const std::size_t taille = blob.size() - 34;
    Contexte ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Octets clair(taille);
    int n = 0;
    if (EVP_DecryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, cle.data(), blob.data() + 6) != 1 ||
        EVP_DecryptUpdate(ctx.get(), clair.data(), &n, blob.data() + 18, static_cast<int>(taille)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16,
                            const_cast<std::uint8_t*>(blob.data() + 18 + taille)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), clair.data() + taille, &n) != 1)
        throw std::runtime_error("EVP");
    return clair;
}

void qrp_sceller(benchmark::State& etat) {
    auto& d = donnees(static_cast<std::size_t>(etat.range(0)));
    for (auto _ : etat) benchmark::DoNotOptimize(chiffrer_local(d.cle, d.clair));
    etat.SetBytesProcessed(static_cast<std::int64_t>(etat.iterations() * d.clair.size()));
}

void evp_sceller(benchmark::State& etat) {
    auto& d = donnees(static_cast<std::size_t>(etat.range(0)));
    for (auto _ : etat) benchmark::DoNotOptimize(sceller_nu(d.cle, d.clair));
    etat.SetBytesProcessed(static_cast<std::int64_t>(etat.iterations() * d.clair.size()));
}

void qrp_ouvrir(benchmark::State& etat) {
    auto& d = donnees(static_cast<std::size_t>(etat.range(0)));
    for (auto _ : etat) {
        auto clair = dechiffrer_local(d.cle, d.blob);
        if (!clair) etat.SkipWithError("blob refusé");
        benchmark::DoNotOptimize(clair);
    }
    etat.SetBytesProcessed(static_cast<std::int64_t>(etat.iterations() * d.clair.size()));
}

void evp_ouvrir(benchmark::State& etat) {
    auto& d = donnees(static_cast<std::size_t>(etat.range(0)));
    for (auto _ : etat) benchmark::DoNotOptimize(ouvrir_nu(d.cle, d.blob));
    etat.SetBytesProcessed(static_cast<std::int64_t>(etat.iterations() * d.clair.size()));
}

// Several repetitions of each: the ratios use the fastest, the least disturbed by other work on
// the machine.
BENCHMARK(evp_sceller)->Arg(KIO_64)->Arg(MIO_60)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(qrp_sceller)->Arg(KIO_64)->Arg(MIO_60)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(evp_ouvrir)->Arg(KIO_64)->Arg(MIO_60)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(qrp_ouvrir)->Arg(KIO_64)->Arg(MIO_60)->Unit(benchmark::kMicrosecond)->Repetitions(5);

// Keeps each benchmark's best processor time per iteration (the least disturbed by other work on
// the machine) so the ratios can be printed after the table.
class Rapporteur : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            auto [place, nouveau] = temps.try_emplace(run.run_name.function_name + "/" + run.run_name.args,
                                                      run.GetAdjustedCPUTime());
            if (!nouveau) place->second = std::min(place->second, run.GetAdjustedCPUTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> temps;
};

}  // namespace

int main(int argc, char** argv) {
    // Both sides are timed on memory already mapped: the figures compare the work on the bytes,
    // not the kernel's page faults.
    quorlin::bench::garder_memoire();
    benchmark::Initialize(&argc, argv);
    Rapporteur rapporteur;
    benchmark::RunSpecifiedBenchmarks(&rapporteur);
    for (const char* operation : {"sceller", "ouvrir"})
        for (std::size_t taille : {KIO_64, MIO_60}) {
            auto nu = rapporteur.temps.find(fmt::format("evp_{}/{}", operation, taille));
            auto qrp = rapporteur.temps.find(fmt::format("qrp_{}/{}", operation, taille));
            if (nu == rapporteur.temps.end() || qrp == rapporteur.temps.end()) continue;
            fmt::print("QRPv1 {} {} octets : {:.2f} de la vitesse d'EVP seul\n", operation, taille,
                       nu->second / qrp->second);
        }
    benchmark::Shutdown();
}
