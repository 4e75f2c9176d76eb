#include "coeur/noms.hpp"

#include "coeur/historique.hpp"
#include "commun/json.hpp"
#include "faux/coeur_essai.hpp"
#include "faux/serveur_https.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quorlin::coeur::noms {
namespace {

namespace fs = std::filesystem;
namespace json = commun::json;
using coeur::EntreeNom;

const std::vector<std::string> ORIGINES{"https://www.velmorand.example"};

TEST(CacheNoms, NoterNom) {
    CacheNoms cache;
    // A name of only blanks records nothing, not even through a link.
    EXPECT_FALSE(noter_nom(cache, "+262692000001", "  \t ", std::string("https://x/1"), 100));
    EXPECT_TRUE(cache.entrees.empty());

    EXPECT_TRUE(noter_nom(cache, "+262692000001", "  Léa Hoarau ", std::nullopt, 100));
    EXPECT_EQ(cache.entrees.at("+262692000001"), (EntreeNom{"Léa Hoarau", 100, std::nullopt}));

    // The same name again: only `vu` moves, nothing to write.
    EXPECT_FALSE(noter_nom(cache, "+262692000001", "Léa Hoarau", std::nullopt, 200));
    EXPECT_EQ(cache.entrees.at("+262692000001").vu, 200);

    // A link alone updates the existing entry and leaves `vu`; the same link again is no change.
    EXPECT_TRUE(noter_nom(cache, "+262692000001", "", std::string("https://v/fiche/1"), 300));
    EXPECT_EQ(cache.entrees.at("+262692000001"), (EntreeNom{"Léa Hoarau", 200, "https://v/fiche/1"}));
    EXPECT_FALSE(noter_nom(cache, "+262692000001", "", std::string("https://v/fiche/1"), 300));
    EXPECT_FALSE(noter_nom(cache, "+262692000001", "", std::string("   "), 300));
    // A link for a number the cache does not know creates nothing.
    EXPECT_FALSE(noter_nom(cache, "+262692000002", "", std::string("https://v/fiche/2"), 300));
    EXPECT_EQ(cache.entrees.size(), 1u);

    // A different name replaces the old one and keeps the link.
    EXPECT_TRUE(noter_nom(cache, "+262692000001", "Léa Payet", std::nullopt, 400));
    EXPECT_EQ(cache.entrees.at("+262692000001"), (EntreeNom{"Léa Payet", 400, "https://v/fiche/1"}));
}

TEST(CacheNoms, EvictionDuPlusAncien) {
    CacheNoms cache;
    for (std::size_t i = 0; i < NOMS_MAX; ++i)
        cache.entrees[std::string("+3361").append(std::to_string(i))] =
            EntreeNom{std::string("N").append(std::to_string(i)), 1000 + static_cast<std::int64_t>(i), std::nullopt};
    cache.entrees.at("+336134").vu = 5;  // seen longest ago, wherever it sits in the map
    EXPECT_TRUE(noter_nom(cache, "+33699999999", "Nouveau", std::nullopt, 9000));
    EXPECT_EQ(cache.entrees.size(), NOMS_MAX);
    EXPECT_FALSE(cache.entrees.contains("+336134"));
    EXPECT_TRUE(cache.entrees.contains("+33699999999"));
}

TEST(CacheNoms, RetenirEcritSeulementAuBesoinEtCompleteLHistorique) {
    faux::CoeurEssai essai;
    auto& coeur = *essai.coeur;
    essai.poser_historique({faux::CoeurEssai::ligne_manquee("a1", "0692 12 34 56")});
    const auto noms_qrp = essai.chemin("noms.qrp");

    EXPECT_TRUE(retenir_nom_appelant(coeur, "+262692123456", "Léa", std::string("https://v/f/9")));
    EXPECT_EQ(essai.lire_chiffre("noms.qrp"),
              R"({"entrees":{"+262692123456":{"nom":"Léa","vu":1700000000,"fiche":"https://v/f/9"}}})");
    {
        std::lock_guard verrou(coeur.verrou);
        EXPECT_EQ(coeur.etat.historique[0].nom, "Léa");
        EXPECT_EQ(coeur.etat.historique[0].fiche, "https://v/f/9");
        EXPECT_EQ(coeur.etat.revision_historique, 1u);
    }
    ASSERT_TRUE(essai.lire_chiffre("historique.qrp"));
    EXPECT_NE(essai.lire_chiffre("historique.qrp")->find("\"nom\":\"Léa\""), std::string::npos);

    // Confirmed again later: nothing to write, and the history has nothing left to complete.
    fs::remove(noms_qrp);
    essai.horloge->avancer(60'000);
    EXPECT_FALSE(retenir_nom_appelant(coeur, "+262692123456", "Léa", std::nullopt));
    EXPECT_FALSE(fs::exists(noms_qrp));
    {
        std::lock_guard verrou(coeur.cache_noms.verrou);
        EXPECT_EQ(coeur.cache_noms.valeur.entrees.at("+262692123456").vu, 1700000060);
    }
    // A new name is written; the history line keeps the name it already had.
    EXPECT_FALSE(retenir_nom_appelant(coeur, "+262692123456", "Léa Payet", std::nullopt));
    EXPECT_EQ(essai.lire_chiffre("noms.qrp"),
              R"({"entrees":{"+262692123456":{"nom":"Léa Payet","vu":1700000060,"fiche":"https://v/f/9"}}})");
}

TEST(Noms, NomComplet) {
    using O = std::optional<std::string>;
    struct Cas {
        O prenom, nom, attendu;
    };
    const Cas cas[] = {
        {" Léa ", " Hoarau ", "Léa Hoarau"},
        {"", "Hoarau", "Hoarau"},
        {std::nullopt, "Hoarau", "Hoarau"},
        {"Léa", std::nullopt, "Léa"},
        {"  ", "\t", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.prenom.value_or("-") + "|" + c.nom.value_or("-"));
        EXPECT_EQ(nom_complet(c.prenom, c.nom), c.attendu);
    }
}

TEST(Noms, LienFicheAutorise) {
    const std::string base = "https://www.velmorand.example/";
    struct Cas {
        std::string lien;
        std::optional<std::string> attendu;
    };
    const Cas cas[] = {
        {"/clients/12?onglet=contrats", "https://www.velmorand.example/clients/12?onglet=contrats"},
        {"  https://www.velmorand.example/c/1  ", "https://www.velmorand.example/c/1"},
        {"https://www.velmorand.example:443/c/1", "https://www.velmorand.example:443/c/1"},
        {base + std::string(2048 - base.size(), 'a'), base + std::string(2048 - base.size(), 'a')},
        // The origin's domain without "www.", and its sub-domains, in https without a port.
        {"https://velmorand.example/c/1", "https://velmorand.example/c/1"},
        {"https://crm.velmorand.example/c/1", "https://crm.velmorand.example/c/1"},
        {"https://a.b.velmorand.example/c/1", "https://a.b.velmorand.example/c/1"},
        {base + std::string(2049 - base.size(), 'a'), std::nullopt},
        {"//autre.example/c/1", std::nullopt},
        {"/\\autre.example/c/1", std::nullopt},
        {"ftp://www.velmorand.example/c/1", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"https://moi@www.velmorand.example/c/1", std::nullopt},
        {"https://moi:secret@crm.velmorand.example/c/1", std::nullopt},
        {"https://crm.velmorand.example:8443/c/1", std::nullopt},
        {"http://crm.velmorand.example/c/1", std::nullopt},
        {"http://www.velmorand.example/c/1", std::nullopt},
        {"https://autrevelmorand.example/c/1", std::nullopt},
        {"https://velmorand.example.autre.example/c/1", std::nullopt},
        {"clients/12", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.lien.substr(0, 60));
        EXPECT_EQ(lien_fiche_autorise(c.lien, ORIGINES), c.attendu);
    }
}

TEST(Noms, LienFicheAutoriseSelonLesOrigines) {
    struct Cas {
        std::vector<std::string> origines;
        std::string lien;
        std::optional<std::string> attendu;
    };
    const Cas cas[] = {
        {{}, "/c/1", std::nullopt},
        {{}, "https://www.velmorand.example/c/1", std::nullopt},
        // An origin that does not read is skipped, except as the base of a path.
        {{"pas une adresse", "https://www.velmorand.example"}, "https://www.velmorand.example/c/1",
         "https://www.velmorand.example/c/1"},
        {{"pas une adresse", "https://www.velmorand.example"}, "/c/1", std::nullopt},
        // A site on a port of its own: its origin, and its domain in https on the default port.
        {{"https://velmorand.example:8443"}, "https://velmorand.example:8443/c/1", "https://velmorand.example:8443/c/1"},
        {{"https://velmorand.example:8443"}, "/c/1", "https://velmorand.example:8443/c/1"},
        {{"https://velmorand.example:8443"}, "https://velmorand.example/c/1", "https://velmorand.example/c/1"},
        {{"https://velmorand.example:8443"}, "https://crm.velmorand.example/c/1", "https://crm.velmorand.example/c/1"},
        {{"https://velmorand.example:8443"}, "https://crm.velmorand.example:8443/c/1", std::nullopt},
        // No domain rule for an address, nor for a base without a dot.
        {{"https://127.0.0.1:4443"}, "/c/1", "https://127.0.0.1:4443/c/1"},
        {{"https://127.0.0.1"}, "https://1.127.0.0.1/c/1", std::nullopt},
        {{"https://[::1]"}, "https://a.[::1]/c/1", std::nullopt},
        {{"https://intranet"}, "https://a.intranet/c/1", std::nullopt},
        {{"https://www.intranet"}, "https://a.www.intranet/c/1", "https://a.www.intranet/c/1"},
        {{"https://www.intranet"}, "https://intranet/c/1", std::nullopt},
        // An http site vouches for its own http links; its domain's links must still be https.
        {{"http://localhost:8080"}, "http://localhost:8080/c/1", "http://localhost:8080/c/1"},
        {{"http://localhost:8080"}, "/c/1", "http://localhost:8080/c/1"},
        {{"http://velmorand.example"}, "http://velmorand.example/c/1", "http://velmorand.example/c/1"},
        {{"http://velmorand.example"}, "https://crm.velmorand.example/c/1", "https://crm.velmorand.example/c/1"},
        {{"http://velmorand.example"}, "http://crm.velmorand.example/c/1", std::nullopt},
        {{"https://velmorand.example"}, "http://velmorand.example/c/1", std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.lien);
        EXPECT_EQ(lien_fiche_autorise(c.lien, c.origines), c.attendu);
    }
}

TEST(Noms, AdresseSurOrigine) {
    const std::string o = "https://cabinet.velmorand.example";
    struct Cas {
        std::string lien, attendu;
    };
    const Cas cas[] = {
        {"/", o + "/"},
        {"/clients/3", o + "/clients/3"},
        {o, o},
        {o + "/clients/3", o + "/clients/3"},
        {"//autre.example/x", o + "/admin"},
        {"/\\autre.example/x", o + "/admin"},
        {"https://autre.example/x", o + "/admin"},
        {o + ".autre.example/x", o + "/admin"},
        {o + "@autre.example/x", o + "/admin"},
        {"clients/3", o + "/admin"},
        {"", o + "/admin"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.lien);
        EXPECT_EQ(adresse_sur_origine(o, c.lien), c.attendu);
    }
    // An office paired on a local http origin keeps its links there too.
    const std::string local = "http://localhost:8080";
    EXPECT_EQ(adresse_sur_origine(local, "/clients/7"), local + "/clients/7");
    EXPECT_EQ(adresse_sur_origine(local, local + "/clients/7"), local + "/clients/7");
    EXPECT_EQ(adresse_sur_origine(local, "http://localhost:8081/clients/7"), local + "/admin");
}

TEST(Noms, ChercherContactVelmorand) {
    faux::CoeurEssai essai;
    // Not paired: no request, no link.
    EXPECT_EQ(chercher_contact_velmorand(*essai.coeur, "0692123456"), ResultatContact{});

    faux::ServeurHttps serveur;
    essai.appairer(serveur);
    const std::string chemin = "/api/webhooks/telephonie/poste/v1/contact";
    serveur.repondre("GET", chemin, {.statut = 503, .corps = "{}"});
    EXPECT_EQ(chercher_contact_velmorand(*essai.coeur, "0692 12 34 56"),
              (ResultatContact{StatutContact::Indisponible, std::nullopt,
                               serveur.origine() + "/admin/appel-entrant?num=%2B262692123456"}));
    ASSERT_EQ(serveur.requetes().size(), 1u);
    EXPECT_EQ(serveur.requetes()[0].requete, "numero=%2B262692123456");

    struct Cas {
        std::string corps;
        ResultatContact attendu;
    };
    const Cas cas[] = {
        {R"({"statut":"CONNU","nom":"Léa","url":"/clients/3"})",
         {StatutContact::Connu, "Léa", serveur.origine() + "/clients/3"}},
        {R"({"statut":"PLUSIEURS","url":"https://ailleurs.example/"})",
         {StatutContact::Plusieurs, std::nullopt, serveur.origine() + "/admin"}},
        {R"({"statut":"INCONNU","nom":null})", {StatutContact::Inconnu, std::nullopt, std::nullopt}},
        {R"({"statut":"connu","nom":"Léa"})", {StatutContact::Indisponible, "Léa", std::nullopt}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.corps);
        serveur.repondre("GET", chemin, {.statut = 200, .corps = c.corps});
        EXPECT_EQ(chercher_contact_velmorand(*essai.coeur, "+262692123456"), c.attendu);
    }
}

// A core paired with a fake office service.
struct Appaire : ::testing::Test {
    faux::CoeurEssai essai;
    faux::ServeurHttps serveur;
    void SetUp() override { essai.appairer(serveur); }
};

TEST_F(Appaire, RechercheEnFondGardeLesNomsEtPublie) {
    serveur.traiter("GET", "/api/webhooks/telephonie/poste/v1/contact", [](const faux::RequeteRecue& r) {
        const auto n = r.parametre("numero").value_or("");
        if (n == "+262692000001") return faux::ReponseScriptee{.corps = R"({"statut":"CONNU","nom":"  Léa  ","url":"/c/1"})"};
        if (n == "+262692000002") return faux::ReponseScriptee{.corps = R"({"statut":"CONNU","nom":"   "})"};
        return faux::ReponseScriptee{.corps = R"({"statut":"INCONNU"})"};
    });
    auto& coeur = *essai.coeur;
    coeur.recherche_noms_en_cours = true;
    rechercher_noms_contacts(essai.coeur, {"+262692000001", "+262692000002", "+262692000003"});

    EXPECT_FALSE(coeur.recherche_noms_en_cours);
    EXPECT_EQ(serveur.requetes().size(), 3u);
    {
        std::lock_guard verrou(coeur.cache_noms.verrou);
        ASSERT_EQ(coeur.cache_noms.valeur.entrees.size(), 1u);
        EXPECT_EQ(coeur.cache_noms.valeur.entrees.at("+262692000001"),
                  (EntreeNom{"Léa", 1700000000, serveur.origine() + "/c/1"}));
    }
    {
        std::lock_guard verrou(coeur.noms_recherches_le.verrou);
        EXPECT_EQ(coeur.noms_recherches_le.valeur.size(), 3u);
    }
    EXPECT_EQ(essai.revision_historique(), 1u);
    EXPECT_EQ(essai.pont->etats().size(), 1u);
}

TEST_F(Appaire, RechercheEnFondSArreteQuandUnAppelSonne) {
    auto& coeur = *essai.coeur;
    {
        std::lock_guard verrou(coeur.verrou);
        appel::Appel sonne;
        sonne.id = "entrant";
        sonne.phase = appel::PhaseAppel::Sonne;
        coeur.etat.appels.push_back(sonne);
    }
    coeur.recherche_noms_en_cours = true;
    rechercher_noms_contacts(essai.coeur, {"+262692000001", "+262692000002"});
    EXPECT_FALSE(coeur.recherche_noms_en_cours);
    EXPECT_TRUE(serveur.requetes().empty());
    std::lock_guard verrou(coeur.noms_recherches_le.verrou);
    EXPECT_TRUE(coeur.noms_recherches_le.valeur.empty());
}

TEST(DonneesLocales, EffacerLaisseTroisFichiersChiffresVides) {
    faux::CoeurEssai essai;
    auto& coeur = *essai.coeur;
    essai.poser_historique({faux::CoeurEssai::ligne_manquee("a1")});
    ASSERT_TRUE(ecrire_notes(coeur.fichier_notes, {{"a1", std::nullopt, "Rappeler", "2026-01-01T10:05:00Z", std::nullopt},
                                                   {"a2", "+262692000001", "Devis", "2026-01-01T11:00:00Z", std::nullopt}}));
    EXPECT_EQ(essai.lire_chiffre("notes.qrp"),
              R"([{"idAppel":"a1","numero":null,"texte":"Rappeler","creeLe":"2026-01-01T10:05:00Z"},)"
              R"({"idAppel":"a2","numero":"+262692000001","texte":"Devis","creeLe":"2026-01-01T11:00:00Z"}])");
    retenir_nom_appelant(coeur, "+262692000001", "Léa", std::nullopt);

    ASSERT_TRUE(effacer_historique_local(coeur));
    EXPECT_EQ(essai.lire_chiffre("historique.qrp"), "[]");
    EXPECT_EQ(essai.lire_chiffre("notes.qrp"), "[]");
    EXPECT_EQ(essai.lire_chiffre("noms.qrp"), R"({"entrees":{}})");
    EXPECT_TRUE(coeur.etat.historique.empty());
    EXPECT_EQ(essai.revision_historique(), 1u);
    EXPECT_TRUE(coeur.cache_noms.valeur.entrees.empty());
    EXPECT_EQ(essai.pont->etats().size(), 1u);
}

// The copies of the history set aside at a start where they could not be read hold the same
// calls: clearing the history removes them too, and nothing else.
TEST(DonneesLocales, EffacerRetireLesCopiesMisesDeCote) {
    faux::CoeurEssai essai;
    const std::vector<std::string> copies = {"historique.illisible", "historique-2.illisible", "notes.illisible",
                                             "noms-17.illisible"};
    const std::vector<std::string> autres = {"reglages.illisible", "historique-x.illisible", "historique.qrp.bak"};
    for (const auto& nom : copies) std::ofstream(essai.chemin(nom)) << "appels";
    for (const auto& nom : autres) std::ofstream(essai.chemin(nom)) << "autre";

    ASSERT_TRUE(effacer_historique_local(*essai.coeur));
    for (const auto& nom : copies) EXPECT_FALSE(fs::exists(essai.chemin(nom))) << nom;
    for (const auto& nom : autres) EXPECT_TRUE(fs::exists(essai.chemin(nom))) << nom;
}

TEST_F(Appaire, OublierLAppairageVelmorand) {
    auto& coeur = *essai.coeur;
    essai.coffre->poser(coffre::coffre::entrees::VELMORAND_POSTE, R"({"origine":"o","identifiant":"i","cle":"c"})");
    {
        std::lock_guard verrou(coeur.verrou);
        coeur.etat.velmorand.velmorand_cabinet = "Cabinet Hoarau";
        coeur.etat.velmorand.velmorand_origine = serveur.origine();
        coeur.etat.velmorand_appaire = coeur.etat.velmorand_actif = coeur.etat.velmorand_en_ligne = true;
        coeur.etat.velmorand_evenements_envoyes = 4;
        coeur.etat.file_evenements.push_back({"e1", "a1", "FIN", "{}", 0, 0, std::nullopt});
    }

    // A vault that refuses: its text, and nothing else changes.
    essai.coffre->echouer_effacement();
    auto refus = oublier_appairage_velmorand(coeur);
    ASSERT_FALSE(refus);
    EXPECT_EQ(refus.erreur(), faux::CoffreMemoire::ECHEC_EFFACEMENT);
    EXPECT_TRUE(coeur.client_velmorand.valeur.has_value());
    EXPECT_EQ(coeur.etat.file_evenements.size(), 1u);

    essai.coffre->echouer_effacement(std::nullopt);
    ASSERT_TRUE(oublier_appairage_velmorand(coeur));
    EXPECT_FALSE(essai.coffre->entrees().contains(std::string(coffre::coffre::entrees::VELMORAND_POSTE)));
    EXPECT_FALSE(coeur.client_velmorand.valeur.has_value());
    EXPECT_FALSE(coeur.etat.velmorand.velmorand_cabinet || coeur.etat.velmorand.velmorand_origine);
    EXPECT_FALSE(coeur.etat.velmorand_appaire || coeur.etat.velmorand_actif || coeur.etat.velmorand_en_ligne);
    EXPECT_EQ(coeur.etat.velmorand_evenements_envoyes, 0u);
    EXPECT_TRUE(coeur.etat.file_evenements.empty());
    EXPECT_EQ(essai.lire_chiffre("file.qrp"), R"({"elements":[]})");
    EXPECT_EQ(essai.pont->etats().size(), 1u);
}

}  // namespace
}  // namespace quorlin::coeur::noms
