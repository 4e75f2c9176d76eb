// What a group change and a message cost, ours beside ts-mls in one table: a commit adding one
// member to groups of 8, 64, 256 and 1,024 members, the processing of that commit by another
// member, and the protection and opening of a 100-byte application message in each of those
// groups. The ratios after the table compare each message cost with the 8-member one (a message
// must cost the same in any group) and our figures with ts-mls's.
//
// Each group is built the same way on both sides: member 0 creates it and adds every other
// member with one commit; the receiver is the last member. The ts-mls rows come from
// tests/interop/banc-ts-mls.mjs, run once by this program before its own measures (Node and
// `npm ci --prefix tests/interop` are needed; without them only our rows are shown).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdio.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mls/groupe.hpp"
#include "mls/paquet_cles.hpp"
#include "mls/primitives.hpp"
#include "mls/stockage.hpp"
#include "par_lots.hpp"
#include "ratios.hpp"

namespace {

using namespace quorlin::mls;

constexpr std::uint64_t MAINTENANT = 1'800'000'000;
const std::vector<std::int64_t> TAILLES{8, 64, 256, 1024};
const Octets TEXTE(100, 0x61);

// A step of the set-up or of a measure that fails stops the program: its figures would be wrong.
template <class T>
T exiger(Resultat<T> r, const char* quoi) {
    if (!r) throw std::runtime_error(fmt::format("{} : {}", quoi, r.erreur()));
    if constexpr (!std::is_void_v<T>) return std::move(r).valeur();
}

paquet_cles::Identite identite(const std::string& nom) {
    return exiger(paquet_cles::identite(octets::vue(nom), primitives::secret_aleatoire(32)),
                  "identité");
}

// One member: its storage and its group, which points into the storage.
struct Membre {
    stockage::Stockage stockage;
    std::optional<groupe::Groupe> g;
};

// A group of `taille` members seen by its creator and by its last member.
struct GroupeBanc {
    Membre createur;
    Membre receveur;
    structures::KeyPackage nouveau;  // the member each measured commit adds

    explicit GroupeBanc(std::size_t taille) {
        createur.g = exiger(groupe::Groupe::creer(createur.stockage, octets::vue("banc"),
                                                  identite("membre-0")),
                            "création");
        stockage::Stockage autres;
        std::vector<structures::KeyPackage> paquets;
        for (std::size_t i = 1; i + 1 < taille; ++i)
            paquets.push_back(exiger(
                paquet_cles::creer(autres, identite(fmt::format("membre-{}", i)), MAINTENANT),
                "paquet"));
        paquets.push_back(exiger(paquet_cles::creer(receveur.stockage,
                                                    identite(fmt::format("membre-{}", taille - 1)),
                                                    MAINTENANT),
                                 "paquet"));
        auto ajout = exiger(createur.g->ajouter(paquets, MAINTENANT), "ajout");
        exiger(createur.g->fusionner_commit_en_attente(), "fusion");
        receveur.g = exiger(groupe::Groupe::rejoindre(receveur.stockage, *ajout.welcome), "Welcome");
        nouveau = exiger(paquet_cles::creer(autres, identite("nouveau"), MAINTENANT), "paquet");
    }

    groupe::CommitCree commit_ajout() {
        auto cree = exiger(createur.g->ajouter({&nouveau, 1}, MAINTENANT), "ajout");
        createur.g->effacer_commit_en_attente();
        return cree;
    }
};

// Built once per measure and size (a 256-member group takes longer to build than to measure),
// each for one measure only: every message a member sends moves its ratchet on, and a receiver
// refuses a message too far ahead of the last one it read.
GroupeBanc& groupe_de(std::string_view mesure, std::int64_t taille) {
    static std::map<std::pair<std::string, std::int64_t>, std::unique_ptr<GroupeBanc>> groupes;
    auto& g = groupes[{std::string(mesure), taille}];
    if (!g) g = std::make_unique<GroupeBanc>(static_cast<std::size_t>(taille));
    return *g;
}

void commit_ajout(benchmark::State& state) {
    GroupeBanc& g = groupe_de("commit_ajout", state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(g.commit_ajout());
}

// The receiver takes the same commit each time, its storage put back in between.
void traiter_commit(benchmark::State& state) {
    GroupeBanc& g = groupe_de("traiter_commit", state.range(0));
    const Octets commit = g.commit_ajout().commit;
    const auto avant = g.receveur.stockage.capturer();
    const Octets group_id = g.receveur.g->group_id();
    for (auto _ : state) {
        benchmark::DoNotOptimize(exiger(g.receveur.g->traiter(commit), "commit"));
        state.PauseTiming();
        g.receveur.stockage.reconstruire(avant);
        g.receveur.g = exiger(groupe::Groupe::charger(g.receveur.stockage, group_id), "chargement");
        state.ResumeTiming();
    }
}

void proteger(benchmark::State& state) {
    GroupeBanc& g = groupe_de("proteger", state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(exiger(g.createur.g->proteger(TEXTE), "protection"));
}

// Messages are made in batches outside the timing and opened in order, as they arrive.
void deproteger(benchmark::State& state) {
    GroupeBanc& g = groupe_de("deproteger", state.range(0));
    quorlin::bench::mesurer_par_lots(
        state, 200, [&] { return exiger(g.createur.g->proteger(TEXTE), "protection"); },
        [&](const Octets& message) {
            benchmark::DoNotOptimize(exiger(g.receveur.g->traiter(message), "ouverture"));
            return true;
        });
}

struct MesureTsMls {
    double ns = 0;
};

// Runs the ts-mls side once, for the same group sizes, and reads its JSON lines; none when Node
// or ts-mls is missing.
std::map<std::string, MesureTsMls> mesurer_ts_mls() {
    const std::filesystem::path dossier = QR_INTEROP;
    if (!std::filesystem::exists(dossier / "node_modules" / "ts-mls")) {
        std::cerr << "ts-mls absent (npm ci --prefix tests/interop) : seules nos mesures suivent\n";
        return {};
    }
    std::cerr << "mesures de ts-mls…\n";
    std::string commande = "node '" + (dossier / "banc-ts-mls.mjs").string() + "'";
    for (std::int64_t taille : TAILLES) commande += fmt::format(" {}", taille);
    FILE* flux = ::popen(commande.c_str(), "r");
    if (flux == nullptr) return {};
    std::map<std::string, MesureTsMls> mesures;
    std::string ligne;
    for (int c; (c = std::fgetc(flux)) != EOF;) {
        if (c != '\n') {
            ligne.push_back(static_cast<char>(c));
            continue;
        }
        auto json = nlohmann::json::parse(ligne, nullptr, false);
        ligne.clear();
        if (json.is_object() && json.contains("nom"))
            mesures[json.value("nom", "")] = {json.value("ns", 0.0)};
    }
    if (::pclose(flux) != 0) std::cerr << "le banc ts-mls a échoué\n";
    return mesures;
}

// A row showing the time ts-mls measured itself for `nom` (wall time; its CPU column means
// nothing), shown as `affiche` beside ours.
void ligne_ts_mls(const std::string& nom, const std::string& affiche,
                  const std::map<std::string, MesureTsMls>& mesures, benchmark::TimeUnit unite) {
    auto m = mesures.find(nom);
    if (m == mesures.end()) return;
    const double secondes = m->second.ns / 1e9;
    benchmark::RegisterBenchmark(("ts-mls/" + affiche).c_str(),
                                 [secondes](benchmark::State& state) {
                                     for (auto _ : state) state.SetIterationTime(secondes);
                                 })
        ->UseManualTime()
        ->Unit(unite);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const auto ts_mls = mesurer_ts_mls();
    struct Mesure {
        const char* nom;
        void (*fonction)(benchmark::State&);
        benchmark::TimeUnit unite;
    };
    const Mesure commits[] = {{"commit_ajout", commit_ajout, benchmark::kMillisecond},
                              {"traiter_commit", traiter_commit, benchmark::kMillisecond}};
    const Mesure messages[] = {{"proteger", proteger, benchmark::kMicrosecond},
                               {"deproteger", deproteger, benchmark::kMicrosecond}};
    // Each measure beside ts-mls's of the same name; ts-mls measures its messages in its first
    // group only, so the messages of the other groups are compared with ours in the first.
    std::vector<quorlin::bench::Ratio> ratios;
    for (const auto& serie : {std::span<const Mesure>(commits), std::span<const Mesure>(messages)})
        for (std::int64_t taille : TAILLES)
            for (const Mesure& m : serie) {
                const std::string nom = fmt::format("{}/{}", m.nom, taille);
                benchmark::RegisterBenchmark(fmt::format("nous/{}", m.nom).c_str(), m.fonction)
                    ->Arg(taille)
                    ->Unit(m.unite);
                const bool ts_mls_mesure = serie.data() == commits || taille == TAILLES.front();
                if (ts_mls_mesure) {
                    ligne_ts_mls(serie.data() == commits ? nom : m.nom, nom, ts_mls, m.unite);
                    ratios.push_back({fmt::format("nous/{}", nom), fmt::format("ts-mls/{}/manual_time", nom)});
                } else {
                    ratios.push_back({fmt::format("nous/{}", nom),
                                      fmt::format("nous/{}/{}", m.nom, TAILLES.front())});
                }
            }
    quorlin::bench::Releve releve;
    benchmark::RunSpecifiedBenchmarks(&releve);
    benchmark::Shutdown();
    quorlin::bench::afficher_ratios(releve, ratios);
    return 0;
}
