/*
 * Checks how the switchboard registration is watched and repaired, and how the periodic refresh
 * runs. The waits and decisions are plain functions of their arguments, so tables cover them
 * without any engine or clock. Re-registration is then run against the fake engine, and the
 * refresh loop against a fake switchboard that records the requests it gets.
 */
#include "coeur/surveillance.hpp"

#include "cadre/rafraichissement.hpp"
#include "coeur/banc_moteur.hpp"
#include "coeur/superviseur.hpp"
#include "faux/attente.hpp"
#include "faux/coeur_essai.hpp"
#include "faux/horloge_faux.hpp"
#include "faux/standard.hpp"
#include "standard/client_standard.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorlin::coeur::surveillance {
namespace {

using namespace std::chrono_literals;
using coeur::EtatInscription;

// The wait doubles from 1 s: the fifth attempt gives 16 s, and the sixth would give 32 s but is
// held at 30 s. Attempt 40 checks that a long outage stays at the ceiling, where plain doubling
// would no longer fit in 32 bits.
TEST(Surveillance, AttenteApresChaqueEssai) {
    const std::pair<std::uint32_t, std::chrono::milliseconds> cas[] = {
        {1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {5, 16s}, {6, 30s}, {7, 30s}, {40, 30s}};
    for (const auto& [essais, attente] : cas) EXPECT_EQ(attente_apres_essai(essais), attente) << essais;
}

TEST(Surveillance, ConditionsDuControle) {
    struct Cas {
        std::string_view nom;
        Constat constat;
        std::uint32_t essais;
        Decision attendue;
    };
    const Constat inscrit{.configure = true, .etat = EtatInscription::Inscrit, .appel_ouvert = false,
                          .en_veille = false, .relie = true, .derniere = std::nullopt};
    // Copies the healthy case and alters one field, so that each row depends on a single
    // condition.
    auto avec = [&](auto f) {
        Constat c = inscrit;
        f(c);
        return c;
    };
    // A non-zero attempt count means a repair episode is under way. The Repos rows use 2 to show
    // that those conditions win even then. An account that is not registered is left to finish by
    // itself at count 0, and is registered again from count 1.
    const Cas cas[] = {
        {"inscrit, relié", inscrit, 0, Decision::Verifier},
        {"inscrit pendant un épisode", inscrit, 3, Decision::Verifier},
        {"non configuré", avec([](Constat& c) { c.configure = false; }), 2, Decision::Repos},
        {"appel ouvert", avec([](Constat& c) { c.appel_ouvert = true; }), 2, Decision::Repos},
        {"en veille", avec([](Constat& c) { c.en_veille = true; }), 2, Decision::Repos},
        {"non relié", avec([](Constat& c) { c.relie = false; }), 2, Decision::Repos},
        {"pas inscrit hors épisode", avec([](Constat& c) { c.etat = EtatInscription::Inscription; }), 0,
         Decision::Attendre},
        {"pas réinscrit pendant un épisode", avec([](Constat& c) { c.etat = EtatInscription::Inscription; }), 1,
         Decision::Reinscrire},
        {"échec pendant un épisode", avec([](Constat& c) { c.etat = EtatInscription::Echec; }), 4, Decision::Reinscrire},
    };
    for (const auto& c : cas) EXPECT_EQ(decider(c.constat, c.essais), c.attendue) << c.nom;

    struct CasPresence {
        bool hors_ligne;
        std::optional<coeur::InstantMonotone> derniere;
        Decision attendue;
    };
    // Times are in milliseconds and the present is 100'000. While the presence is not offline the
    // last attempt does not matter; once offline, having no earlier attempt allows one at once.
    const CasPresence presences[] = {
        {false, std::nullopt, Decision::Repos},
        {false, 99'000, Decision::Repos},
        {true, std::nullopt, Decision::Reinscrire},
        {true, 80'000, Decision::Reinscrire},    // 20 s old
        {true, 80'001, Decision::Attendre},      // 19.999 s: not 20 whole seconds
        {true, 95'000, Decision::Attendre},
    };
    for (const auto& p : presences)
        EXPECT_EQ(decider_presence(p.hors_ligne, p.derniere, 100'000), p.attendue)
            << p.hors_ligne << " " << p.derniere.value_or(0);
}

TEST(Surveillance, ReinscriptionRetireEtReinscritLeCompte) {
    essai::BancMoteur banc(false, true,
                           essai::evenement_inscription("uanew", "REGISTER_OK", essai::AOR_STANDARD) +
                               "uadel repondre\n");
    auto horloge = std::make_unique<faux::HorlogeFaux>(500'000, 0);
    // The clock is replaced before the supervisor starts, so no background work is using the old
    // one. It is never advanced, which is why the time recorded below can be compared exactly.
    banc.coeur->horloge = std::move(horloge);
    superviseur::lancer_superviseur(banc.coeur);
    ASSERT_TRUE(banc.attendre([](auto& e) { return e.standard.etat == EtatInscription::Inscrit; }));
    reinscrire_standard(banc.coeur);
    EXPECT_EQ(banc.lire([](auto& e) { return e.derniere_reinscription; }), 500'000u);
    ASSERT_TRUE(banc.attendre([](auto& e) { return e.standard.etat == EtatInscription::Inscrit; }));
    const auto suite = banc.suite_publiee("standard");
    EXPECT_NE(std::find(suite.begin(), suite.end(), "inscription"), suite.end());
    std::vector<std::string> commandes;
    // Going through the journal line by line keeps the commands in the order the engine received
    // them.
    for (const auto& ligne : banc.journal_faux())
        for (const char* nom : {" uanew ", " uadel "})
            if (ligne.find(nom) != std::string::npos) commandes.push_back(nom);
    // The first uanew comes from the start. The re-registration must then remove the account
    // before adding it again.
    EXPECT_EQ(commandes, (std::vector<std::string>{" uanew ", " uadel ", " uanew "}));
}

TEST(Surveillance, BoucleDeRafraichissement) {
    // The first pass at once: the occupants and the directory re-read, the presence and the comfort
    // settings pushed even though unchanged; then the loop waits its 15 minutes, and the orderly stop ends that wait.
    faux::CoeurEssai banc;
    faux::Standard standard;
    standard.ajouter_compte("p-201", "pw-poste");
    standard.commander({{"commande", "donnee"}, {"nom", "annuaire"}, {"valeur", {{"version", "v1"}}}});
    standard::client_standard::definir_configuration_standard({standard.adresse_appairage(), standard.fichier_ac()});
    (void)coffre::comptes::ecrire_compte_standard(*banc.coffre, {"127.0.0.1:5070", "p-201", "pw-poste"});
    {
        // These records say that both values were already sent. A push made only on change would
        // send nothing, and the two PUT requests expected below would be missing.
        std::lock_guard verrou(banc.coeur->verrou);
        banc.coeur->etat.lien.dernier_confort_envoye = "false|-||false";
        banc.coeur->etat.lien.derniere_presence_envoyee = coeur::TriplePresence{"disponible", std::nullopt, std::nullopt};
    }
    auto chemins = [&] {
        std::vector<std::string> v;
        for (const auto& r : standard.requetes()) v.push_back(r.value("methode", "") + " " + r.value("chemin", ""));
        return v;
    };
    // The two pushes run as tasks of their own: their order is free.
    const auto tries = [&] {
        auto v = chemins();
        std::sort(v.begin(), v.end());
        return v;
    };
    // Written in sorted order because it is compared with the sorted copy from tries.
    const std::vector<std::string> une_passe{"GET /postes/annuaire", "GET /postes/occupants", "PUT /postes/confort",
                                             "PUT /postes/presence"};
    // The task captures its own copy of the core pointer, so it does not depend on the local
    // variable while it runs.
    banc.coeur->taches.lancer([coeur = banc.coeur] { cadre::rafraichissement::boucle_rafraichissement(coeur); });
    ASSERT_TRUE(moteur::essai::attendre_que([&] { return chemins().size() == 4; }));
    EXPECT_EQ(tries(), une_passe);
    // The occupants first, then the directory.
    EXPECT_EQ(chemins()[0], "GET /postes/occupants");
    // The loop is now in its long wait. Ending within ATTENTE_MAX shows that the stop interrupts
    // it, and the second comparison shows that waking up did not start another pass.
    coeur::arreter_taches(*banc.coeur);
    EXPECT_TRUE(banc.coeur->taches.attendre_fin(essais::ATTENTE_MAX));
    EXPECT_EQ(tries(), une_passe);
    // The version set on the fake switchboard above has reached the core through the directory
    // request.
    EXPECT_EQ(banc.coeur->etat.lien.annuaire_version, "v1");
}

}  // namespace
}  // namespace quorlin::coeur::surveillance
