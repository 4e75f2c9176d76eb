// Call commands as the page sends them, over a core whose engine is the scripted fake engine:
// what the engine receives for each, and what the call becomes.

#include "coeur/appel.hpp"
#include "coeur/banc_moteur.hpp"
#include "coeur/evenements.hpp"
#include "faux/application_faux.hpp"
#include "moteur/peripheriques.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorlin::commandes::appels_moteur {
namespace {

using coeur::appel::PhaseAppel;
using faux::ApplicationFaux;
namespace p = moteur::protocole;

// The personal account's engine, started, with the page's dispatcher in front of the core.
struct BancAppelsMoteur : coeur::essai::BancMoteur {
    ApplicationFaux page;

    explicit BancAppelsMoteur(const std::string& scenario = "") : BancMoteur(true, false, scenario) {
        coeur::superviseur::lancer_superviseur(coeur);
        if (!attendre([](const auto& e) { return e.moteur.has_value(); })) throw std::runtime_error("moteur absent");
        // The account's registration goes out after the engine is known; the tests' commands follow it.
        if (!essais::attendre_que([&] {
                const auto r = recues();
                return std::ranges::any_of(r, [](const std::string& c) { return c.starts_with("uanew "); });
            }))
            throw std::runtime_error("compte non inscrit");
        page.application.coeur = coeur;
    }

    // Waits until the engine has received `nombre` commands after the first `depuis`; those.
    std::vector<std::string> recues_depuis(std::size_t depuis, std::size_t nombre) {
        std::vector<std::string> suite;
        (void)essais::attendre_que([&] {
            const auto r = recues();
            suite.assign(r.begin() + static_cast<std::ptrdiff_t>(std::min(depuis, r.size())), r.end());
            return suite.size() >= nombre;
        });
        return suite;
    }

    // An incoming call that rings, then answered when asked; its own id.
    std::string entrant(const std::string& id_moteur, bool decroche) {
        coeur::evenements::traiter_evenement_moteur(coeur, p::AppelEntrant{id_moteur, "sip:0692" + id_moteur + "@x", std::nullopt});
        if (decroche) coeur::evenements::traiter_evenement_moteur(coeur, p::AppelEtabli{id_moteur});
        return id_de(id_moteur);
    }
    std::string id_de(const std::string& id_moteur) {
        return lire([&](const auto& e) { return coeur::appel::trouver_appel_moteur(e.appels, id_moteur)->id; });
    }
    template <class F>
    void modifier(const std::string& id_moteur, F f) {
        std::lock_guard verrou(coeur->verrou);
        f(*coeur::appel::trouver_appel_moteur(coeur->etat.appels, id_moteur));
    }
    coeur::appel::Appel appel(const std::string& id_moteur) {
        return lire([&](const auto& e) { return *coeur::appel::trouver_appel_moteur(e.appels, id_moteur); });
    }
};

std::string args(std::initializer_list<std::pair<std::string, std::string>> membres) {
    nlohmann::json objet = nlohmann::json::object();
    for (const auto& [cle, valeur] : membres) objet[cle] = valeur;
    return objet.dump();
}

const ApplicationFaux::Reponse NUL = ApplicationFaux::resolu("null");

// Before answer: the ringing call is accepted, then, once established, muted and handed over.
TEST(CommandesAppelsMoteur, TransfertAvantReponse) {
    BancAppelsMoteur banc;
    const auto id = banc.entrant("e1", false);
    const auto avant = banc.recues().size();
    ASSERT_EQ(banc.page.commande("transfert_avant_reponse", args({{"id", id}, {"cible", "201"}})), NUL);
    EXPECT_EQ(banc.recues_depuis(avant, 1), (std::vector<std::string>{"accept e1"}));
    const auto pendant = banc.appel("e1");
    EXPECT_EQ(pendant.phase, PhaseAppel::Transfert);
    EXPECT_EQ(pendant.transfertVers, std::optional<std::string>("201"));
    EXPECT_TRUE(pendant.refuse);

    coeur::evenements::traiter_evenement_moteur(banc.coeur, p::AppelEtabli{"e1"});
    EXPECT_EQ(banc.recues_depuis(avant, 5),
              (std::vector<std::string>{"accept e1", "callfind e1", "mute yes", "callfind e1",
                                        "transfer sip:201@sip.exemple.re"}));

    // A call that no longer rings is refused, and the engine hears nothing of it.
    const auto etabli = banc.entrant("e2", true);
    const auto ensuite = banc.recues().size();
    EXPECT_EQ(banc.page.commande("transfert_avant_reponse", args({{"id", etabli}, {"cible", "201"}})),
              ApplicationFaux::rejet("L'appel ne sonne plus : utilisez « Transférer » pendant l'appel."));
    EXPECT_EQ(banc.recues().size(), ensuite);
}

// An invitation: an attended transfer toward the guest by the engine, or, for a call that came
// through the switchboard or when the engine refuses to conduct it, the call held and the guest
// dialled by the program, with no word of the engine's refusal.
TEST(CommandesAppelsMoteur, Inviter) {
    struct Cas {
        bool via_standard;
        std::string scenario;
        std::vector<std::string> attendues;
        bool par_moteur;
    };
    const Cas cas[] = {
        {false, "", {"callfind e1", "atransferstart sip:202@sip.exemple.re"}, true},
        {true, "", {"hold e1", "dial sip:202@sip.exemple.re"}, false},
        {false, "atransferstart refuser transfert assisté non pris en charge par ce moteur SIP\n",
         {"callfind e1", "atransferstart sip:202@sip.exemple.re", "hold e1", "dial sip:202@sip.exemple.re"}, false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.via_standard);
        SCOPED_TRACE(c.scenario);
        BancAppelsMoteur banc(c.scenario);
        const auto id = banc.entrant("e1", true);
        banc.modifier("e1", [&](auto& a) { a.viaStandard = c.via_standard; });
        const auto avant = banc.recues().size();
        ASSERT_EQ(banc.page.commande("inviter", args({{"id", id}, {"cible", "202"}})), NUL);
        EXPECT_EQ(banc.recues_depuis(avant, c.attendues.size()), c.attendues);
        const auto invite = banc.appel("e1");
        EXPECT_EQ(invite.phase, PhaseAppel::Transfert);
        ASSERT_TRUE(invite.transfertPrepare);
        EXPECT_TRUE(invite.transfertPrepare->conference);
        EXPECT_EQ(invite.transfertPrepare->parMoteur, c.par_moteur);
        EXPECT_EQ(invite.transfertPrepare->cible, "202");
        EXPECT_EQ(banc.pont->messages(), std::vector<std::string>{});

        // A second invitation on the same call waits for the first.
        EXPECT_EQ(banc.page.commande("inviter", args({{"id", id}, {"cible", "203"}})),
                  ApplicationFaux::rejet("Un transfert est déjà en préparation."));
    }

    // Two open calls already: refused before the id is even looked up, and nothing is sent.
    BancAppelsMoteur banc;
    banc.entrant("e1", true);
    banc.entrant("e2", true);
    const auto avant = banc.recues().size();
    EXPECT_EQ(banc.page.commande("inviter", args({{"id", "inconnu"}, {"cible", "202"}})),
              ApplicationFaux::rejet("La conférence réunit trois personnes au plus : terminez d'abord les autres appels."));
    const auto sonne = banc.entrant("e3", false);
    (void)sonne;
    EXPECT_EQ(banc.recues().size(), avant);
}

// Leaving a conference hands the client over to the colleague: the engine's own attended
// transfer when it was started by an invitation, else the colleague's leg is hung up and the
// client transferred to the colleague's address (the incoming leg counting as the client's).
TEST(CommandesAppelsMoteur, QuitterConference) {
    {
        BancAppelsMoteur banc;
        const auto client = banc.entrant("e1", true);
        const auto collegue = banc.entrant("e2", true);
        banc.modifier("e1", [](auto& a) { a.conference = true; });
        banc.modifier("e2", [](auto& a) {
            a.conference = true;
            a.sens = coeur::appel::SensAppel::Sortant;
            a.uriDistante = "sip:0692e2@x";
        });
        const auto avant = banc.recues().size();
        ASSERT_EQ(banc.page.commande("quitter_conference", args({{"id", collegue}})), NUL);
        EXPECT_EQ(banc.recues_depuis(avant, 3),
                  (std::vector<std::string>{"hangup e2", "callfind e1", "transfer sip:0692e2@x"}));
        const auto lien = banc.appel("e1").transfertPrepare;
        ASSERT_TRUE(lien);
        EXPECT_EQ(lien->jambeConsultation, std::optional<std::string>(collegue));
        EXPECT_FALSE(lien->parMoteur || lien->conference);
        EXPECT_EQ(banc.appel("e2").appelOrigine, std::optional<std::string>(client));
    }
    {
        // The conference an invitation made: the engine completes its own attended transfer.
        BancAppelsMoteur banc;
        const auto client = banc.entrant("e1", true);
        const auto avant_invitation = banc.recues().size();
        ASSERT_EQ(banc.page.commande("inviter", args({{"id", client}, {"cible", "202"}})), NUL);
        // The command answers once its engine commands are queued; the engine gets them later.
        const auto invitation = banc.recues_depuis(avant_invitation, 2);
        ASSERT_GE(invitation.size(), 2u);
        EXPECT_EQ(invitation[0], "callfind e1");
        EXPECT_TRUE(invitation[1].starts_with("atransferstart sip:202@")) << invitation[1];
        const auto collegue = banc.entrant("e2", true);
        banc.modifier("e1", [&](auto& a) {
            a.conference = true;
            a.transfertPrepare->jambeConsultation = collegue;
        });
        banc.modifier("e2", [&](auto& a) {
            a.conference = true;
            a.appelOrigine = client;
        });
        const auto avant = banc.recues().size();
        ASSERT_EQ(banc.page.commande("quitter_conference", args({{"id", client}})), NUL);
        EXPECT_EQ(banc.recues_depuis(avant, 2), (std::vector<std::string>{"callfind e2", "atransferexec "}));
    }
    {
        BancAppelsMoteur banc;
        const auto seul = banc.entrant("e1", true);
        EXPECT_EQ(banc.page.commande("quitter_conference", args({{"id", seul}})),
                  ApplicationFaux::rejet("Aucune conférence en cours."));
        banc.modifier("e1", [](auto& a) { a.conference = true; });
        EXPECT_EQ(banc.page.commande("quitter_conference", args({{"id", seul}})),
                  ApplicationFaux::rejet("Aucune conférence en cours."));
        EXPECT_EQ(banc.page.commande("quitter_conference", args({{"id", "inconnu"}})),
                  ApplicationFaux::rejet("Cet appel est déjà terminé."));
    }
}

// The device lists are read again and published; the engine is told nothing.
TEST(CommandesAppelsMoteur, RafraichirPeripheriques) {
    BancAppelsMoteur banc;
    {
        std::lock_guard verrou(banc.coeur->verrou);
        banc.coeur->etat.peripheriques = {{{"hw:9,0", "Ancien micro", false}},
                                          {{"hw:9,1", "Ancienne sortie", false}},
                                          {"hw:9,2"}};
    }
    const auto avant = banc.recues().size();
    const auto publications = banc.pont->etats().size();
    ASSERT_EQ(banc.page.commande("rafraichir_peripheriques"), NUL);
    const auto attendu = moteur::peripheriques::lister_peripheriques_audio();
    EXPECT_TRUE(attendu.manquants.empty());
    EXPECT_EQ(banc.lire([](const auto& e) { return e.peripheriques; }), attendu);
    EXPECT_GT(banc.pont->etats().size(), publications);
    EXPECT_EQ(banc.recues().size(), avant);
}

}  // namespace
}  // namespace quorlin::commandes::appels_moteur
