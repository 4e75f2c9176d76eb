// The relay client against the fake switchboard: the station's headers, the reply as it came,
// the refusal texts from the fake's real replies, the occupant session dropped on its refusal,
// replies that are not replies (cut, oversized), the link and the device identifier.

#include "standard/client_standard.hpp"

#include "coeur/appareil.hpp"
#include "coffre/comptes.hpp"
#include "commun/base64.hpp"
#include "faux/coeur_essai.hpp"
#include "faux/standard.hpp"
#include "poste_essai.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace quorlin::standard::client_standard {
namespace {

namespace http = commun::http;
using Json = faux::Standard::Json;

const auto& COMPTE = essais::COMPTE_POSTE;
const std::string JETON(16, 'j');

// A fake switchboard that knows the account, and the client configured to trust it.
struct Banc {
    faux::Standard standard;
    Banc() {
        essais::joindre_standard(standard);
    }
    commun::Resultat<ReponseStandard, ErreurStandard> get(const std::string& chemin,
                                                          const CompteStandard& compte = COMPTE) {
        http::Requete requete;
        requete.url = standard.origine() + chemin;
        return executer_requete_standard(*client_http_standard(false), std::move(requete), compte);
    }
    Json derniere() { return standard.requetes().back(); }
};

TEST(ClientStandard, EntetesDuPoste) {
    Banc banc;
    banc.standard.commander({{"commande", "donnee"}, {"nom", "annuaire"}, {"valeur", Json::object()}});

    auto sans = banc.get("/postes/annuaire");
    ASSERT_TRUE(sans);
    EXPECT_EQ(sans->statut, 200);
    auto recue = banc.derniere();
    EXPECT_EQ(recue["compte"], "p-201");
    EXPECT_EQ(recue["entetes"]["authorization"], "Basic cC0yMDE6cHctcG9zdGU=");
    EXPECT_EQ(recue["entetes"]["user-agent"], "Quorlin-Ruziz/0.2.12");
    EXPECT_FALSE(recue["entetes"].contains("x-occupant-poste"));

    banc.standard.commander({{"commande", "occupant"}, {"utilisateur", "p-201"}, {"jeton", JETON}});
    definir_jeton_occupant(COMPTE.utilisateur, JETON);
    ASSERT_EQ(banc.get("/postes/annuaire")->statut, 200);
    EXPECT_EQ(banc.derniere()["entetes"]["x-occupant-poste"], JETON);

    // A wrong password is the switchboard's refusal of the station, not a failed exchange.
    auto refuse = banc.get("/postes/annuaire", {COMPTE.serveur, COMPTE.utilisateur, "autre"});
    ASSERT_TRUE(refuse);
    EXPECT_EQ(refuse->statut, 401);
    EXPECT_EQ(traduire_erreur_standard(refuse->statut, refuse->corps).texte, POSTE_INCONNU);
}

TEST(ClientStandard, JetonOccupantAccepte) {
    struct Cas {
        std::string jeton;
        bool garde;
    };
    const Cas cas[] = {
        {std::string(15, 'a'), false},        {std::string(16, 'a'), true},
        {std::string(256, '~'), true},        {std::string(257, 'a'), false},
        {"jeton avec un espace", false},      {std::string(20, 'a') + "\x7f", false},
        {std::string(20, 'a') + "\xc3\xa9", false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.jeton);
        definir_jeton_occupant("p-9", std::string(16, 'x'));
        definir_jeton_occupant("p-9", c.jeton);
        EXPECT_EQ(lire_jeton_occupant("p-9"), c.garde ? std::optional(c.jeton) : std::nullopt);
    }
}

// Every row of the refusal table, from a reply the fake really sent.
TEST(ClientStandard, TextesDesRefusDepuisLeStandard) {
    struct Cas {
        int statut;
        std::string corps;
        std::string texte;
    };
    const Cas cas[] = {
        {400, "", "Demande refusée par le standard (texte vide ou illisible)."},
        {401, R"({"motif":"occupant_expire"})", "Votre session sur ce poste est terminée : identifiez-vous de nouveau."},
        {401, R"({"motif":"occupant"})",
         "Le standard ne reconnaît plus ce poste : refaites l'appairage avec un nouveau code."},
        {401, "", "Le standard ne reconnaît plus ce poste : refaites l'appairage avec un nouveau code."},
        {404, R"({"erreur":"destinataire introuvable"})", "Destinataire inconnu (ou d'un autre cabinet)."},
        {404, R"({"erreur":"organisation inconnue"})", "Cabinet inconnu de ce poste."},
        {404, "<html>introuvable</html>", "Cette fonction n'est pas encore en service sur le standard."},
        {409, R"({"motif":"sante_sans_hds"})",
         "Messagerie fermée pour cet établissement de santé : aucun message n'est écrit tant que l'hébergement "
         "des données de santé n'est pas en service."},
        {409, R"({"erreur":"aucun poste et aucune agence"})",
         "Aucun poste ne reçoit ce message : le destinataire n'a pas de poste."},
        {409, R"({"erreur":"ce poste n'a aucune agence ici"})",
         "Ce poste n'est rattaché à aucune agence : demandez au cabinet de le rattacher."},
        {409, R"({"erreur":"conflit","motif":"sante_sans_hds2"})", "Le standard a répondu 409."},
        {413, "", "Message trop long (2 000 caractères au plus)."},
        {429, "", "Trop de demandes au standard : nouvel essai dans une minute."},
        {503, "", "Le standard démarre : nouvel essai dans un instant."},
        {403, R"({"erreur":"aucun poste"})", "Le standard a répondu 403."},
        {500, "[1]", "Le standard a répondu 500."},
    };
    Banc banc;
    for (const auto& c : cas) {
        SCOPED_TRACE(std::to_string(c.statut) + " " + c.corps);
        banc.standard.incident({{"statut", c.statut}, {"corps", c.corps}});
        auto reponse = banc.get("/postes/annuaire");
        ASSERT_TRUE(reponse);
        ASSERT_EQ(reponse->statut, c.statut);
        const auto erreur = traduire_erreur_standard(reponse->statut, reponse->corps);
        EXPECT_EQ(erreur.texte, c.texte);
        EXPECT_EQ(erreur.statut, c.statut);
    }
}

TEST(ClientStandard, RefusDeLaSessionOccupant) {
    Banc banc;
    // The switchboard knows another session than the one the station holds.
    banc.standard.commander({{"commande", "occupant"}, {"utilisateur", "p-201"}, {"jeton", std::string(16, 'k')}});
    definir_jeton_occupant(COMPTE.utilisateur, JETON);
    auto refuse = banc.get("/postes/inconnu");
    ASSERT_TRUE(refuse);
    EXPECT_EQ(refuse->statut, 401);
    EXPECT_EQ(traduire_erreur_standard(refuse->statut, refuse->corps).texte, SESSION_TERMINEE);
    EXPECT_FALSE(lire_jeton_occupant(COMPTE.utilisateur));
    // The next request goes without the dropped token; one mark, taken once.
    (void)banc.get("/postes/inconnu");
    EXPECT_FALSE(banc.derniere()["entetes"].contains("x-occupant-poste"));
    EXPECT_TRUE(prendre_refus_occupant(COMPTE.utilisateur));
    EXPECT_FALSE(prendre_refus_occupant(COMPTE.utilisateur));

    // The same refusal of a request that carried no token ends no session: no mark.
    banc.standard.incident({{"statut", 401}, {"corps", R"({"motif":"occupant_expire"})"}});
    (void)banc.get("/postes/inconnu");
    EXPECT_FALSE(prendre_refus_occupant(COMPTE.utilisateur));

    // "occupant" alone is the station's refusal: the token stays, no mark.
    definir_jeton_occupant(COMPTE.utilisateur, JETON);
    banc.standard.incident({{"statut", 401}, {"corps", R"({"motif":"occupant"})"}});
    (void)banc.get("/postes/inconnu");
    EXPECT_EQ(lire_jeton_occupant(COMPTE.utilisateur), JETON);
    EXPECT_FALSE(prendre_refus_occupant(COMPTE.utilisateur));
}

TEST(ClientStandard, RepongeTelleQueRecue) {
    Banc banc;
    struct Cas {
        std::optional<std::string> etag;
        std::string corps;
        std::optional<std::string> etag_lu;
        std::string corps_lu;
    };
    const Cas cas[] = {
        {R"(W/"v7")", "{}", R"(W/"v7")", "{}"},
        {"", "a", "", "a"},
        {std::nullopt, "b", std::nullopt, "b"},
        {"v\xc3\xa9", "c", std::nullopt, "c"},
        {"\"1\"", "d\xff" "e\xc3", "\"1\"", "d\xef\xbf\xbd" "e\xef\xbf\xbd"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.corps_lu);
        Json incident{{"statut", 200}, {"corps_hex", commun::base64::encoder_hex(c.corps)}};
        if (c.etag) incident["entetes"] = {{"etag", *c.etag}};
        banc.standard.incident(incident);
        auto reponse = banc.get("/postes/annuaire");
        ASSERT_TRUE(reponse);
        EXPECT_EQ(reponse->etag, c.etag_lu);
        EXPECT_EQ(reponse->corps, c.corps_lu);
    }
    EXPECT_EQ(lire_etag("v\x01"), std::nullopt);
    EXPECT_EQ(lire_etag("a\tb"), "a\tb");
}

TEST(ClientStandard, EchangesSansReponseLisible) {
    Banc banc;
    const Json incidents[] = {
        {{"couper", true}},
        // Over the cap: refused while it arrives, never held whole.
        {{"statut", 200}, {"taille", TAILLE_MAX_REPONSE + 1}},
    };
    for (const auto& incident : incidents) {
        SCOPED_TRACE(incident.dump());
        banc.standard.incident(incident);
        auto reponse = banc.get("/postes/annuaire");
        ASSERT_FALSE(reponse);
        EXPECT_EQ(reponse.erreur(), erreur_standard_injoignable());
        EXPECT_EQ(reponse.erreur().texte, "Le standard ne répond pas : nouvel essai dans un instant.");
    }
    banc.standard.incident({{"statut", 200}, {"taille", TAILLE_MAX_REPONSE}});
    auto au_plus = banc.get("/postes/annuaire");
    ASSERT_TRUE(au_plus);
    EXPECT_EQ(au_plus->corps.size(), TAILLE_MAX_REPONSE);
}

TEST(ClientStandard, OrigineHttps) {
    struct Cas {
        std::string adresse;
        std::optional<std::string> origine;
    };
    const Cas cas[] = {
        {"https://appairage.exemple.re/postes/appairage", "https://appairage.exemple.re"},
        {"https://Relais.Exemple.re:8443", "https://relais.exemple.re:8443"},
        {"https://relais.exemple.re:443/", "https://relais.exemple.re"},
        {"http://relais.exemple.re", std::nullopt},
        {"https://moi@relais.exemple.re", std::nullopt},
        {"https://moi:secret@relais.exemple.re", std::nullopt},
        {"https:///postes", std::nullopt},
        {"relais.exemple.re", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.adresse);
        EXPECT_EQ(origine_https(c.adresse), c.origine);
    }
}

TEST(ClientStandard, LienDuPoste) {
    faux::CoeurEssai essai;
    const auto avant = configuration_standard();
    definir_configuration_standard({"https://appairage.exemple.re:8443/postes/appairage", std::nullopt});
    EXPECT_FALSE(obtenir_lien_poste(*essai.coeur));
    ASSERT_TRUE(coffre::comptes::ecrire_compte_standard(*essai.coffre, COMPTE));
    auto lien = obtenir_lien_poste(*essai.coeur);
    ASSERT_TRUE(lien);
    EXPECT_EQ(lien->origine, "https://appairage.exemple.re:8443");
    EXPECT_EQ(lien->compte, COMPTE);
    {
        std::lock_guard verrou(essai.coeur->verrou);
        essai.coeur->etat.lien.origine_relais = "https://relais.exemple.re";
    }
    EXPECT_EQ(obtenir_lien_poste(*essai.coeur)->origine, "https://relais.exemple.re");
    // A built-in address that is not https gives no link at all.
    {
        std::lock_guard verrou(essai.coeur->verrou);
        essai.coeur->etat.lien.origine_relais.reset();
    }
    definir_configuration_standard({"http://appairage.exemple.re/postes/appairage", std::nullopt});
    EXPECT_FALSE(obtenir_lien_poste(*essai.coeur));
    definir_configuration_standard(avant);
}

TEST(ClientStandard, IdentifiantAppareil) {
    struct Cas {
        std::optional<std::string> fichier;
        bool garde;
    };
    const Cas cas[] = {
        {R"( "abcd-EF_1234" )", true},
        {R"("abc")", false},
        {R"({"id":"abcdefgh12"})", false},
        {R"("abcdefgh/12")", false},
        {std::nullopt, false},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.fichier.value_or("(absent)"));
        faux::CoeurEssai essai;
        const auto chemin = essai.chemin("appareil.json");
        if (c.fichier) std::ofstream(chemin) << *c.fichier;
        const auto id = coeur::appareil::obtenir_identifiant_appareil(*essai.coeur);
        if (c.garde) {
            EXPECT_EQ(id, "abcd-EF_1234");
            continue;
        }
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(id[12], '4');
        std::ifstream f(chemin);
        const std::string ecrit{std::istreambuf_iterator<char>(f), {}};
        EXPECT_EQ(ecrit, "\"" + id + "\"");
        // Cached: the file no longer matters for this run.
        std::filesystem::remove(chemin);
        EXPECT_EQ(coeur::appareil::obtenir_identifiant_appareil(*essai.coeur), id);
    }
}

}  // namespace
}  // namespace quorlin::standard::client_standard
