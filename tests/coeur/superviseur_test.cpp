/*
 * Drives the engine supervisor against a fake engine whose answers come from a short scenario
 * text, then checks the core's state, the states published to the interface and the processes
 * started. A scenario line ties a command such as uanew to what the fake does on it. After
 * lancer_superviseur the work goes on in the background, so the tests wait on a condition before
 * they compare; passe_superviseur and demarrer_moteur are called directly where the result of a
 * single pass or start is wanted. The fake's journal and its list of pids show what really reached
 * an engine. The last test needs no engine: it sets threads against each other over the ring
 * files.
 */
#include "coeur/superviseur.hpp"

#include "coeur/banc_moteur.hpp"
#include "coeur/evenements.hpp"
#include "coeur/inscription.hpp"
#include "commandes/comptes.hpp"
#include "faux/coeur_essai.hpp"
#include "moteur/tonalites.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <signal.h>

#include <future>
#include <limits>

namespace quorlin::coeur::superviseur {
namespace {

using coeur::EtatInscription;
using essai::AOR_SIP;
using essai::AOR_STANDARD;
using essai::BancMoteur;
using essai::evenement_inscription;
using Suite = std::vector<std::string>;
using namespace std::chrono_literals;

// Used as a wait condition. Both accounts must be registered, because they register one after the
// other and a test that went on after the first would read the second too early.
bool inscrits(const coeur::EtatCoeur& e) {
    return e.inscription_etat == EtatInscription::Inscrit && e.standard.etat == EtatInscription::Inscrit;
}

// Both accounts are added with the same command, uanew, so the AOR in each entry tells which
// account the events are for. The closing signal line goes with the SIGUSR1 that the restart tests
// send to end this engine.
std::string scenario_inscrit() {
    return evenement_inscription("uanew", "REGISTERING", AOR_SIP) +
           evenement_inscription("uanew", "REGISTER_OK", AOR_SIP, "200 OK") +
           evenement_inscription("uanew", "REGISTERING", AOR_STANDARD) +
           evenement_inscription("uanew", "REGISTER_OK", AOR_STANDARD, "200 OK") + "signal quitter\n";
}

TEST(Superviseur, InscriptionDesDeuxComptes) {
    BancMoteur banc(true, true, scenario_inscrit());
    lancer_superviseur(banc.coeur);
    ASSERT_TRUE(banc.attendre(inscrits));
    // The state can be right before its publication has arrived, so the published value is waited
    // for too; otherwise the full sequences compared below could still lack their last entry.
    ASSERT_TRUE(banc.attendre_publie("inscription", "inscrit"));
    ASSERT_TRUE(banc.attendre_publie("standard", "inscrit"));
    EXPECT_EQ(banc.suite_publiee("inscription"), (Suite{"demarrage", "inscription", "inscrit"}));
    EXPECT_EQ(banc.suite_publiee("standard"), (Suite{"demarrage", "inscription", "inscrit"}));
    // Generation 1 means one start served both accounts.
    EXPECT_EQ(banc.lire([](auto& e) { return e.generation_demarrage; }), 1u);

    // The personal line registers every 600 s; the switchboard's every 30 s, G.711 only, no MWI.
    std::vector<std::string> lignes;
    // The spaces around uanew match it as a whole word in the journal line. One line per account
    // is expected, the personal one first.
    for (const auto& l : banc.journal_faux())
        if (l.find(" uanew ") != std::string::npos) lignes.push_back(l);
    // Fatal on purpose: the checks below index lignes[0] and lignes[1].
    ASSERT_EQ(lignes.size(), 2u);
    EXPECT_NE(lignes[0].find("<sip:alice@sip.exemple.re;transport=udp>"), std::string::npos) << lignes[0];
    EXPECT_NE(lignes[0].find("regint=600"), std::string::npos) << lignes[0];
    EXPECT_NE(lignes[1].find("<sip:p-201@127.0.0.1:5070;transport=tcp>"), std::string::npos) << lignes[1];
    EXPECT_NE(lignes[1].find("regint=30"), std::string::npos) << lignes[1];
    // The trailing semicolon closes the codec list, so a third codec after PCMA would make this
    // fail.
    EXPECT_NE(lignes[1].find("audio_codecs=PCMU,PCMA;"), std::string::npos) << lignes[1];
    EXPECT_NE(lignes[1].find("mwi=no"), std::string::npos) << lignes[1];
}

// Two different failures end in the same Echec state: the engine rejects the uanew command itself,
// or it accepts the account and the server then answers the registration with 401 or 403. The
// detail text is what tells them apart, and it differs between the personal line and the
// switchboard.
TEST(Superviseur, EchecsDInscription) {
    struct Cas {
        std::string nom, scenario;
        std::string detail_sip, detail_standard;
    };
    const Cas cas[] = {
        {"ligne refusée", "uanew refuser invalid account\n",
         "Le moteur SIP a refusé le compte (vérifiez l'utilisateur et le domaine).",
         "Le moteur SIP a refusé le compte du standard (vérifiez le serveur et l'identifiant)."},
        {"identifiants refusés",
         evenement_inscription("uanew", "REGISTER_FAIL", AOR_SIP, "401 Unauthorized") +
             evenement_inscription("uanew", "REGISTER_FAIL", AOR_STANDARD, "403 Forbidden"),
         "Identifiants refusés par le Centrex (utilisateur ou mot de passe).",
         "Identifiants refusés par le standard (utilisateur ou mot de passe). Le standard est joignable en TCP "
         "mais refuse l'inscription."},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        BancMoteur banc(true, true, c.scenario);
        lancer_superviseur(banc.coeur);
        ASSERT_TRUE(banc.attendre([](auto& e) {
            return e.inscription_etat == EtatInscription::Echec && e.standard.etat == EtatInscription::Echec;
        }));
        // The detail is waited for rather than compared at once, so a text that settles just after
        // the state still passes. The message after the operator is built only on failure and
        // shows both texts.
        EXPECT_TRUE(banc.attendre([&](auto& e) {
            return e.inscription_detail == c.detail_sip && e.standard.detail == c.detail_standard;
        })) << banc.lire([](auto& e) { return e.inscription_detail.value_or("") + " | " + e.standard.detail.value_or(""); });
    }
}

// An engine that answers garbage is not said to refuse the account: it does not answer, and its
// restarts wait longer each time it keeps doing so; one answer brings the short wait back.
TEST(Superviseur, MoteurSansReponse) {
    BancMoteur banc(true, true, "uanew brut x:rien\n");
    // The counter belongs to the caller and each pass updates it. The first silent pass takes it
    // from 0 to 1 and gives 3 s, the second takes it to 2 and gives 6 s, as in the
    // DelaiDeRedemarrage table.
    unsigned sans_reponse = 0;
    for (const auto attente : {3s, 6s}) {
        const auto relance = passe_superviseur(banc.coeur, sans_reponse);
        ASSERT_TRUE(relance);
        EXPECT_EQ(relance->attente, attente);
        banc.lire([](auto& e) {
            EXPECT_EQ(e.inscription_etat, EtatInscription::MoteurAbsent);
            EXPECT_EQ(e.inscription_detail, std::string(inscription::MOTEUR_SANS_REPONSE));
            EXPECT_EQ(e.standard.etat, EtatInscription::MoteurAbsent);
            EXPECT_EQ(e.standard.detail, std::string(inscription::MOTEUR_SANS_REPONSE));
            return 0;
        });
    }
    EXPECT_EQ(sans_reponse, 2u);
    // Looks through the whole published history, not just the final state, so a refusal shown for
    // a moment and then replaced would be caught too.
    for (const auto& bloc : {"inscription", "standard"})
        for (const auto& detail : banc.suite_publiee(bloc, "detail"))
            EXPECT_EQ(detail.find("refusé"), std::string::npos) << detail;

    // The scenario is replaced on disk between two passes, so the engine started by the next pass
    // gives proper answers while the core and the counter stay the same.
    moteur::essai::ecrire_texte(banc.dossier / "moteur" / "scenario", scenario_inscrit());
    // A pass with a working engine returns once that engine has ended, so it runs on another
    // thread while this one waits for the registration and sends the signal. The pass holds
    // sans_reponse by reference: leave it alone until get() has returned.
    auto passe = std::async(std::launch::async, [&] { return passe_superviseur(banc.coeur, sans_reponse); });
    ASSERT_TRUE(banc.attendre(inscrits));
    ::kill(banc.moteurs_lances().back(), SIGUSR1);
    const auto relance = passe.get();
    ASSERT_TRUE(relance);
    // The counter stood at 2, so a third silence would have given 12 s. The answer reset it to 0,
    // which brings back 3 s.
    EXPECT_EQ(relance->attente, 3s);
    EXPECT_EQ(sans_reponse, 0u);
}

// An engine that takes the control connection and never answers: once the wait for its answer has
// run out, the status says it does not answer and is being started again, and it is: that engine goes
// and another one is started under a new generation.
TEST(Superviseur, MoteurMuetEstRedemarre) {
    BancMoteur banc(true, true, "* ignorer\n");
    // The short limit replaces the normal wait for an answer, so that the silence is noticed
    // within the time the test allows.
    lancer_superviseur(banc.coeur, 300ms);
    ASSERT_TRUE(moteur::essai::attendre_que([&] { return banc.moteurs_lances().size() >= 2; }))
        << testing::PrintToString(banc.journal_faux());
    const auto premier = banc.moteurs_lances().front();
    EXPECT_TRUE(moteur::essai::attendre_que([&] { return moteur::essai::processus_fini(premier); }));
    // At least 2, not exactly 2: the new engine is just as mute, so further restarts may already
    // have happened when this is read.
    EXPECT_GE(banc.lire([](auto& e) { return e.generation_demarrage; }), 2u);
    for (const auto& bloc : {"inscription", "standard"}) {
        const auto details = banc.suite_publiee(bloc, "detail");
        // Searched anywhere in the history, since the next start publishes its own states after
        // this text.
        EXPECT_NE(std::find(details.begin(), details.end(), std::string(inscription::MOTEUR_SANS_REPONSE)), details.end())
            << bloc << " : " << testing::PrintToString(details);
    }
}

// The wait is 3 s for 0 or 1 silent passes, then doubles: 6, 12, 24, 48. The sixth would give 96 s
// and is held at 60 s. The largest unsigned value checks that a huge count still gives the ceiling
// and does not wrap round to a short wait.
TEST(Superviseur, DelaiDeRedemarrage) {
    struct Cas { unsigned sans_reponse; std::chrono::seconds attendu; };
    const Cas cas[] = {{0, 3s}, {1, 3s}, {2, 6s}, {3, 12s}, {4, 24s}, {5, 48s}, {6, 60s}, {7, 60s},
                       {std::numeric_limits<unsigned>::max(), 60s}};
    for (const auto& c : cas) {
        SCOPED_TRACE(c.sans_reponse);
        EXPECT_EQ(delai_redemarrage(c.sans_reponse), c.attendu);
    }
}

TEST(Superviseur, DemarrageImpossible) {
    struct Cas {
        std::string nom;
        std::filesystem::path executable;
        std::string scenario, detail;
    };
    // The first case fails before any process exists, the second after the process has started but
    // without its control port ever answering. Both must leave the same state in the two blocks,
    // with the cause as detail.
    const Cas cas[] = {
        {"programme absent", "/nulle/part/baresip", "", "moteur SIP introuvable (/nulle/part/baresip)"},
        {"port de contrôle muet", moteur::essai::MoteurFaux::executable(), "sans_ecoute\n",
         "le moteur SIP ne répond pas sur son port de contrôle"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        BancMoteur banc(true, true, c.scenario, c.executable);
        demarrer_moteur(banc.coeur);   // ends by itself: no retry after a start failure
        banc.lire([&](auto& e) {
            EXPECT_EQ(e.inscription_etat, EtatInscription::MoteurAbsent);
            EXPECT_EQ(e.inscription_detail, c.detail);
            EXPECT_EQ(e.standard.etat, EtatInscription::MoteurAbsent);
            EXPECT_EQ(e.standard.detail, c.detail);
            EXPECT_FALSE(e.moteur);
            return 0;
        });
        // An engine that started but could not be reached must not be left running. When the
        // program does not exist there is no pid to check and the loop does nothing.
        for (pid_t pid : banc.moteurs_lances()) EXPECT_TRUE(moteur::essai::attendre_que([pid] {
            return moteur::essai::processus_fini(pid);
        }));
    }
}

// With neither account configured the start must leave no trace: the generation stays at 0, the
// fake writes no journal, and the switchboard's certificate file is not created.
TEST(Superviseur, SansCompteRienNeDemarre) {
    BancMoteur banc(false, false, "");
    demarrer_moteur(banc.coeur);
    EXPECT_EQ(banc.pont->etats().size(), 1u);
    EXPECT_EQ(banc.lire([](auto& e) { return e.generation_demarrage; }), 0u);
    EXPECT_FALSE(std::filesystem::exists(banc.dossier / "moteur" / "journal-faux"));
    EXPECT_FALSE(std::filesystem::exists(banc.dossier / "moteur" / "standard-ca.pem"));
}

TEST(Superviseur, MoteurArreteRedemarreSousUneNouvelleGeneration) {
    BancMoteur banc(true, true, scenario_inscrit());
    lancer_superviseur(banc.coeur);
    ASSERT_TRUE(banc.attendre(inscrits));
    const auto premiers = banc.moteurs_lances();
    ASSERT_EQ(premiers.size(), 1u);

    ::kill(premiers[0], SIGUSR1);   // the fake engine ends on its signal
    ASSERT_TRUE(banc.attendre([](auto& e) {
        return e.standard.etat == EtatInscription::MoteurAbsent && e.inscription_etat == EtatInscription::MoteurAbsent;
    }));
    // The generation is still 1 here because the restart waits first, 3 s after an engine that had
    // answered. The stop text is therefore visible for that long before a new start replaces it.
    banc.lire([](auto& e) {
        EXPECT_EQ(e.standard.detail, std::string(evenements::TEXTE_MOTEUR_ARRETE));
        EXPECT_EQ(e.inscription_detail, std::string(evenements::TEXTE_MOTEUR_ARRETE));
        EXPECT_EQ(e.generation_demarrage, 1u);
        return 0;
    });

    // Both conditions are tested on the same snapshot. Checking the registration alone could be
    // satisfied by what the first engine had left.
    ASSERT_TRUE(banc.attendre([](auto& e) { return e.generation_demarrage == 2 && inscrits(e); }));
    EXPECT_EQ(banc.moteurs_lances().size(), 2u);
    EXPECT_TRUE(moteur::essai::processus_fini(premiers[0]));
    ASSERT_TRUE(banc.attendre_publie("standard", "inscrit"));
    const auto suite = banc.suite_publiee("standard");
    // The first run published its own three states before these, so only the last four entries are
    // compared: the stop, then a complete new start.
    const Suite fin(suite.end() - 4, suite.end());
    EXPECT_EQ(fin, (Suite{"moteur_absent", "demarrage", "inscription", "inscrit"}));
}

TEST(Superviseur, DeuxSuperviseursUnSeulMoteur) {
    BancMoteur banc(true, true, scenario_inscrit());
    lancer_superviseur(banc.coeur);
    lancer_superviseur(banc.coeur);
    // Each launch takes a new generation, so two launches give 2 without any engine having died.
    // The handle is checked as well, since the engine kept must be the one the core holds.
    ASSERT_TRUE(banc.attendre([](auto& e) { return e.generation_demarrage == 2 && inscrits(e) && e.moteur; }));
    // The older run's engine, if it started one, goes; the newer run's stays.
    EXPECT_TRUE(moteur::essai::attendre_que([&] {
        // Counted again at each poll over every pid started so far, because the older engine may
        // take a moment to end.
        std::size_t vivants = 0;
        for (pid_t pid : banc.moteurs_lances()) vivants += moteur::essai::processus_fini(pid) ? 0 : 1;
        return vivants == 1;
    }));
    // The pid file must name the survivor. If the older run had written it last, it would name an
    // engine that has ended and the check below would fail.
    const auto pid = moteur::protocole::lire_decimal_u32(
        moteur::essai::lire_texte(banc.dossier / "moteur" / moteur::orphelins::FICHIER_PID));
    ASSERT_TRUE(pid);
    EXPECT_FALSE(moteur::essai::processus_fini(static_cast<pid_t>(*pid)));
}

TEST(Superviseur, IdentifiantInstance) {
    struct Cas {
        std::string_view entree;
        std::optional<std::string> attendu;
    };
    const std::string forme = "0123abcd-4567-89ef-0123-456789abcdef";
    // Accepted spellings all come out in lower case with dashes. The entry ending in a dash has
    // the right length, 32 hex digits and four dashes, and is refused for their positions alone,
    // so counting characters is not enough. Braces are accepted as a wrapper, parentheses are not.
    const Cas cas[] = {
        {"0123ABCD456789EF0123456789ABCDEF", forme},
        {"0123abcd-4567-89ef-0123-456789abcdef", forme},
        {"{0123ABCD-4567-89EF-0123-456789ABCDEF}", forme},
        {"URN:UUID:0123abcd-4567-89ef-0123-456789abcdef", forme},
        {"0123abcd-4567-89ef-0123-456789abcdeg", std::nullopt},
        {"0123abcd4567-89ef-0123-456789abcdef-", std::nullopt},
        {"(0123abcd-4567-89ef-0123-456789abcdef)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.entree);
        EXPECT_EQ(identifiant_instance(c.entree), c.attendu);
    }
}

}  // namespace
}  // namespace quorlin::coeur::superviseur

namespace quorlin::coeur::superviseur {
namespace {

// A call going on when its engine goes (the personal account changed or forgotten) ends as an
// engine stop ends it: it no longer holds one of the places, and it has its history line.
TEST(Superviseur, UnAppelNeSurvitPasASonMoteur) {
    struct Cas {
        std::string nom;
        // The action that takes the engine away. Launching the supervisor again stands for a
        // changed account, as the new run replaces the old engine.
        std::function<void(BancMoteur&)> retirer;
    };
    const Cas cas[] = {
        {"compte changé", [](BancMoteur& banc) { lancer_superviseur(banc.coeur); }},
        {"compte oublié", [](BancMoteur& banc) { ASSERT_TRUE(commandes::comptes::oublier_compte_sip(banc.coeur)); }},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        BancMoteur banc(true, false, "");
        lancer_superviseur(banc.coeur);
        ASSERT_TRUE(banc.attendre([](auto& e) { return e.moteur.has_value(); }));
        // The call is written straight into the state, with no engine event behind it. The phase
        // and the answer time make it an answered call, which is why its history line is expected
        // to be Abouti.
        const auto id = banc.lire([](auto& e) {
            auto& a = appel::creer_appel(e, false, "sip:0692123456@sip.exemple.re", std::nullopt, std::nullopt,
                                         commun::temps::maintenant());
            a.idMoteur = "m1";
            a.phase = appel::PhaseAppel::EnCours;
            a.decrocheLe = appel::horodater_rfc3339(commun::temps::maintenant());
            return a.id;
        });
        c.retirer(banc);
        ASSERT_TRUE(banc.attendre([&](auto& e) { return !e.historique.empty() && e.historique[0].id == id; }));
        banc.lire([&](auto& e) {
            EXPECT_TRUE(std::ranges::all_of(e.appels, [](const appel::Appel& a) { return a.fin.has_value(); }));
            EXPECT_EQ(e.appels.at(0).raisonFin, "moteur SIP arrêté");
            EXPECT_EQ(e.historique[0].issue, historique::IssueAppel::Abouti);
            return 0;
        });
    }
}

// Settings writers and an engine start rewrite the ring files at the same time: whatever order
// they run in, the files on disk at the end are those of the ring in force, so the record of the
// last ring written never hides a change.
TEST(Superviseur, LesEcrituresDeSonnerieNeSeCroisentPas) {
    faux::CoeurEssai essai;
    auto& coeur = *essai.coeur;
    const auto dossier = essai.racine / "tonalites";
    {
        std::lock_guard verrou(coeur.verrou);
        coeur.etat.dossier_tonalites = dossier;
        coeur.etat.reglages.sonnerieMotif = "classique";
    }
    std::vector<std::thread> ecrivains;
    for (int i = 0; i < 8; ++i)
        ecrivains.emplace_back([&, i] {
            for (int n = 0; n < 25; ++n) {
                {
                    // The lock covers the setting alone and is released before the files are
                    // written, so another thread can change the volume in between. That gap is the
                    // interleaving under test.
                    std::lock_guard verrou(coeur.verrou);
                    // Volumes run from 10 to 80 and change at every step: thread 7 writes 80 at n
                    // = 0, then 10 at n = 1. At the same step no two threads use the same volume.
                    coeur.etat.reglages.volumeSonnerie = static_cast<std::uint8_t>(10 + 10 * ((i + n) % 8));
                }
                ecrire_sonnerie(coeur);
            }
        });
    for (auto& e : ecrivains) e.join();
    // One more write with no competitor left. If the record already named this volume while the
    // files held another, the comparisons below would show it.
    ecrire_sonnerie(coeur);

    std::uint8_t volume = 0;
    {
        std::lock_guard verrou(coeur.verrou);
        volume = coeur.etat.reglages.volumeSonnerie;
        ASSERT_TRUE(coeur.etat.derniere_sonnerie_ecrite);
        EXPECT_EQ(coeur.etat.derniere_sonnerie_ecrite->volume, volume);
    }
    for (const bool attente : {false, true}) {
        const auto attendu = moteur::tonalites::synthetiser_sonnerie("classique", volume, attente);
        const auto fichier = attente ? moteur::tonalites::FICHIER_ATTENTE : moteur::tonalites::FICHIER_SONNERIE;
        // Compared inside EXPECT_TRUE so that a failure prints the file name and volume rather
        // than the raw sound data.
        EXPECT_TRUE(moteur::essai::lire_texte(dossier / std::string(fichier)) == std::string(attendu.begin(), attendu.end()))
            << fichier << ", volume " << int(volume);
    }
}

}  // namespace
}  // namespace quorlin::coeur::superviseur
