// One device catching up with 1,000, 4,000 and 10,000 messages of a 10-device conversation over
// the (in-process) fake relay, pages of 200, each message checked (member, payload, authenticated
// data, franking signature) and added to the history.
//   BM_ReleveProgramme: the command `e2e_synchroniser` itself on a space held by the messaging
//     client's state, with the program's own save hook writing etat.bin (and what goes with it)
//     into a fresh folder, keys in the session's keyring (each page's save written while the next
//     page is handled, the command's last save awaited); prints the bytes the process handed to
//     write calls and the vault writes of the catch-up.
//   BM_ReleveSansSauvegarde: the device layer alone, no save hook: what the save costs is the
//     difference.
//   BM_DeprotegerMls: the bare MLS unprotection of the same messages by the same group state.
// The ratios printed: each catch-up to bare MLS at the same size, and 10,000 to 1,000 messages
// (10 when linear).
//
// The keyring: the program must never touch the keyring of the session it is started from (a
// real installation's key of etat.bin lives there), so the program starts itself again inside the
// tests' environment (a private session bus and an unlocked gnome-keyring, fresh home folders).
// When that environment cannot be had, it says so and keeps its vault in memory.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ratios.hpp"

#include "chiffrement_perso/appareil.hpp"
#include "chiffrement_perso/encodage.hpp"
#include "coffre/coffre.hpp"
#include "e2e/etat.hpp"
#include "e2e/synchronisation.hpp"
#include "e2e/transport.hpp"
#include "faux/coffre_memoire.hpp"
#include "faux/dossier_temporaire.hpp"
#include "faux/relais_e2e.hpp"

namespace {

using namespace quorlin;
using namespace quorlin::perso;
using namespace quorlin::perso::appareil;

constexpr int APPAREILS = 10;
constexpr const char* MARQUE_TROUSSEAU = "QR_BENCH_TROUSSEAU_PRIVE";

ContexteAppareil contexte(faux::RelaisE2e& relais, ClientPerso client) {
    ContexteAppareil c;
    const std::string compte = client.compteId;
    c.client = std::move(client);
    c.transport = [&relais, compte](const RequeteRelais& q) -> commun::Resultat<erreurs::ReponseRelais> {
        auto r = relais.traiter({compte, q.methode, q.chemin, q.corps.value_or(nullptr)});
        return erreurs::ReponseRelais{static_cast<std::uint16_t>(r.statut), r.corps};
    };
    return c;
}

void exiger(bool ok, const char* quoi) {
    if (!ok) throw std::runtime_error(quoi);
}

// The conversation, its messages on the relay, and the reader's saved state from before it
// fetched any of them.
struct Scene {
    faux::RelaisE2e relais;
    std::string lecteur;  // the reader's ClientSerialise
    std::map<std::string, std::string> curseurs;
    std::vector<mls::Octets> messages;

    explicit Scene(int nombre) {
        std::vector<ContexteAppareil> appareils;
        for (int i = 0; i < APPAREILS; ++i) {
            auto client = client::creer_client_premier_appareil(std::string("c").append(std::to_string(i)),
                                                               std::string("d").append(std::to_string(i)));
            appareils.push_back(contexte(relais, std::move(client).valeur()));
            exiger(publier_appareil(appareils.back()).ok(), "publication");
        }
        ContexteAppareil& createur = appareils[0];
        exiger(mls::groupe::Groupe::creer(*createur.client.stockage, mls::octets::vue(std::string_view("conv")),
                                          client::construire_identite_credential(createur.client)).ok(), "groupe");
        createur.client.groupes["conv"] = {};
        exiger(envoyer_requete_e2e(createur, "POST", "/conversations/conv/groupe", Json{{"appareilId", "d0"}}).ok(),
               "inscription du groupe");
        std::vector<std::string> comptes;
        for (int i = 1; i < APPAREILS; ++i) comptes.push_back(std::string("c").append(std::to_string(i)));
        exiger(ajouter_appareils(createur, "conv", comptes).ok(), "ajout");
        Evenements e;
        exiger(relever_messages(createur, "conv", e).ok(), "relève du créateur");
        // A welcome learns at most 8 unknown accounts before it is set aside: each device reads
        // the directory of every account first, then joins.
        std::vector<std::string> tous{"c0"};
        tous.insert(tous.end(), comptes.begin(), comptes.end());
        for (int i = 1; i < APPAREILS; ++i) {
            exiger(actualiser_annuaire(appareils[i], tous).ok(), "annuaire");
            exiger(synchroniser_conversations(appareils[i], e).ok(), "synchronisation");
            exiger(appareils[i].client.groupes.contains("conv"), "arrivée dans la conversation");
        }
        lecteur = client::serialiser_client(createur.client);
        curseurs = createur.curseurs;
        for (int n = 0; n < nombre; ++n) {
            auto& expediteur = appareils[1 + n % (APPAREILS - 1)];
            auto envoi = envoyer_charge(expediteur, "conv", "texte", std::string("message ").append(std::to_string(n)), {});
            if (!envoi) throw std::runtime_error("envoi " + std::to_string(n) + " : " + e2e::transport::message_erreur_e2e(envoi.erreur()));
        }
        for (const auto& m : relais.messages("conv"))
            if (m["genre"] == "message")
                messages.push_back(encodage::decoder_base64_url(m["contenu"].get<std::string>()).valeur());
        exiger(messages.size() == static_cast<std::size_t>(nombre), "messages");
    }
};

Scene& scene(int nombre) {
    static std::map<int, std::unique_ptr<Scene>> scenes;
    auto& s = scenes[nombre];
    if (!s) s = std::make_unique<Scene>(nombre);
    return *s;
}

// The vault the program would use, counting its writes.
class CoffreCompte final : public coffre::coffre::Coffre {
public:
    explicit CoffreCompte(std::shared_ptr<coffre::coffre::Coffre> dessous) : dessous_(std::move(dessous)) {}
    commun::Resultat<std::optional<std::string>> lire(std::string_view nom) override { return dessous_->lire(nom); }
    commun::Resultat<void> ecrire(std::string_view nom, std::string_view valeur) override {
        ++ecritures;
        return dessous_->ecrire(nom, valeur);
    }
    commun::Resultat<void> effacer(std::string_view nom) override { return dessous_->effacer(nom); }
    std::atomic<std::uint64_t> ecritures{0};

private:
    std::shared_ptr<coffre::coffre::Coffre> dessous_;
};

std::shared_ptr<coffre::coffre::Coffre>& coffre_choisi() {
    static std::shared_ptr<coffre::coffre::Coffre> coffre;
    return coffre;
}

// What this process has handed to write calls so far (files, pipes; the vault's daemon is
// reached over its own socket).
std::uint64_t octets_ecrits() {
    std::ifstream io("/proc/self/io");
    std::string cle;
    std::uint64_t valeur = 0;
    while (io >> cle >> valeur)
        if (cle == "wchar:") return valeur;
    return 0;
}

void BM_ReleveProgramme(benchmark::State& state) {
    const int nombre = static_cast<int>(state.range(0));
    Scene& s = scene(nombre);
    double octets = 0, ecritures_coffre = 0;
    for (auto _ : state) {
        state.PauseTiming();
        faux::DossierTemporaire dossier;
        auto coffre = std::make_shared<CoffreCompte>(coffre_choisi());
        e2e::etat::EtatE2e etat(dossier / "e2e", coffre);
        ContexteAppareil ctx = contexte(s.relais, client::restaurer_client(s.lecteur).valeur());
        ctx.curseurs = s.curseurs;
        e2e::etat::installer_rappel_sauvegarde(etat, ctx);
        exiger(e2e::etat::enregistrer_etat_e2e(etat, ctx).ok(), "état initial");
        etat.espace = e2e::etat::EspaceOuvert{std::move(ctx), std::nullopt, {}};
        const std::uint64_t ecrits_avant = octets_ecrits();
        const std::uint64_t coffre_avant = coffre->ecritures.load();
        state.ResumeTiming();
        auto fait = e2e::synchronisation::e2e_synchroniser(etat);
        state.PauseTiming();
        octets += static_cast<double>(octets_ecrits() - ecrits_avant);
        ecritures_coffre += static_cast<double>(coffre->ecritures.load() - coffre_avant);
        if (!fait || !fait->is_array() || fait->size() < static_cast<std::size_t>(nombre))
            state.SkipWithError(fait ? "relève incomplète" : fait.erreur().c_str());
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["octets_ecrits"] = benchmark::Counter(octets / n);
    state.counters["ecritures_coffre"] = benchmark::Counter(ecritures_coffre / n);
    state.counters["messages"] = benchmark::Counter(n * nombre, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReleveProgramme)->Arg(1000)->Arg(4000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReleveSansSauvegarde(benchmark::State& state) {
    const int nombre = static_cast<int>(state.range(0));
    Scene& s = scene(nombre);
    for (auto _ : state) {
        state.PauseTiming();
        ContexteAppareil ctx = contexte(s.relais, client::restaurer_client(s.lecteur).valeur());
        ctx.curseurs = s.curseurs;
        Evenements evenements;
        state.ResumeTiming();
        auto fait = relever_messages(ctx, "conv", evenements);
        if (!fait || evenements.size() != static_cast<std::size_t>(nombre)) state.SkipWithError("relève incomplète");
    }
    state.counters["messages"] = benchmark::Counter(static_cast<double>(state.iterations()) * nombre,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReleveSansSauvegarde)->Arg(1000)->Arg(4000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeprotegerMls(benchmark::State& state) {
    const int nombre = static_cast<int>(state.range(0));
    Scene& s = scene(nombre);
    for (auto _ : state) {
        state.PauseTiming();
        ClientPerso client = client::restaurer_client(s.lecteur).valeur();
        auto groupe = client::charger_groupe(client, "conv").valeur();
        state.ResumeTiming();
        for (const auto& message : s.messages) {
            auto traite = groupe.traiter(message);
            if (!traite) state.SkipWithError("message refusé");
            benchmark::DoNotOptimize(traite);
        }
    }
    state.counters["messages"] = benchmark::Counter(static_cast<double>(state.iterations()) * nombre,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DeprotegerMls)->Arg(1000)->Arg(4000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Started outside the tests' environment: once more inside it. Answers only when that failed.
void relancer_dans_trousseau_prive(char** argv) {
    if (std::getenv(MARQUE_TROUSSEAU) != nullptr) return;
    ::setenv(MARQUE_TROUSSEAU, "1", 1);
    std::vector<char*> arguments{const_cast<char*>(QR_ENVIRONNEMENT_TEST), const_cast<char*>("/proc/self/exe")};
    const std::string soi = std::filesystem::read_symlink("/proc/self/exe").string();
    arguments[1] = const_cast<char*>(soi.c_str());
    for (char** a = argv + 1; *a != nullptr; ++a) arguments.push_back(*a);
    arguments.push_back(nullptr);
    std::fflush(stdout);
    ::execv(QR_ENVIRONNEMENT_TEST, arguments.data());
    ::setenv(MARQUE_TROUSSEAU, "0", 1);
}

// The session's keyring when this process runs in the private one and it answers; else memory.
void choisir_coffre() {
    if (std::string_view(std::getenv(MARQUE_TROUSSEAU) ? std::getenv(MARQUE_TROUSSEAU) : "") == "1") {
        auto systeme = std::make_shared<coffre::coffre::CoffreSysteme>();
        if (systeme->ecrire(coffre::coffre::entrees::CLE_E2E, "{}").ok() &&
            systeme->effacer(coffre::coffre::entrees::CLE_E2E).ok()) {
            std::printf("coffre : trousseau de la session (gnome-keyring privé)\n");
            coffre_choisi() = std::move(systeme);
            return;
        }
    }
    std::printf("coffre : trousseau indisponible, coffre en mémoire\n");
    coffre_choisi() = std::make_shared<faux::CoffreMemoire>();
}

}  // namespace

int main(int argc, char** argv) {
    relancer_dans_trousseau_prive(argv);
    choisir_coffre();
    const std::string R = "BM_ReleveProgramme/", S = "BM_ReleveSansSauvegarde/", M = "BM_DeprotegerMls/";
    const std::string I = "/iterations:1/real_time", T = "/real_time";
    std::vector<bench::Ratio> ratios;
    for (const char* n : {"1000", "4000", "10000"}) {
        ratios.push_back({R + n + I, M + n + T});
        ratios.push_back({S + n + I, M + n + T});
    }
    ratios.push_back({R + "10000" + I, R + "1000" + I});
    ratios.push_back({S + "10000" + I, S + "1000" + I});
    ratios.push_back({M + "10000" + T, M + "1000" + T});
    return bench::executer(argc, argv, ratios);
}
