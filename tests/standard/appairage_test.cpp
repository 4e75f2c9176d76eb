// Pairing the station and its lines, against the fake switchboard and pairing service: the code
// forms, the configuration installed, every refusal leaving the station as it was, and the
// lines read and switched.

#include "standard/appairage.hpp"

#include "coeur/banc_moteur.hpp"
#include "faux/standard.hpp"
#include "standard/client_standard.hpp"
#include "standard/compte_standard.hpp"
#include "standard/lignes_poste.hpp"
#include "velmorand/poste.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace quorlin::standard::appairage {
namespace {

using coeur::essai::BancMoteur;
using Json = faux::Standard::Json;
namespace cs = client_standard;

const std::string CODE = "NOX-A73B-K9QX";

Json configuration() {
    return {{"version", 1},
            {"serveur", " sip:pbx.exemple.re:5061/ "},
            {"identifiant", "p-301"},
            {"motDePasse", "pw-301"},
            {"cabinet", "Cabinet Hoarau"},
            {"libelle", "Accueil"},
            {"agences", {"Saint-Denis"}},
            {"transfertsSeulement", nullptr},
            {"chiffrement",
             {{"version", 1}, {"transport", "tls"}, {"serveur", "pbx.exemple.re:5061"},
              {"uri", "sip:p-301@pbx.exemple.re:5061;transport=tls"}, {"verification", "autorite"},
              {"mediaenc", "srtp-mand"}, {"obligatoire", true}}},
            {"lignes", {{{"etablissement", "e-1"}, {"agence", "Saint-Denis"}, {"active", true}}}},
            {"inconnu", {1, 2}}};
}

std::string lire(const std::filesystem::path& chemin) {
    std::ifstream f(chemin);
    return {std::istreambuf_iterator<char>(f), {}};
}

struct Banc {
    faux::Standard standard;
    BancMoteur moteur{false, false, ""};
    Banc() { cs::definir_configuration_standard({standard.adresse_appairage(), standard.fichier_ac()}); }
    void code(const Json& corps, int statut = 200, const std::string& code = CODE) {
        standard.commander({{"commande", "appairage"}, {"code", code}, {"statut", statut}, {"corps", corps}});
    }
    std::size_t blocs() {
        return moteur.lire([](auto& e) { return e.blocs_chiffrement.size(); });
    }
};

TEST(Appairage, NormaliserLeCode) {
    struct Cas {
        std::string entree;
        std::optional<std::string> code;
    };
    const Cas cas[] = {
        {"  nox a73b-k9qx ", "NOX-A73B-K9QX"},
        {"a73bk9qx", "A73BK9QX"},
        {"NOX-A73B-K9QL", "NOX-A73B-K9Q1"},
        {"oil-a73b-k9qx", "OIL-A73B-K9QX"},
        {"a73b\u00a0k9qo", "A73BK9Q0"},
        {"NOX-A73B-K9QU", std::nullopt},
        {"A73BK9QXY", std::nullopt},
        {"NO-A73B-K9QX", std::nullopt},
        {"NOX-A73B-K9QÉ", std::nullopt},
        {"N_X-A73B-K9QX", std::nullopt},
        {std::string(57, ' ') + "A73BK9QX", std::nullopt},
        {std::string(56, ' ') + "A73BK9QX", "A73BK9QX"},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.entree);
        EXPECT_EQ(normaliser_code_appairage(c.entree), c.code);
    }
}

// An office-service code is read by that service's rules, not by the switchboard's.
TEST(Appairage, NormaliserLeCodeVelmorand) {
    struct Cas {
        std::string entree;
        std::optional<std::string> code;
    };
    const Cas cas[] = {
        {"a73b-k9qx", "A73BK9QX"},
        {"k7il-3xho", "K7IL3XHO"},
        {"UUUU 1234", "UUUU1234"},
        {"K7QM-3XHDÉ", "K7QM3XHD"},
        {"K7QM-3XHÉ", std::nullopt},
        {"K7QM-3XHD9", std::nullopt},
        {CODE, std::nullopt},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.entree);
        EXPECT_EQ(normaliser_code_velmorand(c.entree), c.code);
    }
}

TEST(Appairage, NettoyerLeNom) {
    EXPECT_EQ(nettoyer_nom_poste("  Poste \t de\n l'accueil "), "Poste de l'accueil");
    EXPECT_EQ(nettoyer_nom_poste(" \x01\x7f \u0085 "), std::nullopt);
    EXPECT_EQ(nettoyer_nom_poste(std::string(70, 'e')), std::string(60, 'e'));
    EXPECT_EQ(nettoyer_nom_poste(std::string(59, 'e') + " é"), std::string(59, 'e'));
}

TEST(Appairage, LeCodeAppaireLePoste) {
    Banc banc;
    banc.code(configuration());
    auto reponse = appairer_poste(banc.moteur.coeur, " nox-a73b-k9qx", "  Accueil\x01 \t2 ");
    ASSERT_TRUE(reponse) << reponse.erreur();
    EXPECT_EQ(commun::json::ecrire(commun::json::valeur(*reponse)),
              R"({"cabinet":"Cabinet Hoarau","libelle":"Accueil","agences":["Saint-Denis"],"standard":true,)"
              R"("velmorand":null,"lignes":[{"etablissement":"e-1","agence":"Saint-Denis","cabinet":"","active":true}]})");

    const auto recue = banc.standard.requetes().at(0);
    EXPECT_EQ(recue["corps"], R"({"code":"NOX-A73B-K9QX","nom":"Accueil 2"})");
    EXPECT_EQ(recue["entetes"]["content-type"], "application/json");
    EXPECT_FALSE(recue["entetes"].contains("authorization"));

    EXPECT_EQ(banc.moteur.coffre->entrees().at("compte-standard"),
              R"({"serveur":"pbx.exemple.re:5061","utilisateur":"p-301","motDePasse":"pw-301"})");
    EXPECT_EQ(lire(banc.moteur.dossier / "poste-standard.json"),
              "{\n  \"cabinet\": \"Cabinet Hoarau\",\n  \"libelle\": \"Accueil\",\n  \"nomTransfert\": \"\",\n"
              "  \"agences\": [\n    \"Saint-Denis\"\n  ],\n  \"cabinets\": [],\n  \"transfertsSeulement\": null,\n"
              "  \"mobile\": false\n}");
    EXPECT_EQ(banc.moteur.lire([](auto& e) { return e.standard.fiche->libelle; }), "Accueil");
    EXPECT_EQ(banc.blocs(), 1u);
    EXPECT_EQ(banc.moteur.pont->etats().back().at("standard").at("fiche").at("cabinet"), "Cabinet Hoarau");
    // The relay is the pairing service's own origin, and the account speaks to it from now on.
    auto lien = cs::obtenir_lien_poste(*banc.moteur.coeur);
    ASSERT_TRUE(lien);
    EXPECT_EQ(lien->origine, banc.standard.origine());
    EXPECT_EQ(lien->compte.utilisateur, "p-301");
}

// A member the pairing answer does not define is ignored, one naming another relay included: the
// station's relay stays the pairing service's own origin.
TEST(Appairage, MembreInconnuIgnore) {
    Banc banc;
    auto avec_relais = configuration();
    avec_relais["relais"] = "https://relais.exemple.re:8443/postes";
    banc.code(avec_relais);
    ASSERT_TRUE(appairer_poste(banc.moteur.coeur, CODE, std::nullopt));
    EXPECT_EQ(cs::obtenir_lien_poste(*banc.moteur.coeur)->origine, banc.standard.origine());
}

// The office service's own pairing, relayed by the switchboard's answer or tried with a code the
// switchboard does not know, against the fake office service.
TEST(Appairage, AppairageVelmorandParLeStandard) {
    Banc banc;
    faux::Standard cabinet(QR_VELMORAND_FAUX);
    // One file trusting both fakes' certificates.
    const auto ac = banc.moteur.dossier / "ac.pem";
    std::ofstream(ac) << lire(banc.standard.fichier_ac()) << lire(cabinet.fichier_ac());
    cs::definir_configuration_standard({banc.standard.adresse_appairage(), ac.string()});
    const Json appairage_cabinet{{"identifiant", "poste-7"}, {"cle", "clé"}, {"cabinet", {{"nom", "Cabinet Lenoir"}}}};
    const auto code_cabinet = [&](const std::string& code, const Json& corps) {
        cabinet.commander({{"commande", "appairage"}, {"code", code}, {"corps", corps}});
    };

    code_cabinet("K7QM3XHD", appairage_cabinet);
    auto relaye = configuration();
    relaye["velmorand"] = {{"domaine", cabinet.origine()}, {"code", "k7qm-3xhd"}, {"cabinet", "Cabinet Hoarau"}};
    banc.code(relaye);
    auto reponse = appairer_poste(banc.moteur.coeur, CODE, std::nullopt);
    ASSERT_TRUE(reponse) << reponse.erreur();
    EXPECT_EQ(reponse->velmorand, (ResultatVelmorand{true, "Cabinet Lenoir", std::nullopt}));
    EXPECT_TRUE(banc.moteur.coffre->entrees().contains("velmorand-poste"));

    // What the relayed block comes to: the office's name from the service, else the relay's when
    // it gives one; a block that cannot be used, or a pairing the service refuses, names no office.
    struct Cas {
        std::string nom;
        Json velmorand;
        std::optional<Json> appairage;  // what the office service answers to the relayed code
        ResultatVelmorand attendu;
    };
    const Json sans_nom{{"identifiant", "poste-8"}, {"cle", "clé"}};
    const Cas cas[] = {
        {"nom du relais", {{"domaine", cabinet.origine()}, {"code", "L0IO-7XHD"}, {"cabinet", "Cabinet Hoarau"}},
         sans_nom, {true, "Cabinet Hoarau", std::nullopt}},
        {"nom vide", {{"domaine", cabinet.origine()}, {"code", "L0IO-7XHE"}, {"cabinet", ""}}, sans_nom,
         {true, std::nullopt, std::nullopt}},
        {"code refusé", {{"domaine", cabinet.origine()}, {"code", "ZZZZ-9999"}, {"cabinet", "Cabinet Hoarau"}},
         std::nullopt, {false, std::nullopt, std::string(::quorlin::velmorand::poste::CODE_INCONNU)}},
        {"7 caractères", {{"domaine", cabinet.origine()}, {"code", "K7QM-3XH"}, {"cabinet", "Cabinet Hoarau"}},
         std::nullopt, {false, std::nullopt, std::string(RELAIS_VELMORAND_ILLISIBLE)}},
        {"http", {{"domaine", "http://exemple.re"}, {"code", "k7qm-3xhd"}, {"cabinet", "Cabinet Hoarau"}},
         std::nullopt, {false, std::nullopt, std::string(RELAIS_VELMORAND_ILLISIBLE)}},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        if (c.appairage) code_cabinet(normaliser_code_velmorand(c.velmorand.at("code").get<std::string>()).value(),
                                      *c.appairage);
        relaye["velmorand"] = c.velmorand;
        banc.code(relaye);
        reponse = appairer_poste(banc.moteur.coeur, CODE, std::nullopt);
        ASSERT_TRUE(reponse) << reponse.erreur();
        EXPECT_TRUE(reponse->standard);
        EXPECT_EQ(reponse->velmorand, c.attendu);
    }

    // An 8-character code the switchboard does not know goes to the office service's address,
    // its I, L and O as typed; the office's name is the reply's.
    ::quorlin::velmorand::poste::definir_adresse_publique(cabinet.origine());
    code_cabinet("W9IL4RTO", appairage_cabinet);
    reponse = appairer_poste(banc.moteur.coeur, "w9il-4rto", std::nullopt);
    ASSERT_TRUE(reponse) << reponse.erreur();
    EXPECT_FALSE(reponse->standard);
    EXPECT_EQ(reponse->cabinet, "Cabinet Lenoir");
    EXPECT_EQ(reponse->velmorand, (ResultatVelmorand{true, "Cabinet Lenoir", std::nullopt}));
    // A code neither knows: the switchboard's own text, not the office service's.
    reponse = appairer_poste(banc.moteur.coeur, "w9il-4rtx", std::nullopt);
    ::quorlin::velmorand::poste::definir_adresse_publique("velmorand.quorlin.re");
    ASSERT_FALSE(reponse);
    EXPECT_EQ(reponse.erreur(), CODE_INVALIDE);
}

// Every refusal leaves the vault, the files and the encryption blocks as they were.
TEST(Appairage, UnRefusNeChangeRien) {
    struct Cas {
        std::string nom;
        std::function<void(Banc&)> preparer;
        std::string code;
        std::string texte;
    };
    auto avec = [](const char* cle, Json valeur) {
        auto c = configuration();
        c[cle] = std::move(valeur);
        return c;
    };
    const Cas cas[] = {
        {"pas un code", [](Banc&) {}, "NOX-A73B-K9QU", std::string(PAS_UN_CODE)},
        {"code inconnu", [](Banc&) {}, CODE, std::string(CODE_INVALIDE)},
        {"400", [](Banc& b) { b.standard.incident({{"statut", 400}, {"corps", "{}"}}); }, CODE,
         std::string(CODE_INVALIDE)},
        {"404 en HTML", [](Banc& b) { b.standard.incident({{"statut", 404}, {"corps", "<html></html>"}}); }, CODE,
         std::string(RELAIS_ETRANGER)},
        {"404 vide", [](Banc& b) { b.standard.incident({{"statut", 404}}); }, CODE, std::string(RELAIS_ETRANGER)},
        {"429", [](Banc& b) { b.standard.incident({{"statut", 429}}); }, CODE, std::string(TROP_D_ESSAIS)},
        {"503", [](Banc& b) { b.standard.incident({{"statut", 503}}); }, CODE, std::string(SERVICE_MUET)},
        {"redirection",
         [](Banc& b) { b.standard.incident({{"statut", 302}, {"entetes", {{"location", "/postes/lignes"}}}}); },
         CODE, std::string(SERVICE_MUET)},
        {"coupé", [](Banc& b) { b.standard.incident({{"couper", true}}); }, CODE, std::string(SERVICE_MUET)},
        {"trop long", [](Banc& b) { b.standard.incident({{"statut", 200}, {"taille", cs::TAILLE_MAX_REPONSE + 1}}); },
         CODE, std::string(SERVICE_MUET)},
        {"illisible", [](Banc& b) { b.standard.incident({{"statut", 200}, {"corps", "{\"version\":1"}}); }, CODE,
         std::string(REPONSE_ILLISIBLE)},
        {"version 2", [&](Banc& b) { b.code(avec("version", 2)); }, CODE, std::string(VERSION_ANCIENNE)},
        {"sans serveur", [](Banc& b) { auto c = configuration(); c.erase("serveur"); b.code(c); }, CODE,
         std::string(REPONSE_ILLISIBLE)},
        {"agences de travers", [&](Banc& b) { b.code(avec("agences", "Saint-Denis")); }, CODE,
         std::string(REPONSE_ILLISIBLE)},
        {"serveur refusé", [&](Banc& b) { b.code(avec("serveur", "pbx:0")); }, CODE,
         std::string(compte_standard::SERVEUR_INVALIDE)},
        {"coffre en panne",
         [](Banc& b) {
             b.code(configuration());
             b.moteur.coffre->echouer_ecriture();
         },
         CODE, std::string(faux::CoffreMemoire::ECHEC_ECRITURE)},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        Banc banc;
        c.preparer(banc);
        const auto avant = banc.moteur.coffre->entrees();
        auto reponse = appairer_poste(banc.moteur.coeur, c.code, std::nullopt);
        ASSERT_FALSE(reponse);
        EXPECT_EQ(reponse.erreur(), c.texte);
        EXPECT_EQ(banc.moteur.coffre->entrees(), avant);
        EXPECT_FALSE(std::filesystem::exists(banc.moteur.dossier / "poste-standard.json"));
        EXPECT_FALSE(std::filesystem::exists(banc.moteur.dossier / "chiffrement-standard.json"));
        EXPECT_EQ(banc.blocs(), 0u);
        if (c.code != CODE) {
            EXPECT_TRUE(banc.standard.requetes().empty());
        }
    }
}

TEST(LignesPoste, LireEtBasculer) {
    Banc banc;
    const Json lignes = {{{"etablissement", "e-1"}, {"agence", "Saint-Denis"}, {"cabinet", "C"}, {"active", true}},
                         {{"etablissement", "e-2"}, {"active", false}}};
    // Without an account nothing is asked.
    EXPECT_EQ(lignes_poste::lignes_poste(banc.moteur.coeur).erreur(), lignes_poste::NON_RELIE);
    EXPECT_EQ(lignes_poste::basculer_ligne_poste(banc.moteur.coeur, "e-1", false).erreur(), lignes_poste::NON_RELIE);
    EXPECT_TRUE(banc.standard.requetes().empty());

    banc.standard.ajouter_compte("p-201", "pw-poste", lignes);
    ASSERT_TRUE(coffre::comptes::ecrire_compte_standard(*banc.moteur.coffre, coeur::essai::COMPTE_STANDARD));
    cs::definir_jeton_occupant("p-201", std::string(16, 'j'));
    auto lues = lignes_poste::lignes_poste(banc.moteur.coeur);
    ASSERT_TRUE(lues) << lues.erreur();
    ASSERT_EQ(lues->size(), 2u);
    EXPECT_EQ((*lues)[1], (LignePoste{"e-2", "", "", false}));
    auto recue = banc.standard.requetes().back();
    EXPECT_EQ(recue["chemin"], "/postes/lignes");
    EXPECT_EQ(recue["compte"], "p-201");
    EXPECT_FALSE(recue["entetes"].contains("x-occupant-poste"));

    auto basculees = lignes_poste::basculer_ligne_poste(banc.moteur.coeur, "e-2", true);
    ASSERT_TRUE(basculees) << basculees.erreur();
    EXPECT_TRUE((*basculees)[1].active);
    EXPECT_EQ(banc.standard.requetes().back()["corps"], R"({"active":true,"etablissement":"e-2"})");

    struct Cas {
        Json incident;
        std::string texte;
    };
    const Cas cas[] = {
        {{{"statut", 401}}, "Le standard ne reconnaît plus ce poste : refaites l'appairage avec un nouveau code."},
        {{{"statut", 404}, {"corps", "{}"}}, "Cette agence n'est pas une ligne de ce poste."},
        {{{"statut", 409}}, "Ce poste est déclaré par le cabinet : ses lignes se règlent dans la console."},
        {{{"statut", 429}}, "Trop d'essais : réessayez dans une minute."},
        {{{"statut", 503}}, "Le standard ne répond pas : votre choix n'est pas enregistré, réessayez."},
        {{{"couper", true}}, "Le standard ne répond pas : votre choix n'est pas enregistré, réessayez."},
        {{{"statut", 200}, {"corps", "{}"}}, "Réponse du standard illisible."},
        {{{"statut", 200}, {"corps", R"({"lignes":[{"etablissement":"e-1"}]})"}}, "Réponse du standard illisible."},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.incident.dump());
        banc.standard.incident(c.incident);
        auto refus = lignes_poste::basculer_ligne_poste(banc.moteur.coeur, "e-1", false);
        ASSERT_FALSE(refus);
        EXPECT_EQ(refus.erreur(), c.texte);
    }
    banc.standard.incident({{"statut", 200}, {"corps", R"({"lignes":[]})"}});
    EXPECT_EQ(lignes_poste::lignes_poste(banc.moteur.coeur)->size(), 0u);

    cs::definir_configuration_standard({banc.standard.origine() + "/appairage", banc.standard.fichier_ac()});
    EXPECT_EQ(lignes_poste::lignes_poste(banc.moteur.coeur).erreur(), lignes_poste::INDISPONIBLE);
}

}  // namespace
}  // namespace quorlin::standard::appairage
