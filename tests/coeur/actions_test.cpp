#include "coeur/actions.hpp"

#include "coeur/banc_moteur.hpp"
#include "coeur/commandes_appel.hpp"
#include "coeur/evenements.hpp"
#include "coeur/transferts.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

namespace quorlin::coeur::actions {
namespace {

using essai::BancMoteur;
namespace p = moteur::protocole;
namespace c = moteur::commandes;

// The call with that id in a state the test already holds (under the lock).
const appel::Appel* chercher(const coeur::EtatCoeur& etat, const std::string& id) {
    for (const auto& a : etat.appels)
        if (a.id == id) return &a;
    return nullptr;
}

// A core whose fake engine answers as the scenario says, with the engine started and the personal
// account known, so that plain numbers are dialled without the switchboard.
struct Banc : BancMoteur {
    explicit Banc(const std::string& scenario) : BancMoteur(true, false, scenario) {
        superviseur::lancer_superviseur(coeur);
        if (!attendre([](const auto& e) { return e.moteur.has_value(); })) throw std::runtime_error("moteur absent");
    }
    ~Banc() { definir_delai_id_numerotation(std::chrono::seconds(20)); }

    // A call placed by the user, not yet known to the engine.
    std::string placer(bool raccrocher = false) {
        std::lock_guard verrou(coeur->verrou);
        auto& a = appel::creer_appel(coeur->etat, true, "sip:0692000001@x", std::nullopt, std::nullopt,
                                     commun::temps::maintenant());
        a.raccrocherDesId = raccrocher;
        return a.id;
    }
    bool fini(const std::string& id) {
        return attendre([&](const auto& e) {
            const auto* a = chercher(e, id);
            return a != nullptr && a->fin.has_value();
        });
    }
    bool recu(const std::string& commande) {
        return moteur::essai::attendre_que([&] {
            const auto r = recues();
            return std::find(r.begin(), r.end(), commande) != r.end();
        });
    }
    bool message(const std::string& texte) {
        return moteur::essai::attendre_que([&] {
            const auto m = pont->messages();
            return std::find(m.begin(), m.end(), texte) != m.end();
        });
    }
    // An incoming call answered through the engine's events, as the supervisor hands them over.
    void appel_etabli(const std::string& id_moteur) {
        evenements::traiter_evenement_moteur(coeur, p::AppelEntrant{id_moteur, "sip:0692" + id_moteur + "@x", std::nullopt});
        evenements::traiter_evenement_moteur(coeur, p::AppelEtabli{id_moteur});
    }
};

TEST(ActionsCoeur, NumerotationRefuseeParLeMoteur) {
    // Only the first line of the engine's text reaches the page, trimmed.
    Banc banc("dial refuser   486 Busy Here  \\nseconde ligne\n");
    const auto id = banc.placer();
    executer_actions(banc.coeur, {Moteur{c::Numeroter{"sip:0692000001@x"}}}, id);
    ASSERT_TRUE(banc.fini(id));
    EXPECT_EQ(banc.lire([&](const auto& e) { return chercher(e, id)->phase; }), appel::PhaseAppel::Termine);
    EXPECT_TRUE(banc.message("Appel impossible : 486 Busy Here"));
}

TEST(ActionsCoeur, IdentifiantDeNumerotationEtRaccrochageDiffere) {
    // The user hung up before the engine named the call: the hang-up goes out as soon as the id
    // arrives.
    Banc banc("dial repondre call id: c7\\n\n");
    const auto id = banc.placer(true);
    executer_actions(banc.coeur, {Moteur{c::Numeroter{"sip:0692000001@x"}}}, id);
    ASSERT_TRUE(banc.attendre([&](const auto& e) { return chercher(e, id)->idMoteur == std::optional<std::string>("c7"); }));
    EXPECT_TRUE(banc.recu("hangup c7"));
}

TEST(ActionsCoeur, NumerotationSansIdentifiantFinitApresUneAttenteBornee) {
    // The engine never answers, or names a call another call already carries: either way the
    // placed call never learns its id, and after the bounded wait it ends as a refused dial.
    struct Cas {
        std::string scenario;
        std::string message;
    };
    const Cas cas[] = {
        {"dial ignorer\n", "Appel impossible : le moteur SIP ne répond pas"},
        {"dial repondre call id: c7\\n\n", "Appel impossible : le moteur SIP n'a pas donné d'identifiant d'appel"},
    };
    for (const auto& x : cas) {
        SCOPED_TRACE(x.scenario);
        Banc banc(x.scenario);
        definir_delai_id_numerotation(std::chrono::milliseconds(1000));
        {
            std::lock_guard verrou(banc.coeur->verrou);
            appel::creer_appel(banc.coeur->etat, false, "sip:1@x", std::nullopt, std::nullopt, commun::temps::maintenant())
                .idMoteur = "c7";
        }
        const auto id = banc.placer();
        executer_actions(banc.coeur, {Moteur{c::Numeroter{"sip:0692000001@x"}}}, id);
        ASSERT_TRUE(banc.fini(id));
        EXPECT_FALSE(banc.lire([&](const auto& e) { return chercher(e, id)->idMoteur; }));
        EXPECT_TRUE(banc.message(x.message));
    }
}

TEST(ActionsCoeur, SequenceDUnAppelEntrant) {
    Banc banc("");
    {
        std::lock_guard verrou(banc.coeur->client_velmorand.verrou);
        banc.coeur->client_velmorand.valeur = std::make_shared<coeur::ClientVelmorand>();
    }
    const auto revision = banc.lire([](const auto& e) { return e.revision_historique; });
    evenements::traiter_evenement_moteur(banc.coeur, p::AppelEntrant{"e1", "sip:0692000001@x", "Marie"});
    evenements::traiter_evenement_moteur(banc.coeur, p::AppelEtabli{"e1"});
    evenements::traiter_evenement_moteur(banc.coeur, p::AppelClos{"e1", "bye"});
    banc.lire([&](const auto& e) {
        std::vector<std::string> types;
        for (const auto& x : e.file_evenements) types.push_back(x.typeEvenement);
        EXPECT_EQ(types, (std::vector<std::string>{"SONNE", "DECROCHE", "FIN"}));
        EXPECT_EQ(e.revision_historique, revision + 1);
        EXPECT_EQ(e.historique.size(), 1u);
        EXPECT_EQ(e.historique.front().nom, std::optional<std::string>("Marie"));
        EXPECT_EQ(e.historique.front().issue, historique::IssueAppel::Abouti);
        return 0;
    });
    // Each step was published: the page saw the call ring, then answered, then ended.
    std::vector<std::string> phases;
    for (const auto& etat : banc.pont->etats())
        for (const auto& a : etat.at("appels"))
            if (phases.empty() || phases.back() != a.at("phase").get<std::string>())
                phases.push_back(a.at("phase").get<std::string>());
    EXPECT_EQ(phases, (std::vector<std::string>{"sonne", "en_cours", "termine"}));
}

TEST(ActionsCoeur, AttentesAvantUnNouvelAppel) {
    // Two established calls and one still ringing, then a dial: the established ones go on hold,
    // in call order, before the dial reaches the engine; the ringing one is left alone.
    Banc banc("dial repondre call id: s1\\n\n");
    banc.appel_etabli("e1");
    banc.appel_etabli("e2");
    evenements::traiter_evenement_moteur(banc.coeur, p::AppelEntrant{"e3", "sip:0692000003@x", std::nullopt});
    const auto id = commandes_appel::composer_appel(banc.coeur, "0692123456", std::nullopt);
    ASSERT_TRUE(id) << id.erreur();
    ASSERT_TRUE(banc.recu("dial 0692123456"));
    const auto r = banc.recues();
    const auto premiere = std::find(r.begin(), r.end(), "hold e1");
    const auto seconde = std::find(r.begin(), r.end(), "hold e2");
    const auto numerotation = std::find(r.begin(), r.end(), "dial 0692123456");
    EXPECT_TRUE(premiere < seconde && seconde < numerotation) << ::testing::PrintToString(r);
    EXPECT_EQ(std::count(r.begin(), r.end(), "hold e3"), 0);
    banc.lire([&](const auto& e) {
        EXPECT_EQ(appel::trouver_appel_moteur(e.appels, "e1")->phase, appel::PhaseAppel::Attente);
        EXPECT_EQ(appel::trouver_appel_moteur(e.appels, "e2")->phase, appel::PhaseAppel::Attente);
        EXPECT_EQ(appel::trouver_appel_moteur(e.appels, "e3")->phase, appel::PhaseAppel::Sonne);
        EXPECT_EQ(chercher(e, *id)->phase, appel::PhaseAppel::Numerotation);
        return 0;
    });
    ASSERT_TRUE(banc.attendre([&](const auto& e) { return chercher(e, *id)->idMoteur.has_value(); }));
}

// A hold or a resume the engine refuses (the other side did, through it): the call shows the
// phase it had before the command, and the user is told why.
TEST(ActionsCoeur, AttenteOuRepriseRefuseeRemetLaPhase) {
    struct Cas {
        bool tenir;
        const char* refus;
        appel::PhaseAppel avant, demandee;
    };
    for (const auto& cas : {Cas{true, "le correspondant a refusé la mise en attente (488 Not Acceptable Here)",
                                appel::PhaseAppel::EnCours, appel::PhaseAppel::Attente},
                            Cas{false, "le correspondant a refusé la reprise de l'appel (491 Request Pending)",
                                appel::PhaseAppel::Attente, appel::PhaseAppel::EnCours}}) {
        SCOPED_TRACE(cas.tenir);
        Banc banc(std::string(cas.tenir ? "hold" : "resume") + " refuser " + cas.refus + "\n");
        banc.appel_etabli("e1");
        {
            std::lock_guard verrou(banc.coeur->verrou);
            appel::trouver_appel_moteur(banc.coeur->etat.appels, "e1")->phase = cas.demandee;
        }
        executer_actions(banc.coeur, {Moteur{c::MettreEnAttente{"e1", cas.tenir}}}, std::nullopt);
        EXPECT_TRUE(banc.message(std::string("Action refusée par le moteur SIP : ") + cas.refus));
        EXPECT_TRUE(banc.attendre([&](const auto& e) {
            return appel::trouver_appel_moteur(e.appels, "e1")->phase == cas.avant;
        }));
    }
}

TEST(ActionsCoeur, QuatreAppelsAuPlus) {
    // Three established calls and one dial whose answer names a call already held, so that it
    // never gets its own id: a fifth is refused and not dialled; once that dial ends after its
    // bounded wait, its place is free again.
    Banc banc("dial repondre call id: e1\\n\n");
    definir_delai_id_numerotation(std::chrono::milliseconds(2000));
    for (const auto* id : {"e1", "e2", "e3"}) banc.appel_etabli(id);
    const auto muet = commandes_appel::composer_appel(banc.coeur, "0692000004", std::nullopt);
    ASSERT_TRUE(muet) << muet.erreur();
    const auto refuse = commandes_appel::composer_appel(banc.coeur, "0692000005", std::nullopt);
    ASSERT_FALSE(refuse);
    EXPECT_EQ(refuse.erreur(), commandes_appel::QUATRE_APPELS);
    ASSERT_TRUE(banc.fini(*muet));
    const auto r = banc.recues();
    EXPECT_EQ(std::count(r.begin(), r.end(), "dial 0692000005"), 0);
    const auto accepte = commandes_appel::composer_appel(banc.coeur, "0692000005", std::nullopt);
    EXPECT_TRUE(accepte) << accepte.erreur();
    EXPECT_TRUE(banc.recu("dial 0692000005"));
}

// Two established calls joined: they show as a conference once the engine has joined them, and
// never when it refuses.
TEST(ActionsCoeur, ConferenceMontreeQuandLeMoteurLAccepte) {
    const auto jointes = [](const coeur::EtatCoeur& e) {
        std::vector<bool> v;
        for (const auto* id : {"e1", "e2"}) v.push_back(appel::trouver_appel_moteur(e.appels, id)->conference);
        return v;
    };
    const auto montree = [](const std::vector<commun::json::Valeur>& etats) {
        return std::any_of(etats.begin(), etats.end(), [](const auto& etat) {
            const auto& appels = etat.at("appels");
            return std::any_of(appels.begin(), appels.end(), [](const auto& a) { return a.at("conference") == true; });
        });
    };
    {
        SCOPED_TRACE("refusée");
        Banc banc("conference refuser conférence non prise en charge par ce moteur SIP\n");
        banc.appel_etabli("e1");
        banc.appel_etabli("e2");
        const auto id = banc.lire([](const auto& e) { return appel::trouver_appel_moteur(e.appels, "e1")->id; });
        ASSERT_TRUE(transferts::conference(banc.coeur, id));
        EXPECT_TRUE(banc.message("Action refusée par le moteur SIP : conférence non prise en charge par ce moteur SIP"));
        EXPECT_EQ(banc.lire(jointes), (std::vector<bool>{false, false}));
        EXPECT_FALSE(montree(banc.pont->etats()));
    }
    {
        SCOPED_TRACE("acceptée");
        Banc banc("conference retenir\n");
        banc.appel_etabli("e1");
        banc.appel_etabli("e2");
        const auto id = banc.lire([](const auto& e) { return appel::trouver_appel_moteur(e.appels, "e1")->id; });
        ASSERT_TRUE(transferts::conference(banc.coeur, id));
        ASSERT_TRUE(moteur::essai::attendre_que([&] {
            const auto r = banc.recues();
            return std::any_of(r.begin(), r.end(), [](const std::string& c) { return c.starts_with("conference"); });
        }));
        EXPECT_EQ(banc.lire(jointes), (std::vector<bool>{false, false}));
        EXPECT_FALSE(montree(banc.pont->etats()));
        ::kill(banc.moteurs_lances().front(), SIGUSR1);
        EXPECT_TRUE(banc.attendre([&](const auto& e) { return jointes(e) == std::vector<bool>{true, true}; }));
        EXPECT_TRUE(essais::attendre_que([&] { return montree(banc.pont->etats()); }));
    }
}

}  // namespace
}  // namespace quorlin::coeur::actions
