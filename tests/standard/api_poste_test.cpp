// The guarded switchboard requests, caller commands, conference and parking, against the fake
// switchboard.

#include "standard/api_poste.hpp"

#include "coffre/comptes.hpp"
#include "faux/coeur_essai.hpp"
#include "faux/standard.hpp"
#include "standard/client_standard.hpp"
#include "poste_essai.hpp"

#include <gtest/gtest.h>

namespace quorlin::standard::api_poste {
namespace {

namespace cs = client_standard;
using Json = faux::Standard::Json;
using Requete = std::vector<std::vector<std::string>>;

const auto& COMPTE = essais::COMPTE_POSTE;

struct BancApi : faux::CoeurEssai {
    faux::Standard standard;
    BancApi() {
        essais::joindre_standard(standard);
        (void)coffre::comptes::ecrire_compte_standard(*coffre, COMPTE);
    }
    void appel(std::string id, std::optional<std::string> moteur, bool standard_, coeur::appel::PhaseAppel phase,
               std::optional<std::string> organisation = {}) {
        coeur::appel::Appel a;
        a.id = std::move(id);
        a.idMoteur = std::move(moteur);
        a.viaStandard = standard_;
        a.phase = phase;
        a.organisation = std::move(organisation);
        std::lock_guard verrou(coeur->verrou);
        coeur->etat.appels.push_back(std::move(a));
    }
    Json derniere() { return standard.requetes().back(); }
};

TEST(ApiPoste, CheminsNormalises) {
    struct Cas {
        std::string chemin;
        std::optional<std::string> attendu;
    };
    const Cas cas[] = {
        {"/postes/notes", "/postes/notes"},
        {"/postes/./notes", "/postes/notes"},
        {"/postes/x/../notes", "/postes/notes"},
        {"/postes/%6eotes", "/postes/notes"},
        {"/postes/notes/%2e%2e/appel/conference", "/postes/appel/conference"},
        {"/postes/../../../postes/fiche", "/postes/fiche"},
        {"/postes//notes", std::nullopt},
        {"/postes/notes/", std::nullopt},
        {"/postes\\notes", std::nullopt},
        {"/postes/notes%2f..%2fappel", std::nullopt},
        {"/postes/notes%5c", std::nullopt},
        {"/postes/notes%2", std::nullopt},
        {"/postes/notes?x=1", std::nullopt},
        {"/postes/notes#x", std::nullopt},
        {"postes/notes", std::nullopt},
        {"/postes/no\ttes", std::nullopt},
    };
    for (const auto& c : cas) EXPECT_EQ(normaliser_chemin(c.chemin), c.attendu) << c.chemin;
}

TEST(ApiPoste, PairesAutoriseesEtRefus) {
    BancApi banc;
    // The pairs the page may use itself, each sent to the listed path.
    const std::pair<std::string, std::string> servies[] = {
        {"GET", "/postes/transcription"}, {"GET", "/postes/historique"}, {"POST", "/postes/historique/vus"},
        {"GET", "/postes/notes"},         {"POST", "/postes/notes"},     {"GET", "/postes/etiquettes"},
        {"GET", "/postes/recherche"},     {"GET", "/postes/modeles-sms"}, {"GET", "/postes/parcage"},
        {"GET", "/postes/enregistrement"}, {"GET", "/postes/vocal"},     {"GET", "/postes/supervision"},
        {"GET", "/postes/./x/../notes"},
    };
    for (const auto& [methode, chemin] : servies) {
        const auto reponse = api_poste(banc.coeur, methode, chemin, {}, std::nullopt);
        ASSERT_TRUE(reponse) << chemin << " " << reponse.erreur();
        EXPECT_EQ(banc.derniere()["methode"], methode);
        EXPECT_EQ(banc.derniere()["chemin"], normaliser_chemin(chemin).value()) << chemin;
    }

    struct Refus {
        std::string methode;
        std::string chemin;
        Requete requete;
    };
    const Refus refus[] = {
        {"get", "/postes/notes", {}},
        {"DELETE", "/postes/appel/conference", {}},
        {"DELETE", "/postes/notes", {}},
        {"PUT", "/postes/presence", {}},
        {"POST", "/postes/appel/conference", {}},
        {"POST", "/postes/notes/%2e%2e/appel/parquer", {}},
        {"GET", "/postes/fiche", {}},
        {"GET", "/postes/%66iche", {}},
        {"GET", "/postes/historique/../client", {}},
        {"GET", "/postes/repondre", {}},
        {"GET", "/postes/appel", {}},  // 13 bytes: not a dedicated path, but not listed either
        {"GET", "/postes/presence", {}},
        {"GET", "/postes/occupants", {}},
        {"GET", "/autre/notes", {}},
        {"GET", "/postes//notes", {}},
        {"GET", "/postes\\notes", {}},
        {"GET", "/postes/notes?limite=1", {}},
        {"GET", "https://ailleurs.example/postes/notes", {}},
        {"GET", "/postes/notes", {{"cle", "1"}}},
        {"GET", "/postes/notes", {{"Limite", "1"}}},
        {"GET", "/postes/notes", {{"limite", std::string(257, 'a')}}},
        {"GET", "/postes/notes", {{"q", "a\x01"}}},
        {"GET", "/postes/notes", {{"q"}}},
    };
    const auto envoyees = banc.standard.requetes().size();
    for (const auto& r : refus) {
        const auto reponse = api_poste(banc.coeur, r.methode, r.chemin, r.requete, std::nullopt);
        ASSERT_FALSE(reponse) << r.methode << " " << r.chemin;
        EXPECT_EQ(reponse.erreur(), "Demande non prévue par l'application.");
    }
    EXPECT_EQ(banc.standard.requetes().size(), envoyees);

    // A body too large is refused before it is sent.
    EXPECT_EQ(api_poste(banc.coeur, "POST", "/postes/notes", {}, Json{{"texte", std::string(4100, 'a')}}).erreur(),
              "Texte trop long pour le standard.");
    EXPECT_EQ(banc.standard.requetes().size(), envoyees);
}

TEST(ApiPoste, RequeteEtReponses) {
    BancApi banc;
    const Requete requete{{"q", "é t"}, {"avant", ""}, {"limite", std::string(256, '9')}, {"q", "&="}};
    auto reponse = api_poste(banc.coeur, "GET", "/postes/historique", requete, std::nullopt);
    ASSERT_TRUE(reponse);
    EXPECT_EQ(banc.derniere()["requete"], "q=%C3%A9+t&limite=" + std::string(256, '9') + "&q=%26%3D");
    EXPECT_EQ(reponse->statut, 200);

    banc.standard.incident({{"chemin", "/postes/notes"}, {"statut", 404}, {"corps", R"({"erreur":"non"})"}});
    reponse = api_poste(banc.coeur, "GET", "/postes/notes", {}, std::nullopt);
    ASSERT_TRUE(reponse);
    EXPECT_EQ(serialiser_reponse_standard(reponse->statut, reponse->corps), R"({"statut":404,"corps":{"erreur":"non"}})");
    banc.standard.incident({{"chemin", "/postes/notes"}, {"statut", 204}, {"corps", ""}});
    reponse = api_poste(banc.coeur, "GET", "/postes/notes", {}, std::nullopt);
    ASSERT_TRUE(reponse);
    EXPECT_TRUE(reponse->corps.is_null());
}

TEST(ApiPoste, AppelsNommesParLeMoteur) {
    BancApi banc;
    banc.appel("a-1", "moteur-1", true, coeur::appel::PhaseAppel::EnCours, "org-appel");
    banc.appel("a-2", std::nullopt, true, coeur::appel::PhaseAppel::Sonne);

    ASSERT_TRUE(consulter_appel_standard(banc.coeur, "/postes/fiche", "a-1", std::nullopt, "org-page"));
    EXPECT_EQ(banc.derniere()["requete"], "appel=moteur-1&organisation=org-appel");
    ASSERT_TRUE(consulter_appel_standard(banc.coeur, "/postes/client", std::nullopt, "h-9", "org page"));
    EXPECT_EQ(banc.derniere()["requete"], "historique=h-9");
    EXPECT_EQ(consulter_appel_standard(banc.coeur, "/postes/fiche", "a-2", std::nullopt, std::nullopt).erreur(),
              "Appel inconnu.");
    EXPECT_EQ(consulter_appel_standard(banc.coeur, "/postes/fiche", std::nullopt, "h 9", std::nullopt).erreur(),
              "Fiche inconnue.");

    ASSERT_TRUE(repondre_client(banc.coeur, "a-1", std::nullopt, std::nullopt, Json{{"appel", "autre"}, {"texte", "x"}}));
    EXPECT_EQ(banc.derniere()["corps"], R"({"appel":"moteur-1","texte":"x","organisation":"org-appel"})");
    EXPECT_EQ(repondre_client(banc.coeur, "a-1", std::nullopt, std::nullopt, Json::array()).erreur(),
              "Demande non prévue par l'application.");
}

TEST(ApiPoste, ConferenceEtParcage) {
    BancApi banc;
    struct Cas {
        std::string cible;
        std::optional<std::string> attendue;
    };
    const Cas cas[] = {
        {" +33 (0)6.12-34 ", "+330612" "34"}, {" poste_12 ", "poste_12"}, {"parc-3", std::nullopt},
        {"nox-1", std::nullopt}, {"PARC-3", "PARC-3"}, {std::string(80, 'a'), std::string(80, 'a')},
        {std::string(81, 'a'), std::nullopt}, {"a b", std::nullopt}, {"   ", std::nullopt},
    };
    for (const auto& c : cas) {
        const auto n = normaliser_cible_conference(c.cible);
        if (c.attendue)
            EXPECT_EQ(n.valeur(), *c.attendue) << c.cible;
        else
            EXPECT_EQ(n.erreur(), "Ce participant ne peut pas être ajouté (numéro ou poste attendu).") << c.cible;
    }

    banc.appel("local", "moteur-0", false, coeur::appel::PhaseAppel::EnCours);
    banc.appel("a-1", "moteur-1", true, coeur::appel::PhaseAppel::EnCours);
    const auto envoyees = banc.standard.requetes().size();
    EXPECT_EQ(conference_ajouter(banc.coeur, "local", "201").erreur(), "Cet appel ne passe pas par le standard du cabinet.");
    EXPECT_EQ(conference_ajouter(banc.coeur, "absent", "201").erreur(), "Appel inconnu.");
    EXPECT_EQ(parquer(banc.coeur, "a-1", 0).erreur(), "Place : de 1 à 9.");
    EXPECT_EQ(parquer(banc.coeur, "a-1", 10).erreur(), "Place : de 1 à 9.");
    EXPECT_EQ(banc.standard.requetes().size(), envoyees);

    // One switchboard call: the relay knows which; with a second one on hold it is named.
    auto reponse = conference_ajouter(banc.coeur, "a-1", "06 12");
    ASSERT_TRUE(reponse);
    EXPECT_EQ(banc.derniere()["corps"], R"({"cible":"0612"})");
    banc.appel("a-2", "moteur-2", true, coeur::appel::PhaseAppel::Attente);
    ASSERT_TRUE(conference_ajouter(banc.coeur, "a-1", "202"));
    EXPECT_EQ(banc.derniere()["corps"], R"({"appel":"moteur-1","cible":"202"})");
    ASSERT_TRUE(conference_annuler(banc.coeur));
    EXPECT_EQ(banc.derniere()["methode"], "DELETE");
    EXPECT_EQ(conference_annuler(banc.coeur)->statut, 404);

    ASSERT_TRUE(parquer(banc.coeur, "a-1", 3));
    EXPECT_EQ(banc.derniere()["corps"], R"({"appel":"moteur-1","place":3})");
    ASSERT_TRUE(parquer(banc.coeur, "a-2", std::nullopt));
    EXPECT_EQ(banc.derniere()["corps"], R"({"appel":"moteur-2"})");
    reponse = parcage(banc.coeur);
    ASSERT_TRUE(reponse);
    ASSERT_EQ(reponse->corps["places"].size(), 2u);
    EXPECT_EQ(reponse->corps["places"][1]["place"], 1);
}

TEST(ApiPoste, ReprendreSansCompte) {
    BancApi banc;
    EXPECT_EQ(reprendre_appel_parque(banc.coeur, 0, std::nullopt, std::nullopt).erreur(), "Place : de 1 à 9.");
    EXPECT_EQ(reprendre_appel_parque(banc.coeur, 3, std::nullopt, std::nullopt).erreur(),
              "Ce poste n'est pas relié au standard du cabinet.");
}

}  // namespace
}  // namespace quorlin::standard::api_poste
