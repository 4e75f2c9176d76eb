/*
 * Checks the decisions behind the call commands without an engine: each test builds calls in
 * memory, applies one function and looks at both the changed state and the result. Functions that
 * concern the engine return a list of actions, from which seule_commande extracts the one command
 * expected. Success with an empty list means there was nothing to send, while a refusal carries
 * the text of its reason. Calls are looked up by their own id, but commands carry the engine's id,
 * so the fixtures keep the two different ("a" and "m1").
 */
#include "commandes/appels.hpp"

#include "coeur/appel.hpp"
#include "coeur/commandes_appel.hpp"
#include "coeur/transferts.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace quorlin::commandes::appels {
namespace {

using coeur::appel::Appel;
using coeur::appel::PhaseAppel;
namespace cm = moteur::commandes;

Appel un_appel(std::string id, PhaseAppel phase, std::optional<std::string> id_moteur) {
    Appel a;
    a.id = std::move(id);
    a.phase = phase;
    a.idMoteur = std::move(id_moteur);
    return a;
}

// The reference points into the list passed in, so the caller must keep that list alive. The size
// check doesn't stop the test, but at() and std::get throw on an empty list or another kind of
// action, so a wrong result fails instead of being misread.
const cm::CommandeMoteur& seule_commande(const coeur::actions::Actions& actions) {
    EXPECT_EQ(actions.size(), 1u);
    return std::get<coeur::actions::Moteur>(actions.at(0)).commande;
}

TEST(CommandesAppels, Attente) {
    struct Cas {
        PhaseAppel avant;
        bool active;
        PhaseAppel apres;
        std::optional<bool> commande;  // the hold flag sent, none when nothing is sent
    };
    // The first two rows really change the call. The next two ask for the state it is already in,
    // and the last asks to hold a ringing call: all three succeed, change nothing and send
    // nothing.
    const Cas cas[] = {
        {PhaseAppel::EnCours, true, PhaseAppel::Attente, true},
        {PhaseAppel::Attente, false, PhaseAppel::EnCours, false},
        {PhaseAppel::Attente, true, PhaseAppel::Attente, std::nullopt},
        {PhaseAppel::EnCours, false, PhaseAppel::EnCours, std::nullopt},
        {PhaseAppel::Sonne, true, PhaseAppel::Sonne, std::nullopt},
    };
    for (const auto& c : cas) {
        // Doubling the phase and adding the flag gives each pair its own number: phase value 3
        // traces as 6 when resuming and 7 when holding.
        SCOPED_TRACE(static_cast<int>(c.avant) * 2 + c.active);
        std::vector<Appel> appels{un_appel("a", c.avant, "m1")};
        const auto decide = decider_attente(appels, "a", c.active);
        ASSERT_TRUE(decide);
        EXPECT_EQ(appels[0].phase, c.apres);
        if (c.commande)
            EXPECT_EQ(std::get<cm::MettreEnAttente>(seule_commande(*decide)).enAttente, *c.commande);
        else
            EXPECT_TRUE(decide->empty());
    }
}

// Resuming a held call holds the live one first; calls ended, ringing or not yet known to the
// engine are left as they are.
TEST(CommandesAppels, ReprendreMetLAppelEnCoursEnAttente) {
    std::vector<Appel> appels{un_appel("fini", PhaseAppel::EnCours, "m0"), un_appel("vif", PhaseAppel::EnCours, "m1"),
                              un_appel("sonne", PhaseAppel::Sonne, "m2"), un_appel("tenu", PhaseAppel::Attente, "m3"),
                              un_appel("compose", PhaseAppel::EnCours, std::nullopt)};
    // The phase of "fini" still says the call is in progress, so the end time is the one thing
    // that marks it as over. Without it there would be two live calls to hold.
    appels[0].fin = commun::temps::Instant{};
    const auto decide = decider_attente(appels, "tenu", false);
    ASSERT_TRUE(decide);
    // The order matters as much as the count: m1 is put on hold before m3 is resumed, so the
    // engine isn't asked to have both live at once.
    ASSERT_EQ(decide->size(), 2u);
    const auto& tenir = std::get<cm::MettreEnAttente>(std::get<coeur::actions::Moteur>(decide->at(0)).commande);
    EXPECT_EQ(tenir.idMoteur, "m1");
    EXPECT_TRUE(tenir.enAttente);
    const auto& reprendre = std::get<cm::MettreEnAttente>(std::get<coeur::actions::Moteur>(decide->at(1)).commande);
    EXPECT_EQ(reprendre.idMoteur, "m3");
    EXPECT_FALSE(reprendre.enAttente);
    std::vector<PhaseAppel> phases;
    for (const auto& a : appels) phases.push_back(a.phase);
    // "vif" and "tenu" have swapped phases. "compose" stays in progress because it has no engine
    // id with which a hold could be sent.
    EXPECT_EQ(phases, (std::vector<PhaseAppel>{PhaseAppel::EnCours, PhaseAppel::Attente, PhaseAppel::Sonne,
                                               PhaseAppel::EnCours, PhaseAppel::EnCours}));
}

TEST(CommandesAppels, RefusSansIdMoteurOuAppelFini) {
    std::vector<Appel> appels{un_appel("compose", PhaseAppel::Numerotation, std::nullopt)};
    const auto muet = regler_muet(appels, "compose", true);
    ASSERT_FALSE(muet);
    EXPECT_EQ(muet.erreur(), PAS_ETABLI);
    // A refusal must leave the call as it was; otherwise the state would show a muted microphone
    // that the engine was never told about.
    EXPECT_FALSE(appels[0].muet);
    const auto attente = decider_attente(appels, "compose", true);
    ASSERT_FALSE(attente);
    EXPECT_EQ(attente.erreur(), PAS_ETABLI);
    // An id missing from the list gets the same answer as a finished call.
    const auto fini = regler_muet(appels, "autre", true);
    ASSERT_FALSE(fini);
    EXPECT_EQ(fini.erreur(), coeur::commandes_appel::APPEL_TERMINE);
}

TEST(CommandesAppels, MuetQuelleQueSoitLaPhase) {
    // The call is on hold on purpose: muting needs the engine's id, not a call in progress.
    std::vector<Appel> appels{un_appel("a", PhaseAppel::Attente, "m1")};
    const auto muet = regler_muet(appels, "a", true);
    ASSERT_TRUE(muet);
    EXPECT_TRUE(appels[0].muet);
    const auto& coupe = std::get<cm::CouperMicro>(seule_commande(*muet));
    EXPECT_EQ(coupe.idMoteur, "m1");
    EXPECT_TRUE(coupe.muet);
}

TEST(CommandesAppels, Dtmf) {
    std::vector<Appel> appels{un_appel("a", PhaseAppel::EnCours, "m1")};
    // Characters that are not tones are dropped one by one and the rest keep their order: the
    // lowercase "a" and "b" and both bytes of "é" go, while the uppercase "D" stays, which leaves
    // "12#*D".
    const auto envoye = decider_dtmf(appels, "a", "12ab#\xc3\xa9*D");
    ASSERT_TRUE(envoye);
    EXPECT_EQ(std::get<cm::EnvoyerTonalites>(seule_commande(*envoye)).chiffres, "12#*D");
    // Nothing left to send: no look-up, so even an unknown call is no error.
    for (const char* touches : {"", "abcxyz"}) {
        SCOPED_TRACE(touches);
        const auto rien = decider_dtmf(appels, "inconnu", touches);
        ASSERT_TRUE(rien);
        EXPECT_TRUE(rien->empty());
    }
}

TEST(CommandesAppels, ConserverEnregistrementUneFois) {
    std::vector<Appel> appels{un_appel("a", PhaseAppel::EnCours, "m1")};
    // The offer is used up by accepting it: the first call clears this flag, so the second finds
    // nothing on offer and is refused, although the recording is still kept.
    appels[0].enregistrementProposable = true;
    ASSERT_TRUE(conserver_enregistrement(appels, "a"));
    EXPECT_TRUE(appels[0].enregistre);
    EXPECT_TRUE(appels[0].conserverEnregistrement);
    EXPECT_FALSE(appels[0].enregistrementProposable);
    const auto encore = conserver_enregistrement(appels, "a");
    ASSERT_FALSE(encore);
    EXPECT_EQ(encore.erreur(), ENREGISTREMENT_NON_PROPOSE);
}

TEST(CommandesAppels, RaccrochageDiffereSansReseau) {
    coeur::coeur::EtatCoeur etat;
    EXPECT_FALSE(differer_raccrochage(etat, "a"));
    etat.veille.sans_reseau = true;
    EXPECT_TRUE(differer_raccrochage(etat, "a"));
    EXPECT_TRUE(differer_raccrochage(etat, "b"));
    // Hanging up the same call twice while offline is still reported as deferred, but the list
    // keeps one entry for it, in the order of the first requests.
    EXPECT_TRUE(differer_raccrochage(etat, "a"));
    EXPECT_EQ(etat.veille.raccrochages_differes, (std::vector<std::string>{"a", "b"}));
}

TEST(CommandesAppels, TransfertANox) {
    // The assistant's number from the settings (no directory): the established call goes to
    // phase "transfert" toward her address; every other case is refused and changes nothing.
    struct Cas {
        std::string nom;
        std::string nox;
        PhaseAppel phase;
        std::optional<std::string> id_moteur;
        std::string id;
        std::optional<std::string_view> refus;
    };
    // The spaces around the number in the first row are trimmed before the address is built, and a
    // number made of spaces counts as none at all. The last row gives a full address instead of a
    // number, and its "?" part is enough to have it refused.
    const Cas cas[] = {
        {"établi", " 0692999999 ", PhaseAppel::EnCours, "m1", "a", std::nullopt},
        {"en attente", "0692999999", PhaseAppel::Attente, "m1", "a", std::nullopt},
        {"nox non déclarée", "  ", PhaseAppel::EnCours, "m1", "a", NOX_INJOIGNABLE},
        {"sonne encore", "0692999999", PhaseAppel::Sonne, "m1", "a", coeur::transferts::SONNE_ENCORE},
        {"sans id moteur", "0692999999", PhaseAppel::Numerotation, std::nullopt, "a", PAS_ETABLI},
        {"appel inconnu", "0692999999", PhaseAppel::EnCours, "m1", "b", coeur::commandes_appel::APPEL_TERMINE},
        {"adresse avec en-tête", "sip:nox@exemple.re?X-Faux=1", PhaseAppel::EnCours, "m1", "a", "Numéro invalide."},
    };
    for (const auto& c : cas) {
        SCOPED_TRACE(c.nom);
        coeur::coeur::EtatCoeur etat;
        etat.domaine_sip = "sip.exemple.re";
        etat.reglages.numeroNox = c.nox;
        etat.appels.push_back(un_appel("a", c.phase, c.id_moteur));
        const auto decide = decider_transfert_nox(etat, c.id, commun::temps::maintenant());
        if (c.refus) {
            ASSERT_FALSE(decide);
            EXPECT_EQ(decide.erreur(), *c.refus);
            EXPECT_EQ(etat.appels[0].phase, c.phase);
            // A refused decision holds no actions, so the checks below must not be reached with
            // it.
            continue;
        }
        ASSERT_TRUE(decide) << decide.erreur();
        const auto& transfert = std::get<cm::TransfererAveugle>(seule_commande(*decide));
        EXPECT_EQ(transfert.idMoteur, "m1");
        EXPECT_EQ(transfert.cible, "sip:0692999999@sip.exemple.re");
        EXPECT_EQ(etat.appels[0].phase, PhaseAppel::Transfert);
        EXPECT_EQ(etat.appels[0].transfertVers, std::optional<std::string>("0692999999"));
    }
}

}  // namespace
}  // namespace quorlin::commandes::appels
