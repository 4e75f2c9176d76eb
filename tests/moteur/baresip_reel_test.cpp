// The real engine (Debian's baresip 1.0.0) against a registrar on loopback: what that version
// already shares with the engine the phone drives — the configuration we write, the control
// connection, replies by token, accounts added and removed, registration events, "quit", and a
// leftover engine stopped at the next start.

#include "faux/attente.hpp"
#include "faux/port_tenu.hpp"
#include "faux/registraire.hpp"
#include "moteur/configuration.hpp"
#include "moteur/moteur_essai.hpp"
#include "moteur/orphelins.hpp"
#include "moteur/pilote.hpp"

#include <gtest/gtest.h>

namespace quorlin::moteur {
namespace {

using namespace std::chrono_literals;
using protocole::EvenementMoteur;
using protocole::InscriptionCompte;

constexpr const char* BARESIP = "/usr/bin/baresip";

class BaresipReel : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(BARESIP) || !faux::Registraire::disponible())
            GTEST_SKIP() << "baresip ou kamailio absent (paquets baresip-core et kamailio)";
    }

    // The engine folder as the supervisor writes it, on loopback. baresip 1.0.0 looks for its
    // modules in the working folder unless told where they are; the engine stand-in adds that line.
    std::uint16_t ecrire_configuration() {
        configuration::ParametresMoteur parametres;
        parametres.dossier_moteur = dossier;
        parametres.dossier_enregistrements = donnees / "enregistrements-en-cours";
        parametres.adresse_locale = "127.0.0.1";
        auto port = configuration::ecrire_configuration_moteur(parametres);
        if (!port) throw std::runtime_error(port.erreur());
        port_tenu = faux::PortTenu(*port);
        std::ofstream(dossier / "config", std::ios::app) << "module_path             /usr/lib/baresip/modules\n";
        return *port;
    }

    faux::DossierTemporaire donnees;
    std::filesystem::path dossier = donnees / "moteur";
    faux::PortTenu port_tenu;   // the control port, held for baresip
};

// The next event, within a delay generous for a loaded machine.
std::optional<EvenementMoteur> prochain(commun::taches::Recepteur<EvenementMoteur>& evenements) {
    return evenements.recevoir_pour(essais::ATTENTE_MAX);
}

connexion::ResultatMoteur resultat(commandes::ReponseMoteur reponse) {
    return reponse.attendre_pour(essais::ATTENTE_MAX).value_or(commun::erreur("pas de réponse"));
}

TEST_F(BaresipReel, CommandesInscriptionEtQuit) {
    faux::Registraire registraire(std::map<std::string, std::string>{{"alice", "secret-alice"}});
    const std::string domaine = "127.0.0.1:" + std::to_string(registraire.port());
    const std::uint16_t port = ecrire_configuration();
    auto demarre = pilote::demarrer_moteur_baresip(BARESIP, dossier, port);
    ASSERT_TRUE(demarre) << demarre.erreur();
    auto& moteur = *demarre->pilote;
    auto& evenements = demarre->evenements;
    const auto pid = protocole::lire_decimal_u32(essai::lire_texte(dossier / orphelins::FICHIER_PID));
    ASSERT_TRUE(pid);

    // Replies come back by token: a refusal carries the engine's own text.
    auto refus = resultat(moteur.envoyer_commande(commandes::ReglerStunCompte{"sip:x@y", std::nullopt}));
    ASSERT_FALSE(refus);
    EXPECT_EQ(refus.erreur(), "command not found (uastun)\n");

    const coffre::comptes::CompteSip alice{"alice", "secret-alice", domaine, "", "", "Alice", "tcp"};
    auto ajout = resultat(moteur.envoyer_commande(
        commandes::AjouterCompte{configuration::composer_ligne_compte(alice, 600)}));
    ASSERT_TRUE(ajout) << ajout.erreur();
    EXPECT_NE(ajout->find("sip:alice@" + domaine), std::string::npos) << *ajout;
    const std::string aor_alice = "sip:alice@" + domaine;
    EXPECT_EQ(prochain(evenements), (EvenementMoteur{InscriptionCompte{false, true, std::nullopt, aor_alice}}));
    EXPECT_EQ(prochain(evenements), (EvenementMoteur{InscriptionCompte{true, false, "200 OK", aor_alice}}));

    const coffre::comptes::CompteSip intrus{"bob", "faux", domaine, "", "", "", "udp"};
    auto ajout_intrus = resultat(moteur.envoyer_commande(
        commandes::AjouterCompte{configuration::composer_ligne_compte(intrus, 600)}));
    ASSERT_TRUE(ajout_intrus) << ajout_intrus.erreur();
    const std::string aor_intrus = "sip:bob@" + domaine;
    EXPECT_EQ(prochain(evenements), (EvenementMoteur{InscriptionCompte{false, true, std::nullopt, aor_intrus}}));
    EXPECT_EQ(prochain(evenements),
              (EvenementMoteur{InscriptionCompte{false, false, "401 Unauthorized", aor_intrus}}));

    auto retrait = resultat(moteur.envoyer_commande(commandes::RetirerCompte{aor_alice + ";transport=tcp"}));
    ASSERT_TRUE(retrait) << retrait.erreur();
    EXPECT_NE(retrait->find("deleting ua: " + aor_alice), std::string::npos) << *retrait;

    // "quit" with the exit path's delay: the engine unregisters, reports its own end (SHUTDOWN,
    // EXIT) and goes before it would be killed; then the connection ends.
    moteur.arreter_moteur_et_attendre(1500ms);
    EXPECT_TRUE(essai::processus_fini(static_cast<pid_t>(*pid)));
    EXPECT_FALSE(std::filesystem::exists(dossier / orphelins::FICHIER_PID));
    int arrets = 0;
    while (auto e = prochain(evenements))
        if (std::holds_alternative<protocole::MoteurArrete>(*e)) ++arrets;
    EXPECT_EQ(arrets, 3) << "SHUTDOWN et EXIT du moteur, puis la fin de la connexion";
}

TEST_F(BaresipReel, MoteurLaisseParUneSessionPrecedente) {
    const std::uint16_t port = ecrire_configuration();
    // An engine started by an earlier run that ended without stopping it.
    auto ancien = plateforme::processus::lancer(BARESIP, {"-f", dossier.string()});
    ASSERT_TRUE(ancien) << ancien.erreur();
    orphelins::ecrire_pid_moteur(dossier, ancien->pid());
    ASSERT_TRUE(connexion::connecter_port_controle(port, ancien->pid())) << "baresip ne démarre pas";

    EXPECT_EQ(orphelins::arreter_moteurs_orphelins(dossier, 1), 1u);
    EXPECT_TRUE(essai::processus_fini(ancien->pid()));
    EXPECT_FALSE(std::filesystem::exists(dossier / orphelins::FICHIER_PID));
}

}  // namespace
}  // namespace quorlin::moteur
