// Four devices of two accounts driven through the program's own commands, over the fake relay
// over HTTPS, at random until the conversation has seen 50 epochs: messages, the other account
// taken out and brought back, the own account's devices completed, restarts, the long
// synchronisation and the full one. Connections are cut at random, before the relay takes the
// request or after (its answer lost), and bob removes his second device from his account halfway.
// In the end the remaining devices agree on the epoch, the members and the call key, and each
// message the relay took was read once by every device that was a member when it took it, the
// removed one included, and by no other.

#include "banc.hpp"

#include "chiffrement_perso/conversations.hpp"
#include "e2e/appels.hpp"
#include "e2e/membres.hpp"
#include "e2e/messages.hpp"
#include "e2e/synchronisation.hpp"

#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>

namespace quorlin::e2e::essais {
namespace {

using commun::json::Valeur;
using faux::RelaisE2e;

// QR_GRAINE_EPOQUES replays another run; the suite's is fixed.
std::uint32_t graine() {
    if (const char* g = std::getenv("QR_GRAINE_EPOQUES")) return static_cast<std::uint32_t>(std::strtoul(g, nullptr, 10));
    return 20261216;
}

class EpoquesAuHasard : public BancRelais {
protected:
    struct Joueur {
        Installation* installation;
        std::string compte, autre, id;
    };
    Installation pc, tel, b1, b2;
    std::vector<Joueur> joueurs;
    // The long synchronisation's clock, moved on at each step: its pauses end and its directory
    // refreshes come round as they do over a day.
    etat::Instant temps = std::chrono::steady_clock::now();

    void SetUp() override {
        BancRelais::SetUp();
        const std::string id_pc = ouvrir_pret(pc, "alice");
        const std::string id_b1 = ouvrir_pret(b1, "bob");
        ASSERT_NO_FATAL_FAILURE(lier(tel, pc, "alice", "app_tel"));
        ASSERT_NO_FATAL_FAILURE(lier(b2, b1, "bob", "app_b2"));
        joueurs = {{&pc, "alice", "bob", id_pc}, {&tel, "alice", "bob", "app_tel"},
                   {&b1, "bob", "alice", id_b1}, {&b2, "bob", "alice", "app_b2"}};
        for (auto& j : joueurs) regler_horloge(*j.installation);
    }
    void regler_horloge(Installation& i) {
        i.etat->horloge = [this] { return temps; };
    }
    void redemarrer(Installation& i) {
        i.redemarrer();
        regler_horloge(i);
    }

    // What the installation holds, read under its lock (the space loaded from disk after a
    // restart), without the save a command makes.
    template <class T, class F>
    T lire(Installation& i, F f) {
        std::lock_guard verrou(i.etat->verrou_etat);
        if (!i.etat->espace) {
            auto charge = etat::charger_contexte_e2e(*i.etat);
            EXPECT_TRUE(charge.ok()) << (charge ? "" : charge.erreur());
            if (!charge) return T{};
        }
        return f(i.etat->espace->contexte);
    }
    bool actif(Installation& i) {
        return lire<bool>(i, [](perso::appareil::ContexteAppareil& c) {
            const auto l = perso::conversations::lister_conversations_actives(c.client);
            return std::find(l.begin(), l.end(), "conv") != l.end();
        });
    }
    // The page's passes until the relay has nothing more for now.
    void passer(Installation& i) {
        for (int n = 0; n < 5; ++n) {
            auto p = synchronisation::synchroniser_appareil(*i.etat, 0);
            if (!p || p->at("etat") != "suite") return;
        }
    }
};

TEST_F(EpoquesAuHasard, CinquanteEpoquesSurHttps) {
    const std::uint32_t g = graine();
    std::cout << "graine du hasard : " << g << " (QR_GRAINE_EPOQUES)\n";
    SCOPED_TRACE("graine " + std::to_string(g));
    std::mt19937 hasard(g);

    // The relay's side: which connections are cut, and the messages it took (their idClient),
    // noted as it takes them.
    std::mutex verrou;
    std::vector<std::string> pris_du_pas;
    std::map<std::string, int> coupures;
    std::mt19937 hasard_coupures(g + 1);
    relais.couper([&](const RelaisE2e::Requete& q) {
        const auto n = hasard_coupures() % 16;
        const auto c = n == 0 ? RelaisE2e::Coupure::Avant : n == 1 ? RelaisE2e::Coupure::Apres : RelaisE2e::Coupure::Aucune;
        if (c != RelaisE2e::Coupure::Aucune && q.methode == "POST") {
            std::lock_guard garde(verrou);
            ++coupures[q.chemin + (c == RelaisE2e::Coupure::Avant ? " avant" : " après")];
        }
        return c;
    });
    relais.filtrer([&](const RelaisE2e::Requete& q, RelaisE2e::Reponse& r) {
        if (q.methode == "POST" && q.chemin == "/conversations/conv/messages" && r.statut == 201) {
            std::lock_guard garde(verrou);
            pris_du_pas.push_back(q.corps.value("idClient", ""));
        }
    });
    // Each message the relay took, with the members of the conversation when it took it.
    std::map<std::string, std::set<std::string>> presents;
    const auto noter_presents = [&] {
        std::vector<std::string> pris;
        {
            std::lock_guard garde(verrou);
            pris = std::exchange(pris_du_pas, {});
        }
        // A message taken twice (a connection sent again) counts from its first copy.
        for (const auto& id : pris) presents.emplace(id, relais.membres("conv"));
    };

    ASSERT_TRUE(membres::e2e_creer(*pc.etat, "conv", {"bob"}).ok());
    bool revoque = false;
    std::map<std::string, int> echecs;
    int pas = 0;
    for (; relais.epoque("conv") < 50 && pas < 1000; ++pas) {
        temps += std::chrono::seconds(20);
        Joueur& j = joueurs[hasard() % joueurs.size()];
        if (revoque && j.installation == &b2) continue;
        // A device out of the conversation learns it at the next catch-up.
        if (!relais.membres("conv").contains(j.id)) continue;
        Installation& i = *j.installation;
        if (hasard() % 4 == 0 || !actif(i)) {
            if (hasard() % 4 == 0) (void)synchronisation::e2e_synchroniser(*i.etat);
            else passer(i);
        }
        if (actif(i)) {
            // The other account's devices are taken out while some are in, brought back while
            // none is: each commit opens an epoch.
            const auto dedans = relais.membres("conv");
            const bool autre_dedans = std::any_of(joueurs.begin(), joueurs.end(), [&](const Joueur& o) {
                return o.compte == j.autre && dedans.contains(o.id);
            });
            const auto choix = hasard() % 10;
            commun::Resultat<void> fait;
            if (choix < 3) {
                auto envoi = messages::e2e_envoyer(*i.etat, "conv", "m" + std::to_string(pas), false);
                if (!envoi) fait = commun::erreur(envoi.erreur());
            } else if (choix < 8 && autre_dedans) {
                fait = membres::e2e_retirer(*i.etat, "conv", j.autre);
            } else if (choix < 8) {
                auto ajout = membres::e2e_ajouter(*i.etat, "conv", {j.autre});
                if (!ajout) fait = commun::erreur(ajout.erreur());
            } else if (choix == 8) {
                (void)membres::e2e_completer_groupes(*i.etat);
            } else {
                redemarrer(i);
            }
            if (!fait) ++echecs[fait.erreur()];
        }
        noter_presents();
        if (!revoque && relais.epoque("conv") >= 25) {
            relais.revoquer("bob", "app_b2");
            revoque = true;
        }
    }
    relais.couper(nullptr);
    ASSERT_GE(relais.epoque("conv"), 50u);
    ASSERT_TRUE(revoque);
    std::cout << pas << " pas, " << presents.size() << " messages pris par le relais " << relais.requetes().size() << " requetes\n";
    for (const auto& [texte, n] : echecs) std::cout << n << " × " << texte << "\n";
    for (const char* chemin : {"/conversations/conv/messages", "/conversations/conv/commits"})
        for (const char* quand : {" avant", " après"}) EXPECT_GT(coupures[chemin + std::string(quand)], 0) << chemin << quand;

    // Every device catches up; whoever is still in brings back the devices that are out.
    const auto rattraper = [&] {
        for (auto& j : joueurs)
            if (j.installation != &b2) {
                (void)synchronisation::e2e_synchroniser(*j.installation->etat);
                passer(*j.installation);
            }
        noter_presents();
    };
    rattraper();
    for (auto& j : joueurs)
        if (j.installation != &b2 && actif(*j.installation)) {
            EXPECT_TRUE(membres::e2e_ajouter(*j.installation->etat, "conv", {j.autre}).ok());
            EXPECT_TRUE(membres::e2e_completer_groupes(*j.installation->etat).ok());
            break;
        }
    rattraper();
    rattraper();
    // The removed device fetches what it still may: up to the commit that removed it.
    (void)synchronisation::e2e_synchroniser(*b2.etat);

    EXPECT_EQ(relais.membres("conv"), (std::set<std::string>{joueurs[0].id, "app_tel", joueurs[2].id}));
    const std::string appel = "0123456789abcdef0123456789ABCDEF";
    const auto cle = appels::e2e_cle_appel(*pc.etat, "conv", appel).valeur_ou("");
    for (auto& j : joueurs) {
        SCOPED_TRACE(j.id);
        Installation& i = *j.installation;
        if (&i != &b2) {
            EXPECT_TRUE(actif(i));
            const auto [epoque, membres] = lire<std::pair<std::uint64_t, std::set<std::string>>>(
                i, [](perso::appareil::ContexteAppareil& c) {
                    std::pair<std::uint64_t, std::set<std::string>> vu;
                    auto groupe = perso::client::charger_groupe(c.client, "conv");
                    if (!groupe) return vu;
                    vu.first = groupe->epoque();
                    for (const auto& m : perso::conversations::identites_membres(*groupe)) vu.second.insert(m.appareilId);
                    return vu;
                });
            EXPECT_EQ(epoque, relais.epoque("conv"));
            EXPECT_EQ(membres, relais.membres("conv"));
            EXPECT_EQ(appels::e2e_cle_appel(*i.etat, "conv", appel).valeur_ou("?"), cle);
        }
        std::map<std::string, int> vus;
        for (const auto& m : lire<std::vector<perso::appareil::MessageLocal>>(
                 i, [](perso::appareil::ContexteAppareil& c) { return c.historique; }))
            ++vus[m.idClient];
        for (const auto& [id, n] : vus) EXPECT_TRUE(presents.contains(id)) << id << " lu sans que le relais l'ait pris";
        for (const auto& [id, membres] : presents)
            EXPECT_EQ(vus[id], membres.contains(j.id) ? 1 : 0) << id;
    }
    EXPECT_GT(presents.size(), 20u);
}

}  // namespace
}  // namespace quorlin::e2e::essais

