// One application message received by a device of a conversation of 8, 1,024 and 4,096 members,
// through the messaging layer's whole check (`recevoir_message`: the group behind the local flags,
// the sender's membership, the payload, its authenticated data and franking signature, a refusal
// putting the storage back), beside the bare MLS opening of the same kind of message by a member
// whose group stays loaded. The ratios after the table are what the messaging layer costs on top
// of MLS per message, and must not grow with the group. The check of the payload's franking
// signature, which the layer must make on every message, costs about as much as MLS's own
// signature check: it is measured alone too, and a last ratio compares the layer with bare MLS
// and that check together.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "chiffrement_perso/charge.hpp"
#include "chiffrement_perso/client.hpp"
#include "chiffrement_perso/conversations.hpp"
#include "chiffrement_perso/encodage.hpp"
#include "mls/groupe.hpp"
#include "mls/paquet_cles.hpp"
#include "mls/primitives.hpp"
#include "par_lots.hpp"
#include "ratios.hpp"

namespace {

using namespace quorlin;
using namespace quorlin::perso;

constexpr std::uint64_t MAINTENANT_RECEPTION = 1'800'000'000;
const std::vector<std::int64_t> TAILLES_RECEPTION{8, 1024, 4096};
constexpr std::size_t LOT_RECEPTION = 200;

template <class R>
auto exiger_reception(R r, const char* quoi) {
    if (!r) throw std::runtime_error(quoi);
    return std::move(r).valeur();
}

// A conversation "banc" of `taille` members: its creator sends, its last member receives, as a
// device of the messaging layer (which knows the sender) or as a bare MLS member.
struct ConversationBanc {
    client::ClientPerso expediteur = exiger_reception(client::creer_client("c0", "d0"), "client");
    client::ClientPerso lecteur = exiger_reception(client::creer_client("lecteur", "l0"), "client");
    std::optional<mls::groupe::Groupe> envoi;
    std::optional<mls::groupe::Groupe> nu;  // the bare receiver's group, kept loaded

    ConversationBanc(std::size_t taille, bool messagerie) {
        envoi = exiger_reception(mls::groupe::Groupe::creer(*expediteur.stockage, mls::octets::vue(std::string_view("banc")),
                                                            client::construire_identite_credential(expediteur)),
                                 "groupe");
        mls::stockage::Stockage autres;
        std::vector<mls::structures::KeyPackage> paquets;
        for (std::size_t i = 1; i + 1 < taille; ++i) {
            const std::string numero = std::to_string(i);
            std::string nom = "c";
            nom.append(numero).append("/d").append(numero);
            auto id = exiger_reception(mls::paquet_cles::identite(mls::octets::vue(nom), mls::primitives::secret_aleatoire(32)),
                                       "identité");
            paquets.push_back(exiger_reception(mls::paquet_cles::creer(autres, id, MAINTENANT_RECEPTION), "paquet"));
        }
        paquets.push_back(exiger_reception(mls::paquet_cles::creer(*lecteur.stockage, client::construire_identite_credential(lecteur),
                                                                   MAINTENANT_RECEPTION),
                                           "paquet"));
        auto ajout = exiger_reception(envoi->ajouter(paquets, MAINTENANT_RECEPTION), "ajout");
        if (!envoi->fusionner_commit_en_attente()) throw std::runtime_error("fusion");
        auto rejoint = exiger_reception(mls::groupe::Groupe::rejoindre(*lecteur.stockage, *ajout.welcome), "Welcome");
        if (messagerie) {
            lecteur.groupes["banc"] = {};
            lecteur.annuaire["d0"] = {"c0", "d0", encodage::encoder_base64_url(expediteur.cle_signature), "maitre-c0", ""};
            lecteur.carnet.contacts["c0"] = {"maitre-c0", false, false, {}};
        } else {
            nu = std::move(rejoint);
        }
    }

    mls::Octets message() {
        auto p = charge::preparer_charge(expediteur.graine_signature, "banc", "c0", "d0", 1'800'000'000'000, "texte",
                                         "Bonjour, le client rappellera demain matin vers dix heures.");
        const std::string json = charge::ecrire_charge(p.charge);
        return exiger_reception(envoi->proteger(mls::octets::vue(json), p.aad), "protection");
    }
};

// Built once per measure and size, each for one measure only: every message moves the sender's
// ratchet on, and a receiver refuses a message too far ahead of the last one it read.
ConversationBanc& conversation_de(bool messagerie, std::int64_t taille) {
    static std::map<std::pair<bool, std::int64_t>, std::unique_ptr<ConversationBanc>> conversations;
    auto& c = conversations[{messagerie, taille}];
    if (!c) c = std::make_unique<ConversationBanc>(static_cast<std::size_t>(taille), messagerie);
    return *c;
}

void recevoir_message(benchmark::State& state) {
    ConversationBanc& c = conversation_de(true, state.range(0));
    // The relay hands the device base64url texts: they are encoded outside the timing too.
    const auto produire_texte = [&] { return encodage::encoder_base64_url(c.message()); };
    bench::mesurer_par_lots(state, LOT_RECEPTION, produire_texte, [&](const std::string& texte) {
        auto recu = conversations::recevoir_message(c.lecteur, "banc", texte);
        benchmark::DoNotOptimize(recu);
        return recu.ok() && std::holds_alternative<conversations::Application>(*recu);
    });
}

void mls_nu(benchmark::State& state) {
    ConversationBanc& c = conversation_de(false, state.range(0));
    bench::mesurer_par_lots(state, LOT_RECEPTION, [&] { return c.message(); }, [&](const mls::Octets& message) {
        auto traite = c.nu->traiter(message);
        benchmark::DoNotOptimize(traite);
        return traite.ok();
    });
}

// The payload's proof checked alone, as the layer checks it for every message: one Ed25519
// verification and the engagement's hash, whatever the group.
void verifier_preuve(benchmark::State& state) {
    ConversationBanc& c = conversation_de(false, TAILLES_RECEPTION.front());
    auto p = charge::preparer_charge(c.expediteur.graine_signature, "banc", "c0", "d0", 1'800'000'000'000, "texte",
                                     "Bonjour, le client rappellera demain matin vers dix heures.");
    const auto preuve = charge::preuve_de(p.charge);
    const std::string cle = encodage::encoder_base64_url(c.expediteur.cle_signature);
    for (auto _ : state)
        if (!charge::verifier_preuve(preuve, p.engagement, cle)) state.SkipWithError("preuve refusée");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::vector<bench::Ratio> ratios;
    for (std::int64_t taille : TAILLES_RECEPTION) {
        benchmark::RegisterBenchmark("recevoir_message", recevoir_message)->Arg(taille)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("mls_nu", mls_nu)->Arg(taille)->Unit(benchmark::kMicrosecond);
        ratios.push_back({"recevoir_message/" + std::to_string(taille), "mls_nu/" + std::to_string(taille)});
    }
    benchmark::RegisterBenchmark("verifier_preuve", verifier_preuve)->Unit(benchmark::kMicrosecond);
    bench::Releve releve;
    benchmark::RunSpecifiedBenchmarks(&releve);
    benchmark::Shutdown();
    bench::afficher_ratios(releve, ratios);
    const auto temps = [&](const std::string& nom) {
        auto t = releve.temps.find(nom);
        return t == releve.temps.end() ? 0.0 : t->second;
    };
    for (std::int64_t taille : TAILLES_RECEPTION) {
        const std::string n = std::to_string(taille);
        const double plancher = temps("mls_nu/" + n) + temps("verifier_preuve");
        if (temps("recevoir_message/" + n) > 0 && temps("mls_nu/" + n) > 0 && temps("verifier_preuve") > 0)
            std::printf("ratio recevoir_message/%s / (mls_nu/%s + verifier_preuve) : %.2f\n", n.c_str(), n.c_str(),
                        temps("recevoir_message/" + n) / plancher);
    }
    return 0;
}
