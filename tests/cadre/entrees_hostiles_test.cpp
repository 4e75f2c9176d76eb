// Hostile input over the whole command table, through the page's entry exactly as the bridge
// hands a message over, with a core on the in-memory vault and no engine program. Each parameter
// of each command gets in turn (the parameters before it valid) values of every wrong kind, texts
// no one types, values at and past its size, deep nesting, objects of many keys and, for records
// and lists, the same inside them. Every call must be answered once, with JSON; no body may break
// ("tâche interrompue"); a refusal quotes no more than a short start of what it was sent.

#include "cadre/aiguillage.hpp"
#include "commandes/table.hpp"
#include "commun/json.hpp"
#include "faux/application_faux.hpp"
#include "faux/attente.hpp"
#include "faux/coeur_essai.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace quorlin;
using namespace quorlin::cadre::aiguillage;

namespace {

using namespace std::chrono_literals;
namespace json = commun::json;

// A refusal never needs more: the longest texts of the system stay well below.
constexpr std::size_t REFUS_MAX = 400;

// Turns a hang into a failure: when no call has ended for a long while, names the call and ends
// the process. Nothing here measures speed.
class ChienDeGarde {
public:
    ChienDeGarde() : fil_([this] { veiller(); }) {}
    ~ChienDeGarde() {
        {
            std::lock_guard garde(verrou_);
            fini_ = true;
        }
        condition_.notify_all();
        fil_.join();
    }
    void debut(std::string cas) {
        std::lock_guard garde(verrou_);
        cas_ = std::move(cas);
        depuis_ = std::chrono::steady_clock::now();
    }

private:
    void veiller() {
        std::unique_lock garde(verrou_);
        while (!condition_.wait_for(garde, 1s, [this] { return fini_; })) {
            if (std::chrono::steady_clock::now() - depuis_ < essais::ATTENTE_MAX) continue;
            std::fprintf(stderr, "aucune réponse depuis %lld s : %s\n",
                         static_cast<long long>(essais::ATTENTE_MAX.count()), cas_.c_str());
            std::abort();
        }
    }

    std::mutex verrou_;
    std::condition_variable condition_;
    std::string cas_;
    std::chrono::steady_clock::time_point depuis_ = std::chrono::steady_clock::now();
    bool fini_ = false;
    std::thread fil_;
};

// Arrays in arrays, `profondeur` brackets in all.
json::Valeur imbrique(std::size_t profondeur) {
    json::Valeur v = json::Valeur::array();
    for (std::size_t i = 1; i < profondeur; ++i) {
        json::Valeur dessus = json::Valeur::array();
        dessus.push_back(std::move(v));
        v = std::move(dessus);
    }
    return v;
}

json::Valeur beaucoup_de_cles(std::size_t n) {
    json::Valeur objet = json::Valeur::object();
    auto& membres = objet.get_ref<json::Valeur::object_t&>();
    for (std::size_t i = 0; i < n; ++i) membres.emplace_back(std::string("k").append(std::to_string(i)), 0);
    return objet;
}

std::string repete(std::string_view motif, std::size_t fois) {
    std::string texte;
    for (std::size_t i = 0; i < fois; ++i) texte += motif;
    return texte;
}

// Texts a user never types: controls, NUL, invisible and reversing characters, paths, protocol
// lines, long runs.
std::vector<std::string> textes_hostiles() {
    return {"",
            " \t ",
            std::string("\0", 1),
            std::string("06\0" "92", 5),
            "\t\x1b[2J\x07\x7f",
            "\xc2\x85\xc2\x9b",
            "\xef\xbb\xbf" "0692",
            "\xe2\x80\xae" "6920",
            "../../../../etc/passwd",
            "sip:x@y;transport=tcp>\r\nINVITE sip:z@w SIP/2.0\r\n",
            "\"<>;\\'`$(id)",
            "%00%2e%2e%2f",
            "https://localhost.exemple.com/",
            "-1",
            repete("9", 1000),
            repete("\xf0\x9f\x98\x80", 500)};
}

// Values of every JSON kind, each wrong for most parameters.
std::vector<json::Valeur> valeurs_de_tout_genre() {
    return {json::Valeur(nullptr),
            true,
            0,
            -1,
            256,
            4294967296LL,
            std::numeric_limits<std::int64_t>::min(),
            std::numeric_limits<std::uint64_t>::max(),
            1.5,
            1e300,
            json::Valeur::array(),
            json::Valeur::object(),
            json::Valeur::array({json::Valeur(nullptr)}),
            // The message and the arguments are two levels: the value takes all the rest.
            imbrique(json::PROFONDEUR_MAX - 2)};
}

// A value the parameter accepts, found among a few of each kind. Records read what they know of
// an object and skip the rest: the one object holds the members of every object argument (the
// two accounts, some settings, the moderation settings, an attachment's descriptor), so that each
// of them is reached.
json::Valeur valeur_acceptee(const Parametre& p) {
    const json::Valeur candidats[] = {
        json::Valeur{{"utilisateur", "alice"}, {"motDePasse", "pw"}, {"domaine", "sip.exemple.re"},
                     {"proxy", ""}, {"identifiantAuth", ""}, {"nomAffiche", "Alice"}, {"transport", "udp"},
                     {"serveur", "127.0.0.1:5070"}, {"theme", "sombre"}, {"renvoi", "0692123456"},
                     {"mobileRenvoi", "0612345678"}, {"numeroNox", "0262123456"},
                     {"flouterImagesInconnus", true}, {"id", "piece-1"}, {"nom", "photo.png"},
                     {"typeMime", "image/png"}, {"taille", 3}, {"cle", "AAAA"}, {"nonce", "AAAA"},
                     {"sha256", "AAAA"}},
        "0692123456",
        true,
        1,
        json::Valeur::array({"0692123456"}),
        json::Valeur::array({json::Valeur::array({"cle", "valeur"})}),
        json::Valeur::array({1.5, 2}),
        json::Valeur::array({1, 2}),
    };
    for (const auto& c : candidats)
        if (!p.verification(c)) return c;
    ADD_FAILURE() << "aucune valeur acceptée pour " << p.cle;
    return nullptr;
}

// The hostile values of one parameter: every kind, hostile texts in its place and inside what it
// accepts (each member of a record, an element of a list), and its size reached and passed.
std::vector<json::Valeur> valeurs_hostiles(const Parametre& p) {
    std::vector<json::Valeur> valeurs = valeurs_de_tout_genre();
    const json::Valeur acceptee = valeur_acceptee(p);
    for (const auto& texte : textes_hostiles()) {
        valeurs.emplace_back(texte);
        if (acceptee.is_object()) {
            for (const auto& [cle, membre] : acceptee.items()) {
                json::Valeur v = acceptee;
                v[cle] = texte;
                valeurs.push_back(std::move(v));
            }
        } else if (acceptee.is_array() && !acceptee.empty()) {
            json::Valeur v = acceptee;
            if (v[0].is_array())
                v[0][1] = texte;
            else
                v[0] = texte;
            valeurs.push_back(std::move(v));
        }
    }
    // A text at its parameter's size, and one byte past it (the message's own limit covers the
    // largest).
    if (acceptee.is_string()) {
        valeurs.emplace_back(std::string(std::min(p.taille_max, TAILLE_VALEUR), '7'));
        if (p.taille_max < TAILLE_MESSAGE_MAX) valeurs.emplace_back(std::string(p.taille_max + 1, '7'));
    }
    if (acceptee.is_object()) {
        json::Valeur v = acceptee;
        v["imbrique"] = imbrique(json::PROFONDEUR_MAX - 3);
        valeurs.push_back(std::move(v));
        valeurs.push_back(beaucoup_de_cles(80000));
    }
    if (acceptee.is_array()) valeurs.push_back(json::Valeur(std::vector<json::Valeur>(100000, acceptee[0])));
    return valeurs;
}

struct EntreesHostiles : ::testing::Test, faux::ApplicationFaux {
    faux::CoeurEssai noyau;
    ChienDeGarde garde;

    EntreesHostiles() {
        commandes::table::brancher_commandes();
        application.coeur = noyau.coeur;
        application.dossier_donnees = noyau.racine / "donnees";
    }

    // One call as the page makes it; checks the answer.
    void essayer(const std::string& cas, const std::string& message) {
        garde.debut(cas);
        auto reponse = std::make_shared<faux::ReponseEnregistree>();
        traiter_appel_page(application, {"main", message}, reponse);
        const auto recue = reponse->attendre(essais::ATTENTE_MAX);
        ASSERT_TRUE(recue) << cas << " : sans réponse";
        EXPECT_EQ(reponse->nombre(), 1) << cas;
        const auto lue = json::analyser(recue->second);
        ASSERT_TRUE(lue) << cas << " : " << recue->second.substr(0, 200);
        if (recue->first) return;
        ASSERT_TRUE(lue->is_string()) << cas;
        const auto& texte = lue->get_ref<const std::string&>();
        EXPECT_LE(texte.size(), REFUS_MAX) << cas << " : " << texte.substr(0, 200);
        EXPECT_NE(texte, "tâche interrompue") << cas;
    }
};

// The walk is cut into parts over the command table, each its own test, so that the whole of it
// runs side by side and no part nears the suite's bound on a loaded machine.
constexpr std::size_t PARTS = 8;

struct EntreesHostilesParParts : EntreesHostiles, ::testing::WithParamInterface<std::size_t> {};

TEST_P(EntreesHostilesParParts, ToutesLesCommandesRepondentAChaqueValeur) {
    const auto table = table_commandes();
    for (std::size_t i = GetParam(); i < table.size(); i += PARTS) {
        const auto& commande = table[i];
        const auto parametres = commande.parametres();
        json::Valeur arguments = json::Valeur::object();
        for (const auto& p : parametres) {
            for (const auto& valeur : valeurs_hostiles(p)) {
                json::Valeur args = arguments;
                args[std::string(p.cle)] = valeur;
                const json::Valeur message{{"commande", std::string(commande.nom)}, {"args", std::move(args)}};
                const std::string texte = json::ecrire(message);
                essayer(std::string(commande.nom) + " " + std::string(p.cle) + " " + texte.substr(0, 120), texte);
                if (HasFatalFailure()) return;
            }
            // The parameters after this one see it valid.
            arguments[std::string(p.cle)] = valeur_acceptee(p);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Parts, EntreesHostilesParParts, ::testing::Range<std::size_t>(0, PARTS));

}  // namespace
