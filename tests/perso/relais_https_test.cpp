// The fake relay as the messaging client reaches it: HTTPS on loopback, the account named by the
// bearer token, bodies and replies in JSON.

#include <gtest/gtest.h>

#include "chiffrement_perso/appareil.hpp"
#include "commun/http.hpp"
#include "faux/relais_e2e.hpp"
#include "faux/serveur_https.hpp"
#include "outils.hpp"

namespace quorlin::perso {
namespace {

using namespace appareil;

TEST(RelaisHttps, DeuxComptesConversent) {
    faux::ServeurHttps serveur;
    faux::RelaisE2e relais;
    faux::servir_relais_e2e(serveur, relais);
    relais.accepter_jeton("jeton-a", "alice");
    relais.accepter_jeton("jeton-b", "bob");
    commun::http::ConfigurationClient configuration;
    configuration.fichier_ac = serveur.fichier_ac();
    auto http = commun::http::Client::creer(configuration).valeur();
    const auto transport = [&](std::string jeton) -> TransportE2e {
        return [&, jeton](const RequeteRelais& q) -> commun::Resultat<erreurs::ReponseRelais> {
            commun::http::Requete r;
            r.methode = q.methode;
            r.url = serveur.origine() + "/comptes/v2/e2e" + q.chemin;
            r.entetes.ajouter("Authorization", "Bearer " + jeton);
            if (q.corps) {
                r.entetes.ajouter("Content-Type", "application/json");
                r.corps_texte(q.corps->dump());
            }
            auto reponse = http->executer(std::move(r));
            if (!reponse) return commun::erreur(reponse.erreur().message);
            auto corps = Json::parse(reponse->texte(), nullptr, false);
            return erreurs::ReponseRelais{reponse->statut, corps.is_discarded() ? Json() : corps};
        };
    };
    const auto appareil = [&](const std::string& compte, const std::string& id, const std::string& jeton) {
        ContexteAppareil c;
        c.client = client::creer_client_premier_appareil(compte, id).valeur();
        c.transport = transport(jeton);
        return c;
    };
    ContexteAppareil alice = appareil("alice", "pc", "jeton-a");
    ContexteAppareil bob = appareil("bob", "tel", "jeton-b");
    ContexteAppareil intrus = appareil("eve", "x", "jeton-inconnu");
    ASSERT_TRUE(publier_appareil(alice).ok());
    ASSERT_TRUE(publier_appareil(bob).ok());
    EXPECT_EQ(publier_appareil(intrus).erreur(), ErreurService(erreurs::Statut{401, "session"}));

    ASSERT_TRUE(mls::groupe::Groupe::creer(*alice.client.stockage, essais::octets("conv"),
                                           client::construire_identite_credential(alice.client)).ok());
    alice.client.groupes["conv"] = {};
    ASSERT_TRUE(envoyer_requete_e2e(alice, "POST", "/conversations/conv/groupe", Json{{"appareilId", "pc"}}).ok());
    ASSERT_TRUE(ajouter_appareils(alice, "conv", {"bob"}).ok());
    Evenements e;
    ASSERT_TRUE(synchroniser_conversations(bob, e).ok());
    ASSERT_TRUE(envoyer_charge(alice, "conv", "texte", "salut", {}).ok());
    ASSERT_TRUE(synchroniser_conversations(bob, e).ok());
    ASSERT_FALSE(bob.historique.empty());
    EXPECT_EQ(bob.historique.back().contenu, "salut");
    EXPECT_TRUE(relais.refus().empty());  // everything the devices sent passed the relay's own checks
}

}  // namespace
}  // namespace quorlin::perso
