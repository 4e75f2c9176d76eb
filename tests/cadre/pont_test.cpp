/*
 * Drives the bridge from the program to its windows against a fake desktop that records window
 * operations, events, notifications and opened addresses, then compares those records with exact
 * lists. One bridge lives through each fixture test and remembers whether a call was ringing, so
 * what a publication does depends on those before it. Work the bridge posts takes effect when the
 * test runs the posted queue, so that must come before reading its results.
 */
#include "cadre/pont.hpp"
#include "cadre/application.hpp"
#include "coeur/etat_interface.hpp"
#include "faux/application_faux.hpp"

#include <gtest/gtest.h>

using namespace quorlin;
using namespace quorlin::cadre::pont;

namespace {

namespace ei = coeur::etat_interface;
using coeur::appel::PhaseAppel;

// All calls share the id "a": snapshots differ only in their phases and the do-not-disturb flag.
ei::EtatInterface etat(bool npd, std::vector<PhaseAppel> phases) {
    ei::EtatInterface e;
    e.version = "0.2.12";
    for (auto p : phases) {
        coeur::appel::VueAppel appel;
        appel.id = "a";
        appel.phase = p;
        e.appels.push_back(appel);
    }
    e.ne_pas_deranger = npd;
    return e;
}

// The fake application is a base class, so it is built before the bridge that takes it.
struct PontEssai : ::testing::Test, faux::ApplicationFaux {
    PontApplication pont{application};
    void SetUp() override { ASSERT_TRUE(bureau.creer_fenetre({"main", "Quorlin Ruziz", "index.html"}).ok()); }

    // The window operations one publication leads to.
    std::vector<std::string> publier(const ei::EtatInterface& e) {
        // The record keeps growing and already holds the creation made in SetUp; its size
        // beforehand marks where this publication's operations start.
        const auto avant = bureau.operations().size();
        pont.emettre_etat(e);
        bureau.executer_postes();
        auto ops = bureau.operations();
        return {ops.begin() + static_cast<std::ptrdiff_t>(avant), ops.end()};
    }
};

TEST_F(PontEssai, LaFenetreSeLeveUneFoisParSonnerie) {
    using V = std::vector<std::string>;
    const V leve{"dessus main", "attention main"}, rend{"plus_dessus main", "plus_attention main"};
    // The order of these publications matters: the window is raised when unsilenced ringing
    // begins, released when it stops, and left alone while nothing changes.
    EXPECT_EQ(publier(etat(false, {})), V{});
    EXPECT_EQ(publier(etat(false, {PhaseAppel::Sonne})), leve);
    EXPECT_EQ(publier(etat(false, {PhaseAppel::Sonne})), V{});
    // Answered while a second call still rings: the window stays up.
    EXPECT_EQ(publier(etat(false, {PhaseAppel::EnCours, PhaseAppel::Sonne})), V{});
    // Do-not-disturb silences the ringing call.
    EXPECT_EQ(publier(etat(true, {PhaseAppel::EnCours, PhaseAppel::Sonne})), rend);
    // Still silenced, and already released by the previous step, so there is nothing to undo
    // twice.
    EXPECT_EQ(publier(etat(true, {PhaseAppel::Sonne})), V{});
    EXPECT_EQ(publier(etat(false, {PhaseAppel::Termine})), V{});
    // Each publication emits the snapshot as it is, once.
    const auto evenements = bureau.evenements();
    // One event for each of the seven publications above, including those that moved no window;
    // index 1 is the first ringing one.
    ASSERT_EQ(evenements.size(), 7u);
    EXPECT_EQ(evenements[1].nom, "etat");
    EXPECT_EQ(evenements[1].charge, ei::serialiser_etat_interface(etat(false, {PhaseAppel::Sonne})));
}

TEST_F(PontEssai, SansFenetrePrincipaleLaValeurSuitQuandMeme) {
    ASSERT_TRUE(bureau.fermer("main").ok());
    EXPECT_TRUE(publier(etat(false, {PhaseAppel::Sonne})).empty());
    ASSERT_TRUE(bureau.creer_fenetre({"main", "Quorlin Ruziz", "index.html"}).ok());
    // The release proves that the ringing was remembered without a window: a first quiet
    // publication otherwise gives no operation.
    EXPECT_EQ(publier(etat(false, {})), (std::vector<std::string>{"plus_dessus main", "plus_attention main"}));
}

TEST_F(PontEssai, EvenementsTextes) {
    pont.emettre_message("Appel refusé : « occupé »\n");
    pont.demander_ouverture_fil("poste:12");
    pont.emettre_visio_entrants(Valeur::array());
    pont.emettre_visio_entrants(Valeur::object());   // not a list: nothing
    emettre_message_fenetres(application, "deux");
    const auto e = bureau.evenements();
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].nom, "message");
    // Payloads are JSON text: the newline is escaped and the string quoted, while accents and
    // guillemets pass unchanged.
    EXPECT_EQ(e[0].charge, "\"Appel refusé : « occupé »\\n\"");
    EXPECT_EQ(e[1].nom, "ouvrir_fil");
    EXPECT_EQ(e[1].charge, "\"poste:12\"");
    EXPECT_EQ(e[2].nom, "visio_entrants");
    EXPECT_EQ(e[2].charge, "[]");
    EXPECT_EQ(e[3].charge, "\"deux\"");
}

TEST_F(PontEssai, NotificationsTitreEtTexteSeulement) {
    pont.notifier("Titre", "Texte");
    pont.notifier_message("fil", "Nouveau message", "Bonjour");
    pont.notifier_appel_entrant("Appel entrant", "0692 12 34 56");
    // Only the last two arguments reach the notification; the id, "Nom" and the flag must not
    // appear in it.
    pont.notifier_appel_manque("a1", "Nom", true, "Appel vidéo chiffré manqué", "Marie");
    EXPECT_EQ(bureau.notifications(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"Titre", "Texte"}, {"Nouveau message", "Bonjour"},
                  {"Appel entrant", "0692 12 34 56"}, {"Appel vidéo chiffré manqué", "Marie"}}));
}

TEST(Pont, RegleDesAdresses) {
    struct Cas { std::string_view adresse; bool ouverte; };
    const Cas cas[] = {
        {"https://velmorand.fr/fiche/12", true},
        {"http://localhost:8080/chemin?x=1", true},
        {"http://127.0.0.1:3000/", true},
        {"http://localhost", true},
        {"HTTPS://velmorand.fr/", false},
        {" https://velmorand.fr/", false},
        {"http://exemple.com/", false},
        // The host is compared whole: a name that only begins with localhost is another host.
        {"http://localhost.exemple.com/", false},
        {"http://127.0.0.1.exemple.com/", false},
        {"http://localhost@exemple.com/", false},
        {"ftp://localhost/", false},
        {"tel:0692123456", false},
        {"https://", false},
    };
    for (const auto& c : cas) EXPECT_EQ(adresse_ouvrable(c.adresse), c.ouverte) << c.adresse;
}

TEST_F(PontEssai, OuvrirAdresseSurLaBoucle) {
    pont.ouvrir_adresse("https://velmorand.fr/x");
    pont.ouvrir_adresse("http://exemple.com/");
    // Nothing opens during the call itself; after the queue runs, only the accepted address
    // appears.
    EXPECT_TRUE(bureau.adresses_ouvertes().empty());
    bureau.executer_postes();
    EXPECT_EQ(bureau.adresses_ouvertes(), std::vector<std::string>{"https://velmorand.fr/x"});
    pont.montrer_fenetre_principale();
    bureau.executer_postes();
    const auto ops = bureau.operations();
    // Only the last three are compared, since the record also holds the window's creation.
    EXPECT_EQ(std::vector<std::string>(ops.end() - 3, ops.end()),
              (std::vector<std::string>{"deminimiser main", "montrer main", "focaliser main"}));
}

}  // namespace
