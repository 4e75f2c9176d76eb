// The end of an occupant session the switchboard refused, from the fake's real refusal.

#include "standard/occupant.hpp"

#include "coffre/comptes.hpp"
#include "faux/coeur_essai.hpp"
#include "faux/standard.hpp"
#include "standard/client_standard.hpp"

#include <gtest/gtest.h>

namespace quorlin::standard::occupant {
namespace {

namespace cs = client_standard;

// The client and the switchboard hold different occupant tokens, so an ordinary request is refused
// with 401. terminer_session_occupant then acts on that refusal: it removes the token, the person
// and the messages, but keeps the shared flag and the station's name.
TEST(SessionOccupant, RefusTermineLaSessionUneFois) {
    faux::Standard standard;
    faux::CoeurEssai essai;
    const coffre::comptes::CompteStandard compte{"127.0.0.1:5070", "p-201", "pw-poste"};
    standard.ajouter_compte(compte.utilisateur, compte.motDePasse);
    standard.commander({{"commande", "occupant"}, {"utilisateur", "p-201"}, {"jeton", std::string(16, 'n')}});
    cs::definir_configuration_standard({standard.adresse_appairage(), standard.fichier_ac()});
    ASSERT_TRUE(coffre::comptes::ecrire_compte_standard(*essai.coffre, compte));
    // The token is held twice, in coffre and by the client under the user's name, so both are set
    // to imitate an open session.
    essai.coffre->poser("occupant-poste", std::string(16, 'v'));
    cs::definir_jeton_occupant(compte.utilisateur, std::string(16, 'v'));
    {
        std::lock_guard verrou(essai.coeur->verrou);
        auto& lien = essai.coeur->etat.lien;
        lien.occupant = coeur::coeur::OccupantPoste{.partage = true, .poste = "Accueil",
                                             .personne = coeur::coeur::ReferenceOccupant{"m-1", "Inès"}, .fin = std::nullopt};
        // These values are filled in so that the empty ones checked later can only come from the
        // clearing.
        lien.messages_poste.resize(3);
        lien.curseurs_messages[""] = "c-9";
        lien.releves_appliques.insert("");
        lien.fil_notifie = "fil-1";
    }

    // Without a refusal nothing happens.
    EXPECT_FALSE(terminer_session_occupant(*essai.coeur));
    EXPECT_TRUE(essai.pont->etats().empty());

    auto lien = cs::obtenir_lien_poste(*essai.coeur);
    ASSERT_TRUE(lien);
    commun::http::Requete requete;
    requete.url = lien->origine + "/postes/annuaire";
    // The refusal has to come from a request sent this way: nothing else passes the 401 on to
    // terminer_session_occupant, which receives only coeur.
    auto reponse = cs::executer_requete_standard(*cs::client_http_standard(false), std::move(requete), lien->compte);
    ASSERT_TRUE(reponse);
    ASSERT_EQ(reponse->statut, 401);

    EXPECT_TRUE(terminer_session_occupant(*essai.coeur));
    EXPECT_FALSE(essai.coffre->entrees().contains("occupant-poste"));
    {
        std::lock_guard verrou(essai.coeur->verrou);
        const auto& l = essai.coeur->etat.lien;
        ASSERT_TRUE(l.occupant);
        EXPECT_TRUE(l.occupant->partage);
        EXPECT_EQ(l.occupant->poste, "Accueil");
        EXPECT_FALSE(l.occupant->personne);
        EXPECT_EQ(l.occupant->fin, "Votre session sur ce poste est terminée : identifiez-vous de nouveau.");
        EXPECT_TRUE(l.messages_poste.empty());
        EXPECT_TRUE(l.curseurs_messages.empty());
        // The next poll's messages are not notified.
        EXPECT_TRUE(l.releves_appliques.empty());
        EXPECT_FALSE(l.fil_notifie);
        // Emptying the messages counts as one revision.
        EXPECT_EQ(l.revision_messages_poste, 1u);
    }
    ASSERT_EQ(essai.pont->etats().size(), 1u);
    // The station link is woken at once.
    EXPECT_TRUE(essai.coeur->signal_lien_standard.attendre_pour(std::chrono::milliseconds(0)));
    // The first call used up the refusal, so a second one returns false and publishes no further
    // state.
    EXPECT_FALSE(terminer_session_occupant(*essai.coeur));
    EXPECT_EQ(essai.pont->etats().size(), 1u);
}

}  // namespace
}  // namespace quorlin::standard::occupant
