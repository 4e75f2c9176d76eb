// One device catching up with 1,000 messages of a 10-device conversation over the (in-process)
// fake relay: pages of 200, each message checked (member, payload, authenticated data, franking
// signature) against a snapshot of its MLS storage and added to the history; without a save hook
// (/0) and with one that writes the client's JSON after each message, as the messaging client
// does (/1). Beside it, in the same run, the bare
// MLS unprotection of the same 1,000 messages by the same group state: the ratio is what the
// device layer costs on top of MLS per message.

#include <benchmark/benchmark.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ratios.hpp"

#include "chiffrement_perso/appareil.hpp"
#include "chiffrement_perso/encodage.hpp"
#include "faux/relais_e2e.hpp"

namespace {

using namespace quorlin;
using namespace quorlin::perso;
using namespace quorlin::perso::appareil;

constexpr int APPAREILS = 10;
constexpr int MESSAGES = 1000;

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

// The conversation, its 1,000 messages on the relay, and the reader's saved state from before it
// fetched any of them.
struct Scene {
    faux::RelaisE2e relais;
    std::string lecteur;  // the reader's ClientSerialise
    std::map<std::string, std::string> curseurs;
    std::vector<mls::Octets> messages;

    Scene() {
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
        // A welcome learns at most 8 unknown accounts per attempt: the second synchronisation joins.
        for (int i = 1; i < APPAREILS; ++i) {
            (void)synchroniser_conversations(appareils[i], e);
            exiger(synchroniser_conversations(appareils[i], e).ok(), "synchronisation");
        }
        lecteur = client::serialiser_client(createur.client);
        curseurs = createur.curseurs;
        for (int n = 0; n < MESSAGES; ++n) {
            auto& expediteur = appareils[1 + n % (APPAREILS - 1)];
            exiger(envoyer_charge(expediteur, "conv", "texte", std::string("message ").append(std::to_string(n)), {}).ok(), "envoi");
        }
        for (const auto& m : relais.messages("conv"))
            if (m["genre"] == "message")
                messages.push_back(encodage::decoder_base64_url(m["contenu"].get<std::string>()).valeur());
        exiger(messages.size() == MESSAGES, "messages");
    }
};

Scene& scene() {
    static Scene s;
    return s;
}

void BM_ReleveAppareil(benchmark::State& state) {
    Scene& s = scene();
    for (auto _ : state) {
        state.PauseTiming();
        ContexteAppareil ctx = contexte(s.relais, client::restaurer_client(s.lecteur).valeur());
        ctx.curseurs = s.curseurs;
        if (state.range(0)) ctx.sauvegarde = [](const ContexteAppareil& c) -> commun::Resultat<void> {
            benchmark::DoNotOptimize(client::serialiser_client(c.client));
            return {};
        };
        Evenements evenements;
        state.ResumeTiming();
        auto fait = relever_messages(ctx, "conv", evenements);
        if (!fait || evenements.size() != MESSAGES) state.SkipWithError("relève incomplète");
    }
    state.counters["messages"] = benchmark::Counter(static_cast<double>(state.iterations()) * MESSAGES,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReleveAppareil)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeprotegerMls(benchmark::State& state) {
    Scene& s = scene();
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
    state.counters["messages"] = benchmark::Counter(static_cast<double>(state.iterations()) * MESSAGES,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DeprotegerMls)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

QR_BENCH_MAIN({{"BM_ReleveAppareil/0/real_time", "BM_DeprotegerMls/real_time"},
               {"BM_ReleveAppareil/1/real_time", "BM_DeprotegerMls/real_time"}})
