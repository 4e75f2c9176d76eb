/*
 * Drives the periodic upkeep of calls by handing it instants computed from one fixed start, so
 * delays of many seconds are checked without waiting. Most tests build calls by hand, run a pass
 * over them, then read both the returned actions and the fields changed in place, since those
 * fields decide what a later pass does. The last test instead runs the whole tick on a test core,
 * with a tick number in place of an instant, and looks at the shared state and the ring file on
 * disk.
 */
#include "coeur/entretien.hpp"

#include "coeur/appel.hpp"
#include "faux/coeur_essai.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <variant>

namespace quorlin::coeur::entretien {
namespace {

using appel::Appel;
using appel::PhaseAppel;
using namespace std::chrono_literals;
namespace cm = moteur::commandes;

const Instant T0 = commun::temps::maintenant();

// An answered call in progress, with no silence, end or transfer noted; each test adds just the
// state it needs.
Appel etabli(std::string id, std::optional<std::string> id_moteur) {
    Appel a;
    a.id = std::move(id);
    a.numero = "0692123456";
    a.phase = PhaseAppel::EnCours;
    a.idMoteur = std::move(id_moteur);
    a.decrocheLe = appel::horodater_rfc3339(T0);
    return a;
}

TEST(Entretien, VoixPerdue) {
    struct Cas {
        std::string_view nom;
        std::function<void(Appel&)> preparer;
        bool termine;
    };
    // Each row changes one thing in a call that qualifies: silent since T0, last reading at T0 +
    // 20 s, checked at T0 + 30 s. That reading is 10 s old and still counts; moved to T0 + 19 s it
    // is 11 s old, and the silence proves nothing.
    const Cas cas[] = {
        {"silent 30 s with a recent reading", [](Appel&) {}, true},
        {"silent 29 s", [](Appel& a) { a.silenceDepuis = T0 + 1s; }, false},
        {"reading 11 s old", [](Appel& a) { a.dernierReleveLe = T0 + 19s; }, false},
        {"already reported", [](Appel& a) { a.silenceSignale = true; }, false},
        {"on hold", [](Appel& a) { a.phase = PhaseAppel::Attente; }, false},
        {"put on hold by the peer", [](Appel& a) { a.attenteDistante = true; }, false},
        {"never answered", [](Appel& a) { a.decrocheLe.reset(); }, false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        std::vector<Appel> appels{etabli("a", "m1")};
        appels[0].silenceDepuis = T0;
        appels[0].dernierReleveLe = T0 + 20s;
        // Runs after the defaults are set, so that a row can override them.
        c.preparer(appels[0]);
        const auto actions = verifier_voix_perdue(appels, T0 + 30s);
        ASSERT_EQ(actions.size(), c.termine ? 2u : 0u);
        if (!c.termine) continue;
        EXPECT_EQ(std::get<actions::Message>(actions[0]).texte,
                  "Appel avec 0692123456 terminé : plus aucune voix reçue depuis 30 s (connexion perdue).");
        EXPECT_EQ(std::get<cm::RaccrocherAppel>(std::get<actions::Moteur>(actions[1]).commande).idMoteur, "m1");
        // The mark stays on the call, and the "already reported" row shows that it stops a second
        // report.
        EXPECT_TRUE(appels[0].silenceSignale);
    }
}

TEST(Entretien, SilenceRepartApresLAttente) {
    std::vector<Appel> appels{etabli("a", "m1")};
    appels[0].phase = PhaseAppel::Attente;
    appels[0].silenceDepuis = T0;
    EXPECT_TRUE(verifier_voix_perdue(appels, T0 + 40s).empty());
    // The start of the silence moves to the time of the check, so the 40 s spent on hold don't
    // count against the call once it resumes.
    EXPECT_EQ(appels[0].silenceDepuis, T0 + 40s);
}

TEST(Entretien, AppelsFinisOublies) {
    coeur::EtatCoeur etat;
    auto ancien = etabli("ancien", "m1");
    ancien.fin = T0;
    auto recent = etabli("recent", "m2");
    recent.fin = T0 + 1s;
    auto enregistre = etabli("enregistre", "m3");
    enregistre.fin = T0;
    enregistre.fichiersEnregistrement.push_back({"/tmp/x-enc.wav", appel::VoieEnregistrement::Enc});
    enregistre.enregistrementRemis = true;
    auto ouvert = etabli("ouvert", "m4");
    // At T0 + 6 s, "ancien" ended 6 s ago and goes, while "recent" ended 5 s ago and stays.
    // "enregistre" goes too, its recording being already handed over; "ouvert" has no end and
    // stays.
    etat.appels = {ancien, recent, enregistre, ouvert};
    (void)entretenir_appels(etat, T0 + 6s);
    std::vector<std::string> restants;
    for (const auto& a : etat.appels) restants.push_back(a.id);
    EXPECT_EQ(restants, (std::vector<std::string>{"recent", "ouvert"}));
}

TEST(Entretien, TransfertMoteurQuiNaPasDemarre) {
    coeur::EtatCoeur etat;
    etat.domaine_sip = "sip.exemple.re";
    auto client = etabli("client", "m1");
    client.transfertPrepare = appel::TransfertPrepare{.cible = "205", .jambeConsultation = std::nullopt, .prepareLe = T0, .parMoteur = true, .conference = false};
    etat.appels = {client};
    EXPECT_TRUE(entretenir_appels(etat, T0 + 2s).empty());
    // Nothing happens at 2 s; at 2.5 s the core takes over from the engine, holding the client and
    // dialling the target itself.
    const auto actions = entretenir_appels(etat, T0 + 2500ms);
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_TRUE(std::get<cm::MettreEnAttente>(std::get<actions::Moteur>(actions[0]).commande).enAttente);
    EXPECT_EQ(std::get<cm::Numeroter>(std::get<actions::Moteur>(actions[1]).commande).cible, "sip:205@sip.exemple.re");
    // With this cleared, the pass at 5 s doesn't dial a second time.
    EXPECT_FALSE(etat.appels[0].transfertPrepare->parMoteur);
    EXPECT_TRUE(entretenir_appels(etat, T0 + 5s).empty());
}

// Quiet hours begin and end with no settings change: once a minute the tick writes the ring in
// force, softened inside them.
TEST(Entretien, SonnerieReecriteChaqueMinute) {
    faux::CoeurEssai essai;
    const auto tonalites = essai.racine / "tonalites";
    const std::tm local = commun::temps::decomposer_local(commun::temps::maintenant());
    {
        std::lock_guard verrou(essai.coeur->verrou);
        auto& etat = essai.coeur->etat;
        etat.dossier_tonalites = tonalites;
        // Matches the settings below, so only the quiet hours can call for a new write.
        etat.derniere_sonnerie_ecrite = moteur::tonalites::ReglageSonnerie{"carillon", 70};
        etat.reglages.sonnerieMotif = "carillon";
        etat.reglages.volumeSonnerie = 70;
        // From this minute for two hours.
        etat.reglages.heuresCalmes = {true, fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min),
                                      fmt::format("{:02}:{:02}", (local.tm_hour + 2) % 24, local.tm_min)};
    }
    // Returns a copy, made while the lock is held.
    const auto derniere = [&] {
        std::lock_guard verrou(essai.coeur->verrou);
        return essai.coeur->etat.derniere_sonnerie_ecrite;
    };
    passe_entretien(essai.coeur, 59);
    EXPECT_EQ(derniere(), (moteur::tonalites::ReglageSonnerie{"carillon", 70}));
    EXPECT_FALSE(std::filesystem::exists(tonalites / "sonnerie.wav"));
    passe_entretien(essai.coeur, 60);
    // Softened to a fifth: 70 becomes 14.
    EXPECT_EQ(derniere(), (moteur::tonalites::ReglageSonnerie{"carillon", 14}));
    EXPECT_TRUE(std::filesystem::exists(tonalites / "sonnerie.wav"));
}

}  // namespace
}  // namespace quorlin::coeur::entretien
