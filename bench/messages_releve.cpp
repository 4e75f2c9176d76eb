// One long-poll answer of the switchboard's message feed as the station link handles it: 200
// messages read from the reply's text, merged into a full kept list of 500 under the core's lock,
// and the state published to the page. Beside it, a bare nlohmann parse of the same reply shows
// what reading the text alone costs. The whole answer is bounded at 1.5 times that parse, in CPU
// time (the median of rounds): the program fails beyond.

#include "coeur/coeur.hpp"
#include "coeur/etat_interface.hpp"
#include "pont_mesure.hpp"
#include "ratios.hpp"
#include "standard/lien_standard.hpp"
#include "standard/modeles/messages.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace {

using namespace quorlin;
using standard::modeles::messages::MessagePoste;

constexpr int GARDES = 500;
constexpr int RECUS = 200;

std::string message_json(int i) {
    const auto n = std::to_string(i);
    return R"({"id":"msg-)" + n + R"(","fil":"fil-)" + std::to_string(i % 40) +
           R"(","type":"direct","etablissement":"Nord","auteur":{"type":"poste","id":"p-)" + std::to_string(i % 12) +
           R"(","libelle":"Accueil )" + std::to_string(i % 12) +
           R"(","moi":false,"signature":null,"occupant":{"id":"o-1","nom":"Marie"}},"texte":"Bonjour, le client )" + n +
           R"( rappellera demain matin vers dix heures pour son dossier.","envoyeLe":"2026-12-14T08:)" +
           std::to_string(10 + i % 50) + ":" + std::to_string(10 + i % 50) + R"(.000Z","lu":false,"curseur":"c-)" +
           std::to_string(100000 + i) +
           R"(","destinataires":["p-1","p-2"],"lusPar":["p-3"],"organisation":"org-1","reactions":[{"emoji":"👍","nombre":2,"moi":false,"par":[{"type":"poste","id":"p-4"},{"type":"membre","id":"m-2"}]}],"peut":{"modifier":false,"supprimer":false,"repondre":true}})";
}

std::string reponse(int debut, int nombre) {
    std::string texte = R"({"curseur":"c-999999","nonLus":200,"organisation":"org-1","messages":[)";
    for (int i = debut; i < debut + nombre; ++i) {
        if (i != debut) texte += ',';
        texte += message_json(i);
    }
    return texte + "]}";
}

std::vector<MessagePoste> gardes() {
    std::vector<MessagePoste> liste;
    for (int i = 0; i < GARDES; ++i) liste.push_back(*standard::modeles::messages::lire_message_poste(
        commun::json::analyser(message_json(i)).valeur(), std::nullopt));
    return liste;
}

std::shared_ptr<coeur::coeur::Coeur> noyau() {
    auto n = std::make_shared<coeur::coeur::Coeur>();
    n->pont = std::make_shared<bench::PontMesure>();
    n->horloge = std::make_unique<commun::taches::HorlogeSysteme>();
    n->etat.lien.releves_appliques.insert("");
    return n;
}

// What one answer costs the station: read, merged into the full list, published.
void releve_fusion_publication(benchmark::State& etat) {
    const auto texte = reponse(GARDES, RECUS);
    const auto initiale = gardes();
    auto coeur = noyau();
    for (auto _ : etat) {
        etat.PauseTiming();
        {
            std::lock_guard verrou(coeur->verrou);
            coeur->etat.lien.messages_poste = initiale;
        }
        etat.ResumeTiming();
        auto releve = standard::modeles::messages::lire_reponse_messages(texte, std::nullopt);
        auto nouveaux = standard::lien_standard::appliquer_releve_messages(*coeur, releve->organisation,
                                                                         releve->curseur, std::move(releve->messages), "");
        coeur::etat_interface::publier_etat(*coeur);
        benchmark::DoNotOptimize(nouveaux);
    }
    etat.counters["octets"] = static_cast<double>(texte.size());
}
BENCHMARK(releve_fusion_publication)->Unit(benchmark::kMicrosecond);

// The same reply, parsed by nlohmann alone.
void analyse_nue(benchmark::State& etat) {
    const auto texte = reponse(GARDES, RECUS);
    for (auto _ : etat) benchmark::DoNotOptimize(nlohmann::json::parse(texte));
}
BENCHMARK(analyse_nue)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return quorlin::bench::executer(argc, argv, {{"releve_fusion_publication", "analyse_nue"}},
                                    {{{"releve_fusion_publication", "analyse_nue"}, 1.5}});
}
