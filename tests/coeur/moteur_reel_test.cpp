// The whole chain on the real engine: the supervisor starts the engine stand-in (which runs
// Debian's baresip) on the files it wrote, registers both accounts against a registrar on
// loopback, and the snapshot shows what the registrar answered.

#include "coeur/banc_moteur.hpp"
#include "faux/registraire.hpp"

#include <gtest/gtest.h>

namespace quorlin::coeur::superviseur {
namespace {

using namespace std::chrono_literals;
using coeur::EtatInscription;

const std::filesystem::path RELAIS = std::filesystem::path(QR_BINAIRES) / "programmes" / "baresip-quorlin";

struct Cas {
    std::string nom;
    std::string mot_de_passe_standard, mot_de_passe_sip;
    EtatInscription standard, personnel;
    std::optional<std::string> detail_standard, detail_personnel;
};

TEST(MoteurReel, InscriptionEtRefus) {
    if (!std::filesystem::exists("/usr/bin/baresip") || !faux::Registraire::disponible() ||
        !std::filesystem::exists(RELAIS))
        GTEST_SKIP() << "baresip, kamailio ou baresip-quorlin absent";
    faux::Registraire registraire(std::map<std::string, std::string>{{"p-201", "pw-poste"}, {"alice", "secret-alice"}});
    const std::string domaine = "127.0.0.1:" + std::to_string(registraire.port());

    const Cas cas[] = {
        {"standard inscrit, compte SIP refusé", "pw-poste", "faux", EtatInscription::Inscrit, EtatInscription::Echec,
         std::nullopt, "Identifiants refusés par le Centrex (utilisateur ou mot de passe)."},
        {"standard refusé", "faux", "secret-alice", EtatInscription::Echec, EtatInscription::Inscrit,
         "Identifiants refusés par le standard (utilisateur ou mot de passe). Le standard est joignable en TCP mais "
         "refuse l'inscription.",
         std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        essai::BancMoteur banc(false, false, "", RELAIS);
        ASSERT_TRUE(coffre::comptes::ecrire_compte_standard(*banc.coffre, {domaine, "p-201", c.mot_de_passe_standard}));
        ASSERT_TRUE(coffre::comptes::ecrire_compte_sip(*banc.coffre, {"alice", c.mot_de_passe_sip, domaine, "", "",
                                                                      "Alice", "tcp"}));
        {
            std::lock_guard verrou(banc.coeur->verrou);
            banc.coeur->etat.compte_sip_configure = true;
            banc.coeur->etat.veille.adresse_reseau = "127.0.0.1";
        }
        lancer_superviseur(banc.coeur);
        const bool fini = banc.attendre(
            [&](auto& e) { return e.standard.etat == c.standard && e.inscription_etat == c.personnel; });
        EXPECT_TRUE(fini) << banc.lire([](auto& e) {
            return e.standard.detail.value_or("-") + " | " + e.inscription_detail.value_or("-");
        });
        if (!fini) continue;
        banc.lire([&](auto& e) {
            EXPECT_EQ(e.standard.detail, c.detail_standard);
            EXPECT_EQ(e.inscription_detail, c.detail_personnel);
            return 0;
        });
        // The page sees it in the snapshot.
        const std::string texte = c.standard == EtatInscription::Inscrit ? "inscrit" : "echec";
        EXPECT_TRUE(moteur::essai::attendre_que([&] {
            const auto etats = banc.pont->etats();
            return !etats.empty() && etats.back().at("standard").at("etat") == texte;
        }));
    }
}

}  // namespace
}  // namespace quorlin::coeur::superviseur
