/*
 * Checks how each kind of engine command becomes one or two control messages, a name and its
 * parameter text, and what a sender without a connection answers. The first test compares whole
 * lists, so a missing, extra or misplaced message fails.
 */
#include "moteur/commandes.hpp"

#include <gtest/gtest.h>

namespace quorlin::moteur::commandes {
namespace {

using protocole::CommandeControle;
using Liste = std::vector<CommandeControle>;

TEST(CommandesMoteur, TraductionDeChaqueSorte) {
    struct Cas {
        CommandeMoteur commande;
        Liste attendu;
    };
    // Account removal and STUN changes keep only the address before the first ";". Commands whose
    // message has no room for a call id send "callfind" first and the action second, so their
    // order matters: muting c1 gives "callfind c1", then "mute yes". An absent value leaves the
    // parameter shorter or empty, and the largest numbers must come out in full.
    const Cas cas[] = {
        {AjouterCompte{"<sip:a@b;transport=tls>;auth_pass=x;regint=600"},
         {{"uanew", "<sip:a@b;transport=tls>;auth_pass=x;regint=600"}}},
        {RetirerCompte{"sip:a@b;transport=tls;x=y"}, {{"uadel", "sip:a@b"}}},
        {RetirerCompte{"sip:a@b"}, {{"uadel", "sip:a@b"}}},
        {ReglerStunCompte{"sip:a@b;transport=udp", "stun:s.example:3478"}, {{"uastun", "sip:a@b stun:s.example:3478"}}},
        {ReglerStunCompte{"sip:a@b;transport=udp", std::nullopt}, {{"uastun", "sip:a@b"}}},
        {RetirerTousComptes{}, {{"uadelall", ""}}},
        {Numeroter{"sip:0692123456@standard"}, {{"dial", "sip:0692123456@standard"}}},
        {Accepter{"c1"}, {{"accept", "c1"}}},
        {RaccrocherAppel{"c1"}, {{"hangup", "c1"}}},
        {RefuserOccupe{"c1"}, {{"hangup", "c1 scode=486 reason=Busy"}}},
        {RaccrocherRemplace{"c1"}, {{"hangup", "c1 scode=487 reason=Replaced"}}},
        {Reinscrire{600, 1}, {{"uareg", "600 1"}}},
        {Reinscrire{4294967295u, 18446744073709551615u}, {{"uareg", "4294967295 18446744073709551615"}}},
        {MettreEnAttente{"c1", true}, {{"hold", "c1"}}},
        {MettreEnAttente{"c1", false}, {{"resume", "c1"}}},
        {CouperMicro{"c1", true}, {{"callfind", "c1"}, {"mute", "yes"}}},
        {CouperMicro{"c1", false}, {{"callfind", "c1"}, {"mute", "no"}}},
        {EnvoyerTonalites{"c1", "12#"}, {{"callfind", "c1"}, {"sndcode", "12#"}}},
        {TransfererAveugle{"c1", "sip:2@x"}, {{"callfind", "c1"}, {"transfer", "sip:2@x"}}},
        {DebuterTransfertAssiste{"c1", "sip:3@x"}, {{"callfind", "c1"}, {"atransferstart", "sip:3@x"}}},
        {ExecuterTransfertAssiste{"c1"}, {{"callfind", "c1"}, {"atransferexec", ""}}},
        {AbandonnerTransfertAssiste{}, {{"atransferabort", ""}}},
        {ReunirAppels{}, {{"conference", ""}}},
        {ReglerNePasDeranger{true}, {{"dnd", "yes"}}},
        {ReglerNePasDeranger{false}, {{"dnd", "no"}}},
        {ReglerRenvoi{"0692000000"}, {{"cfu", "0692000000"}}},
        {ReglerRenvoi{std::nullopt}, {{"cfu", ""}}},
        {ChoisirMicro{"hw:1,0"}, {{"ausrc", "alsa,hw:1,0"}}},
        {ChoisirSortieAudio{"default"}, {{"auplay", "alsa,default"}}},
        {LireStatistiquesAudio{"c1"}, {{"callfind", "c1"}, {"audio_debug", ""}}},
    };
    for (const auto& c : cas) {
        // The index is the command's place in the variant, so two rows of the same kind, such as
        // hold and resume, show the same number.
        SCOPED_TRACE(c.commande.index());
        EXPECT_EQ(commandes_controle(c.commande), c.attendu);
    }
}

TEST(CommandesMoteur, ApresLaFinDeLaConnexion) {
    // No connection behind the sender: answered at once, never queued.
    const connexion::EmetteurRequetes requetes;
    auto reponse = traduire_commande_moteur(requetes, RaccrocherAppel{"c1"});
    // A zero delay passes only if the answer is already there. The outer check means that an
    // answer came, the inner one that it is a refusal.
    auto resultat = reponse.attendre_pour(std::chrono::milliseconds(0));
    ASSERT_TRUE(resultat);
    ASSERT_FALSE(*resultat);
    EXPECT_EQ(resultat->erreur(), connexion::MOTEUR_ARRETE);
}

}  // namespace
}  // namespace quorlin::moteur::commandes
