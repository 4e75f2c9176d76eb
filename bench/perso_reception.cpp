// One application message received by a device of a conversation of 8, 1,024 and 4,096 members,
// through the messaging layer's whole check (`recevoir_message`: the group behind the local flags,
// the sender's membership, the payload, its authenticated data and franking signature, a refusal
// putting the storage back), beside the bare MLS opening of the same kind of message by a member
// whose group stays loaded. The ratios after the table are what the messaging layer costs on top
// of MLS per message, and must not grow with the group. The check of the payload's franking
// signature, which the layer must make on every message, costs about as much as MLS's own
// signature check: it is measured alone too, and a last ratio compares the layer with bare MLS
// and that check together.
// The same per message in a conversation where 10 to 1,000 devices send in turn: each sender's
// ratchet moved in the epoch is one more entry in what the receiver keeps of the epoch, and one
// more key whose franking signatures are checked; the per-message cost must not grow with their
// number either. Its bound is checked: the program fails when the layer costs more than 1.2 times
// bare MLS and the franking check together, that check made under as many keys as there are
// senders, in turn, each key decoded once.

#include <benchmark/benchmark.h>

#include <cstdint>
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

// A conversation "multi" where `expediteurs` devices, each a member with its own group state,
// send in turn; two receivers follow every message: a device of the messaging layer and a bare
// MLS member. Each message is made for one receiver's measure and handed to the other outside
// the timing once the measure has read its batch, so both stay at the same point of every
// sender's ratchet and neither has checked a message's signature in this process's thread just
// before the other is timed checking it: a signing key the thread built for the other receiver
// would still be at hand, which a receiver of many senders cannot count on.
const std::vector<std::int64_t> EXPEDITEURS{10, 100, 400, 1000};
constexpr double BORNE_MULTI = 1.2;

struct Expediteur {
    client::ClientPerso client;
    std::optional<mls::groupe::Groupe> groupe;
    std::string compte, appareil;
};

struct ConversationMulti {
    std::vector<Expediteur> expediteurs;
    client::ClientPerso lecteur = exiger_reception(client::creer_client("lecteur", "l0"), "client");
    mls::stockage::Stockage stockage_nu;
    std::optional<mls::groupe::Groupe> nu;
    std::size_t suivant = 0;

    explicit ConversationMulti(std::size_t n) {
        expediteurs.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::string numero = std::to_string(i);
            std::string compte = "c", appareil = "d";
            compte += numero;
            appareil += numero;
            expediteurs.push_back({exiger_reception(client::creer_client(compte, appareil), "client"), std::nullopt, compte,
                                   appareil});
        }
        auto& createur = expediteurs.front();
        createur.groupe = exiger_reception(
            mls::groupe::Groupe::creer(*createur.client.stockage, mls::octets::vue(std::string_view("multi")),
                                       client::construire_identite_credential(createur.client)),
            "groupe");
        std::vector<mls::structures::KeyPackage> paquets;
        for (std::size_t i = 1; i < n; ++i)
            paquets.push_back(exiger_reception(
                mls::paquet_cles::creer(*expediteurs[i].client.stockage,
                                        client::construire_identite_credential(expediteurs[i].client), MAINTENANT_RECEPTION),
                "paquet"));
        paquets.push_back(exiger_reception(
            mls::paquet_cles::creer(*lecteur.stockage, client::construire_identite_credential(lecteur), MAINTENANT_RECEPTION),
            "paquet"));
        auto id_nu = exiger_reception(mls::paquet_cles::identite(mls::octets::vue(std::string_view("nu/n0")),
                                                                 mls::primitives::secret_aleatoire(32)),
                                      "identité");
        paquets.push_back(exiger_reception(mls::paquet_cles::creer(stockage_nu, id_nu, MAINTENANT_RECEPTION), "paquet"));
        auto ajout = exiger_reception(createur.groupe->ajouter(paquets, MAINTENANT_RECEPTION), "ajout");
        if (!createur.groupe->fusionner_commit_en_attente()) throw std::runtime_error("fusion");
        for (std::size_t i = 1; i < n; ++i)
            expediteurs[i].groupe =
                exiger_reception(mls::groupe::Groupe::rejoindre(*expediteurs[i].client.stockage, *ajout.welcome), "Welcome");
        (void)exiger_reception(mls::groupe::Groupe::rejoindre(*lecteur.stockage, *ajout.welcome), "Welcome");
        nu = exiger_reception(mls::groupe::Groupe::rejoindre(stockage_nu, *ajout.welcome), "Welcome");
        lecteur.groupes["multi"] = {};
        for (const auto& e : expediteurs) {
            lecteur.annuaire[e.appareil] = {e.compte, e.appareil, encodage::encoder_base64_url(e.client.cle_signature),
                                            "maitre-" + e.compte, ""};
            lecteur.carnet.contacts[e.compte] = {"maitre-" + e.compte, false, false, {}};
        }
        // Every sender sends once before any measure: the epoch holds all their ratchets.
        for (std::size_t i = 0; i < n; ++i)
            if (!recevoir(message()) || !ouvrir_nu(message())) throw std::runtime_error("premier tour");
    }

    // The next sender's next message.
    mls::Octets message() {
        auto& e = expediteurs[suivant];
        suivant = (suivant + 1) % expediteurs.size();
        auto p = charge::preparer_charge(e.client.graine_signature, "multi", e.compte, e.appareil, 1'800'000'000'000, "texte",
                                         "Bonjour, le client rappellera demain matin vers dix heures.");
        const std::string json = charge::ecrire_charge(p.charge);
        return exiger_reception(e.groupe->proteger(mls::octets::vue(json), p.aad), "protection");
    }
    bool recevoir(const mls::Octets& message) {
        auto recu = conversations::recevoir_message(lecteur, "multi", encodage::encoder_base64_url(message));
        benchmark::DoNotOptimize(recu);
        return recu.ok() && std::holds_alternative<conversations::Application>(*recu);
    }
    bool ouvrir_nu(const mls::Octets& message) {
        auto traite = nu->traiter(message);
        benchmark::DoNotOptimize(traite);
        return traite.ok();
    }
};

ConversationMulti& multi_de(std::int64_t expediteurs) {
    static std::map<std::int64_t, std::unique_ptr<ConversationMulti>> conversations;
    auto& c = conversations[expediteurs];
    if (!c) c = std::make_unique<ConversationMulti>(static_cast<std::size_t>(expediteurs));
    return *c;
}

void recevoir_message_expediteurs(benchmark::State& state) {
    ConversationMulti& c = multi_de(state.range(0));
    // The relay hands the device base64url texts: they are encoded outside the timing too.
    struct Message {
        mls::Octets octets;
        std::string texte;
    };
    const auto produire = [&] {
        auto message = c.message();
        auto texte = encodage::encoder_base64_url(message);
        return Message{std::move(message), std::move(texte)};
    };
    const auto suivre_nu = [&](const std::vector<Message>& lus) {
        for (const Message& m : lus)
            if (!c.ouvrir_nu(m.octets)) throw std::runtime_error("ouverture nue");
    };
    bench::mesurer_par_lots(
        state, LOT_RECEPTION, produire,
        [&](const Message& m) {
            auto recu = conversations::recevoir_message(c.lecteur, "multi", m.texte);
            benchmark::DoNotOptimize(recu);
            return recu.ok() && std::holds_alternative<conversations::Application>(*recu);
        },
        suivre_nu);
}

void mls_nu_expediteurs(benchmark::State& state) {
    ConversationMulti& c = multi_de(state.range(0));
    const auto suivre_messagerie = [&](const std::vector<mls::Octets>& lus) {
        for (const mls::Octets& m : lus)
            if (!c.recevoir(m)) throw std::runtime_error("réception");
    };
    bench::mesurer_par_lots(
        state, LOT_RECEPTION, [&] { return c.message(); }, [&](const mls::Octets& message) { return c.ouvrir_nu(message); },
        suivre_messagerie);
}

// The franking check of each message of this conversation, under its sender's key, the senders
// in turn: the engagement of the content and the Ed25519 signature, as a receiver checks them that
// decoded and checked each sender's key once. A layer that decodes a key again for every message
// (a modular exponentiation) pays more than this and shows in the ratio.
void verifier_preuve_expediteurs(benchmark::State& state) {
    ConversationMulti& c = multi_de(state.range(0));
    struct Signee {
        charge::Preuve preuve;
        std::string engagement;
        mls::Octets cle;
    };
    std::vector<Signee> signees;
    for (const auto& e : c.expediteurs) {
        auto p = charge::preparer_charge(e.client.graine_signature, "multi", e.compte, e.appareil, 1'800'000'000'000, "texte",
                                         "Bonjour, le client rappellera demain matin vers dix heures.");
        signees.push_back({charge::preuve_de(p.charge), p.engagement, e.client.cle_signature});
    }
    std::size_t suivante = 0;
    for (auto _ : state) {
        const Signee& s = signees[suivante];
        suivante = (suivante + 1) % signees.size();
        const auto nonce = encodage::decoder_base64_url(s.preuve.nonce);
        const auto signature = encodage::decoder_base64_url(s.preuve.signature);
        const bool valide =
            nonce && signature && charge::calculer_engagement(*nonce, s.preuve.genre, s.preuve.contenu) == s.engagement &&
            mls::primitives::verifier(s.cle,
                                      charge::construire_texte_franking(s.preuve.conversationId, s.preuve.idClient,
                                                                        s.preuve.appareilId, s.preuve.horodatage, s.engagement),
                                      *signature);
        if (!valide) state.SkipWithError("preuve refusée");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<bench::Ratio> ratios;
    for (std::int64_t taille : TAILLES_RECEPTION) {
        const std::string n = std::to_string(taille);
        benchmark::RegisterBenchmark("recevoir_message", recevoir_message)->Arg(taille)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("mls_nu", mls_nu)->Arg(taille)->Unit(benchmark::kMicrosecond);
        ratios.push_back({"recevoir_message/" + n, "mls_nu/" + n});
        ratios.push_back(bench::Ratio::somme({"recevoir_message/" + n}, {"mls_nu/" + n, "verifier_preuve"}));
    }
    benchmark::RegisterBenchmark("verifier_preuve", verifier_preuve)->Unit(benchmark::kMicrosecond);
    // Per received message, in CPU time, beside bare MLS and the franking check: bounded. The
    // three of a size are registered together, so that the rounds of its bound run them in turn.
    struct Mesure {
        const char* nom;
        void (*fonction)(benchmark::State&);
    };
    const Mesure mesures[] = {{"recevoir_message_expediteurs", recevoir_message_expediteurs},
                              {"mls_nu_expediteurs", mls_nu_expediteurs},
                              {"verifier_preuve_expediteurs", verifier_preuve_expediteurs}};
    std::vector<bench::Borne> bornes;
    for (std::int64_t n : EXPEDITEURS) {
        for (const Mesure& m : mesures)
            benchmark::RegisterBenchmark(m.nom, m.fonction)->Arg(n)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
        // Appended in steps: GCC 12's -Wrestrict misreads one concatenation of three at -O3.
        std::string a = "/";
        a += std::to_string(n);
        a += "/process_time";
        bornes.push_back({bench::Ratio::somme({"recevoir_message_expediteurs" + a},
                                              {"mls_nu_expediteurs" + a, "verifier_preuve_expediteurs" + a}),
                          BORNE_MULTI});
    }
    return bench::executer(argc, argv, ratios, bornes);
}
