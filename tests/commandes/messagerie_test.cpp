/*
 * Runs the messaging commands against a fake core, at two levels. Some tests call the functions
 * directly, then look at the core's state, its link signal and the states its bridge received.
 * Others send named commands through a fake page sharing that core and compare the replies. The
 * core's state is touched under its lock, which is released before a command runs.
 */
#include "commandes/messagerie.hpp"

#include "faux/application_faux.hpp"
#include "faux/coeur_essai.hpp"
#include "standard/modeles/messages.hpp"

#include <gtest/gtest.h>

namespace quorlin::commandes::messagerie {
namespace {

using namespace std::chrono_literals;

TEST(CommandesMessagerie, PremierPlanReveilleLesRelevesAChaqueChangement) {
    faux::CoeurEssai banc;
    auto& coeur = *banc.coeur;
    messagerie_premier_plan(coeur, true);
    // The zero wait asks whether the signal is already raised, and takes it, so the next wait sees
    // only what the repeated report did.
    EXPECT_TRUE(coeur.signal_lien_standard.attendre_pour(0ms));
    // The same report again is no change.
    messagerie_premier_plan(coeur, true);
    EXPECT_FALSE(coeur.signal_lien_standard.attendre_pour(0ms));
    messagerie_premier_plan(coeur, false);
    EXPECT_TRUE(coeur.signal_lien_standard.attendre_pour(0ms));
    std::lock_guard verrou(coeur.verrou);
    EXPECT_FALSE(coeur.etat.lien.messagerie_poste_visible);
}

TEST(CommandesMessagerie, FilsEtFocus) {
    faux::CoeurEssai banc;
    auto& coeur = *banc.coeur;
    fenetre_active(coeur, false);
    fil_affiche(coeur, "f1");
    {
        std::lock_guard verrou(coeur.verrou);
        EXPECT_FALSE(coeur.etat.lien.fenetre_active);
        EXPECT_EQ(coeur.etat.lien.fil_affiche, "f1");
        // Both fields are filled by hand so that their clearing shows in the published state.
        coeur.etat.lien.fil_notifie = "f2";
        coeur.etat.lien.fil_a_ouvrir = "f2";
    }
    oublier_fil_notifie(coeur);
    const auto etats = banc.pont->etats();
    // Calling back() on an empty list is undefined, so the test stops here if nothing was
    // published.
    ASSERT_FALSE(etats.empty());
    EXPECT_TRUE(etats.back().at("poste").at("filNotifie").is_null());
    EXPECT_TRUE(etats.back().at("poste").at("filAOuvrir").is_null());
}

// The page's messaging view and the call-back of a call message, through the dispatcher.
struct BancCommandes : faux::CoeurEssai {
    faux::ApplicationFaux page;
    // The page's commands must act on the same state that garder fills.
    BancCommandes() { page.application.coeur = coeur; }
    void garder(const std::string& id, const nlohmann::json& extra) {
        nlohmann::json m{{"id", id}, {"fil", "f-1"}, {"auteur", {{"id", "p-9"}, {"libelle", "Ana"}}}, {"texte", "t"},
                         {"lu", false}, {"envoyeLe", "2026-12-14T08:00:00Z"}, {"curseur", "c-" + id}};
        // A bare {} arrives as JSON null, which update would reject by throwing. The merge is
        // shallow: an "auteur" in extra replaces the whole default author.
        if (extra.is_object()) m.update(extra);
        auto lu = standard::modeles::messages::lire_message_poste(commun::json::analyser(m.dump()).valeur(), std::nullopt);
        // A failed ASSERT leaves only garder: the message is not stored, but the calling test goes
        // on.
        ASSERT_TRUE(lu) << m.dump();
        std::lock_guard verrou(coeur->verrou);
        coeur->etat.lien.messages_poste.push_back(*lu);
    }
};

TEST(CommandesMessagerie, VueEtNonLus) {
    BancCommandes banc;
    EXPECT_EQ(banc.page.commande("messagerie"),
              faux::ApplicationFaux::resolu(
                  R"({"disponible":false,"messages":[],"presence":null,"nonLus":0,"erreur":null,"revision":0})"));
    // Unread from a colleague counts; this station's own unread message and a read one do not.
    banc.garder("a", {});
    banc.garder("mien", {{"auteur", {{"id", "p-201"}, {"libelle", "Moi"}, {"moi", true}}}});
    banc.garder("lu", {{"lu", true}});
    const auto vue = nlohmann::json::parse(banc.page.commande("messagerie").second);
    EXPECT_EQ(vue["messages"].size(), 3u);
    EXPECT_EQ(vue["nonLus"], 1);
    EXPECT_TRUE(vue["presence"].is_null());
}

TEST(CommandesMessagerie, RappelerLePatientRefuseAvantDAppeler) {
    BancCommandes banc;
    const auto rappel = [](const std::string& cible, bool disponible) {
        return nlohmann::json{{"appel", {{"ref", "r"}, {"rappel", {{"cible", cible}, {"disponible", disponible}}}}}};
    };
    // "patient" and "ferme" share one target and differ only in disponible, so their different
    // refusals show which check comes first.
    banc.garder("patient", rappel("patient-12", true));
    banc.garder("ferme", rappel("patient-12", false));
    banc.garder("illisible", rappel("rappel-1/2", true));
    banc.garder("bon", rappel("rappel-42", true));
    banc.garder("nu", {});
    const std::string impossible = "Rappel impossible depuis l'application.";
    const struct {
        const char* id;
        std::string refus;
    } cas[] = {
        {"inconnu", "Message inconnu."},
        {"nu", impossible},
        {"patient", impossible},
        // Closed before the target is even looked at.
        {"ferme", "Appels sortants fermés par le cabinet."},
        {"illisible", impossible},
        // A good target, but the station has no switchboard address to call it on.
        {"bon", "Ce poste n'est pas relié au standard du cabinet."},
    };
    for (const auto& c : cas)
        EXPECT_EQ(banc.page.commande("rappeler_patient", nlohmann::json{{"id", c.id}}.dump()),
                  faux::ApplicationFaux::rejet(c.refus))
            << c.id;
    std::lock_guard verrou(banc.coeur->verrou);
    // A refusal must leave no trace of a call in the state.
    EXPECT_TRUE(banc.coeur->etat.appels.empty());
}

}  // namespace
}  // namespace quorlin::commandes::messagerie
