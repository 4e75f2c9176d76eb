/*
 * Drives the engine pilot against the scripted fake engine, from start through commands to the
 * different ways of stopping. The scenario text given to MoteurFaux sets how the fake answers,
 * `demarrer` starts it through the pilot, and the tests then compare three traces: the fake's
 * journal, the process id and the pid file. Answers and events arrive asynchronously, so they are
 * awaited with a bound.
 */
#include "moteur/pilote.hpp"

#include "faux/attente.hpp"
#include "moteur/moteur_essai.hpp"
#include "moteur/orphelins.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace quorlin::moteur::pilote {
namespace {

using namespace std::chrono_literals;
using essai::MoteurFaux;
using protocole::EvenementMoteur;

// The pid is kept apart from the pilot, so a test can still check the process once the pilot has
// been released.
struct Demarre {
    std::shared_ptr<MoteurBaresip> pilote;
    commun::taches::Recepteur<EvenementMoteur> evenements;
    pid_t pid = 0;
};

// Throws instead of using ASSERT_*, which needs a function returning void; GoogleTest reports the
// exception as a failure of the test.
Demarre demarrer(const MoteurFaux& faux) {
    auto demarre = demarrer_moteur_baresip(MoteurFaux::executable(), faux.dossier(), faux.port());
    if (!demarre) throw std::runtime_error(demarre.erreur());
    // The process id file is how the tests learn the child's id, as the orphan clean-up does.
    const auto pid = protocole::lire_decimal_u32(essai::lire_texte(faux.dossier() / orphelins::FICHIER_PID));
    if (!pid) throw std::runtime_error("baresip.pid absent");
    return {std::move(demarre->pilote), std::move(demarre->evenements), static_cast<pid_t>(*pid)};
}

std::chrono::milliseconds depuis(std::chrono::steady_clock::time_point debut) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - debut);
}

TEST(PiloteMoteur, CommandesEtArretPoli) {
    // The fake refuses each "callfind" with this text, as if no call had the id asked for.
    MoteurFaux faux("callfind refuser call not found\n");
    auto m = demarrer(faux);
    auto reponse = m.pilote->envoyer_commande(commandes::Numeroter{"sip:1@x"});
    // An answer that does not come in time becomes the error "rien", so a timeout fails the check
    // like a refusal would.
    EXPECT_TRUE(reponse.attendre_pour(essais::ATTENTE_MAX).value_or(commun::erreur("rien")));
    // An order on an unknown call: the "callfind" refusal is the answer, "mute" never goes out.
    auto muet = m.pilote->envoyer_commande(commandes::CouperMicro{"c9", true});
    auto resultat = muet.attendre_pour(essais::ATTENTE_MAX).value_or(commun::erreur("rien"));
    ASSERT_FALSE(resultat);
    EXPECT_EQ(resultat.erreur(), "call not found");
    // Commands carry numbered tokens: the dial took t1 and "callfind" t2, so a "mute" that went
    // out would be t3.
    EXPECT_TRUE(faux.lignes("recu t3").empty());

    const auto debut = std::chrono::steady_clock::now();
    m.pilote->arreter_moteur_et_attendre(10s);
    EXPECT_LT(depuis(debut), 5s) << "le moteur qui quitte seul n'a pas à attendre le délai";
    EXPECT_TRUE(essai::processus_fini(m.pid));
    EXPECT_FALSE(std::filesystem::exists(faux.dossier() / orphelins::FICHIER_PID));
    EXPECT_EQ(faux.lignes("quitte").size(), 1u);

    // A second stop finds no child: it deletes nothing and returns at once.
    essai::ecrire_texte(faux.dossier() / orphelins::FICHIER_PID, "1");
    // With the child already gone, the file holding "1" must be left alone, since it may by now
    // name an engine that is not this pilot's.
    m.pilote->arreter_moteur_et_attendre(10s);
    EXPECT_TRUE(std::filesystem::exists(faux.dossier() / orphelins::FICHIER_PID));
    // The stop event was queued during the first stop and is still there to be read.
    EXPECT_EQ(m.evenements.recevoir_pour(essais::ATTENTE_MAX), (std::optional<EvenementMoteur>{protocole::MoteurArrete{}}));
    // A command sent after the stop still gets an answer, the MOTEUR_ARRETE error, rather than
    // leaving its caller waiting.
    auto tardive = m.pilote->envoyer_commande(commandes::RaccrocherAppel{"c1"});
    resultat = tardive.attendre_pour(essais::ATTENTE_MAX).value_or(commun::erreur("rien"));
    ASSERT_FALSE(resultat);
    EXPECT_EQ(resultat.erreur(), connexion::MOTEUR_ARRETE);
}

TEST(PiloteMoteur, MoteurQuiIgnoreQuit) {
    MoteurFaux faux("quit ignorer\n");
    auto m = demarrer(faux);
    const auto debut = std::chrono::steady_clock::now();
    m.pilote->arreter_moteur_et_attendre(300ms);
    const auto duree = depuis(debut);
    EXPECT_GE(duree, 300ms);
    // The bound adds up the delay passed to the call, the one-second grace before the kill, and
    // two seconds of margin for a slow machine.
    EXPECT_LT(duree, 300ms + 1s + 2s);
    EXPECT_TRUE(faux.attendre_ligne("recu t1 quit"));
    EXPECT_TRUE(essai::processus_fini(m.pid));
}

TEST(PiloteMoteur, ArretSansAttendre) {
    MoteurFaux faux("quit ignorer\n");
    auto m = demarrer(faux);
    const auto debut = std::chrono::steady_clock::now();
    // The call returns while the engine is still alive; the grace second and the kill happen
    // behind it. The 900 ms limit tells the two apart, with 100 ms of tolerance on the full
    // second.
    m.pilote->arreter_moteur();
    EXPECT_LT(depuis(debut), 900ms) << "l'arrêt n'attend pas la seconde de grâce";
    EXPECT_TRUE(essai::attendre_que([&] { return essai::processus_fini(m.pid); }));
    EXPECT_GE(depuis(debut), 900ms) << "tué avant sa seconde de grâce";
}

TEST(PiloteMoteur, LacherLeDernierDetenteurArreteLeMoteur) {
    MoteurFaux faux("quit ignorer\n");
    auto m = demarrer(faux);
    // A second owner, held through the base type. Releasing the first must leave the engine
    // running; releasing the last one stops it.
    std::shared_ptr<PiloteMoteur> autre = m.pilote;
    m.pilote.reset();
    EXPECT_FALSE(essai::processus_fini(m.pid));
    autre.reset();
    EXPECT_EQ(m.evenements.recevoir_pour(essais::ATTENTE_MAX), (std::optional<EvenementMoteur>{protocole::MoteurArrete{}}));
    // The stop event comes first and the channel closes after it, so a reader sees the reason
    // before the end.
    EXPECT_TRUE(essai::attendre_que([&] { return m.evenements.ferme(); }));
    EXPECT_TRUE(essai::attendre_que([&] { return essai::processus_fini(m.pid); }));
}

TEST(PiloteMoteur, OperationsReseauSansEffet) {
    MoteurFaux faux;
    auto m = demarrer(faux);
    EXPECT_TRUE(m.pilote->reseau_change("192.0.2.1"));
    EXPECT_TRUE(m.pilote->reseau_change(std::nullopt));
    EXPECT_FALSE(m.pilote->reinscrire_pendant_sonnerie("192.0.2.1"));
    EXPECT_FALSE(m.pilote->sonder_flux_sip("sip:a@b", "sip:a@b;transport=tcp"));
    EXPECT_EQ(m.pilote->etat_sonde_flux(), 0);
    EXPECT_FALSE(m.pilote->reinscrire_connexions_neuves(std::nullopt));
    m.pilote->arreter_moteur_et_attendre(10s);
    // "quit" carries the first token, t1, and is the only command received, which proves that none
    // of the network calls above sent anything to the engine.
    EXPECT_EQ(faux.lignes("recu"), std::vector<std::string>{"recu t1 quit  en_attente=0"});
}

TEST(PiloteMoteur, ExecutableDuMoteur) {
    // A null or empty first argument falls back to the second; otherwise the first one wins.
    EXPECT_EQ(executable_moteur(nullptr, "/opt/q/moteur"), "/opt/q/moteur");
    EXPECT_EQ(executable_moteur("", "/opt/q/moteur"), "/opt/q/moteur");
    EXPECT_EQ(executable_moteur("/usr/bin/baresip", "/opt/q/moteur"), "/usr/bin/baresip");

    faux::DossierTemporaire dossier;
    const auto non_executable = dossier / "moteur";
    essai::ecrire_texte(non_executable, "#!/bin/sh\n");
    ::chmod(non_executable.c_str(), 0600);
    // Refused in turn: two relative paths, a folder, a file without the execute permission and a
    // path that does not exist.
    const std::filesystem::path refuses[] = {"baresip", "./tests/baresip-faux", dossier.chemin(),
                                             non_executable, dossier / "absent"};
    for (const auto& chemin : refuses) {
        SCOPED_TRACE(chemin);
        auto verifie = verifier_executable_moteur(chemin);
        ASSERT_FALSE(verifie);
        EXPECT_EQ(verifie.erreur(), "moteur SIP introuvable (" + chemin.string() + ")");
        // The start reports the same error as the check, so the caller is told about the missing
        // program and not about the control port.
        auto demarre = demarrer_moteur_baresip(chemin, dossier.chemin(), 1);
        ASSERT_FALSE(demarre);
        EXPECT_EQ(demarre.erreur(), verifie.erreur());
    }
    EXPECT_TRUE(verifier_executable_moteur(MoteurFaux::executable()));
}

TEST(PiloteMoteur, PortDeControleMuet) {
    // The fake starts and writes its "pret" line but does not listen on its control port, so the
    // pilot gives up with MOTEUR_MUET.
    MoteurFaux faux("sans_ecoute\n");
    auto demarre = demarrer_moteur_baresip(MoteurFaux::executable(), faux.dossier(), faux.port());
    ASSERT_FALSE(demarre);
    EXPECT_EQ(demarre.erreur(), connexion::MOTEUR_MUET);
    const auto pret = faux.lignes("pret ");
    ASSERT_EQ(pret.size(), 1u);
    // The id comes from the journal, after the five characters of "pret ", because a failed start
    // hands back no pilot. It must leave neither a running child nor a pid file.
    EXPECT_TRUE(essai::processus_fini(std::stoi(pret[0].substr(5)))) << "l'enfant survit à l'échec";
    EXPECT_FALSE(std::filesystem::exists(faux.dossier() / orphelins::FICHIER_PID));
}

}  // namespace
}  // namespace quorlin::moteur::pilote
